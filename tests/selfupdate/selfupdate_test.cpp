// Release downloads against a loopback HTTPS release storage: the manifest,
// the core, the package, single files, the agent's own executable and the
// dashboard archive, with the storage misbehaving in the ways a real one does.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "selfupdate/fetch.h"
#include "selfupdate/release_storage.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/signature.h"
#include "selfupdate/version.h"
#include "selfupdate/tgz.h"
#include "standin.h"
#include "support/files.h"
#include "support/gzip.h"
#include "support/namespace.h"
#include "support/other_user.h"
#include "support/tempdir.h"

namespace quorlan::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::DashboardTgz;
using testing::ReleaseStorage;
using testing::TarEntry;
using testing::TempDir;
using testing::Tgz;

std::string readFile(const std::string& path) { return quorlan::testing::ReadWholeFile(path); }

void writeFile(const std::string& path, const std::string& data, unsigned mode = 0644) {
  quorlan::testing::WriteFileWithMode(path, data, mode);
}

unsigned modeOf(const std::string& path) { return quorlan::testing::FileMode(path); }

// Names in `dir` other than the ones given: what a failed download left.
std::vector<std::string> leftovers(const std::string& dir, const std::set<std::string>& expected) {
  // Collects every name in `dir` that is not in `expected`; the order follows the directory
  // iterator and is unspecified, so callers only test for emptiness or count. The listing is not
  // recursive: side files inside a subdirectory are not seen unless that subdirectory is passed.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (!expected.contains(name)) out.push_back(name);
  }
  return out;
}

// Success maps to the empty string, so `EXPECT_EQ(errorOf(r), "")` prints the real error text when
// a step fails instead of a bare boolean.
std::string errorOf(const Result<void>& r) { return r ? "" : r.error().what(); }

// Each call builds a fresh 30-second deadline from the background context, so every fetch in a
// test gets its own bound rather than sharing one that runs down.
ContextPtr ctx() { return Context::WithTimeout(Context::Background(), std::chrono::seconds(30)); }

// What the storage serves at <base>/<name>, as any https client gets it.
fakes::Reply served(ReleaseStorage& storage, const std::string& name) {
  // Reads through `detail::Get`, the same client the code under test uses, so the storage's
  // certificate is accepted exactly as it is there; the body is capped at `kFileMax`.
  std::string body;
  auto got = detail::Get(ctx(), storage.Base() + "/" + name, kFileMax, [&](std::string_view chunk) -> Result<void> {
    body.append(chunk);
    return {};
  });
  // Any transport error or non-200 status collapses into an HTML 404, so a mirror built on this
  // never passes on a redirect or a 500; only genuine bytes or "not found" come through.
  if (!got || got->status != 200) return fakes::Reply::Html(404, "<html>not found</html>");
  return fakes::Reply::Make(200, body, "application/octet-stream");
}

// ---- versions

TEST(ReleaseVersions, ComparedAsVersions) {
  // Each row asks whether `latest` is an update over `current`. Rows where `latest` is malformed,
  // empty or an overflowing number all expect false, while an empty or unparsable `current`
  // expects true.
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.2", true},   // not by text
      {"1.9.2", "1.10.0", false},  // an older release is no update
      {"1.1.49", "1.1.49", false},
      {"v1.19.2", "1.19.2", false},
      {"v1.20", "v1.19.9", true},
      {"1.2", "1.2.0", false},
      {"1.2.0.1", "1.2", true},
      {"1.2.0", "1.2.0-rc1", true},   // the release after its pre-release
      {"1.2.0-rc1", "1.2.0", false},
      {"1.2.0-rc.10", "1.2.0-rc.9", true},
      {"1.2.0-rc1", "1.1.9", true},
      {"1.2.0+build7", "1.2.0", false},
      {"1.2.0", "", true},            // nothing installed, or a core that does not run
      {"1.2.0", "unknown", true},
      {"", "1.0.0", false},
      {"alpha-5d3c1b2", "v1.19.2", false},  // not a version: never offered
      {"1..2", "1.0", false},
      {"1.2.", "1.0", false},
      {"1.2-", "1.0", false},
      {"99999999999999999999", "1", false},
  };
  // The failure message names both versions, so a broken row can be found without counting table
  // entries.
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewer(c.latest, c.current), c.newer) << c.latest << " after " << c.current;
  }
  // A leading "v" is ignored in comparison: "v1.2.3" and "1.2.3" order as equal, as the
  // {"v1.19.2", "1.19.2", false} row also requires.
  EXPECT_EQ(CompareVersions("v1.2.3", "1.2.3"), std::strong_ordering::equal);
  // A non-version operand yields a result that tests false (no ordering at all), unlike the
  // `equal` result above.
  EXPECT_FALSE(CompareVersions("x", "1"));
}

// ---- the manifest

TEST(ReleaseManifest, FieldsAndStatus) {
  ReleaseStorage storage;
  // Files put before publishing end up in the published manifest's listing with their size and
  // digest; the JSON below has no "files" key, so the listing checked further down comes from this
  // one file.
  storage.Put("geodata/geoip.metadb", "geo");
  // "extra" is an unknown key and must not stop parsing; an empty "mini" URL stays empty rather
  // than failing.
  storage.Publish(R"({"version":"1.2.0","mihomo_version":"v1.19.2","openwrt":{"ipk":"https://x/full.ipk","mini":""},"extra":1})");
  auto m = FetchManifest(ctx());
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->Version, "1.2.0");
  EXPECT_EQ(m->Mihomo, "v1.19.2");
  EXPECT_EQ(m->OpenWrt.IPK, "https://x/full.ipk");
  EXPECT_EQ(m->OpenWrt.Mini, "");
  // Exactly one entry, because only one file was put; "geo" is 3 bytes, hence `Size` 3.
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files["geodata/geoip.metadb"].Size, 3);
  EXPECT_EQ(m->Files["geodata/geoip.metadb"].SHA256, Sha256Hex("geo"));

  // A signed "{}" is a valid manifest whose fields are all empty.
  storage.Publish("{}");
  m = FetchManifest(ctx());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, "");

  // Without the manifest the error carries the HTTP status, prefixed with "version check".
  storage.Remove("version.json");
  m = FetchManifest(ctx());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().what(), "version check: http 404");

  // A body 10 bytes over `kManifestMax` must be rejected; only failure is asserted, not which
  // check stops it.
  storage.Put("version.json", std::string(kManifestMax + 10, ' '));
  EXPECT_FALSE(FetchManifest(ctx()));
}

// Whoever controls the storage (or the path to it) cannot make a manifest
// the release key did not sign.
TEST(ReleaseManifest, OnlyASignatureOfTheReleaseKeyCounts) {
  testing::SigningKey otherKey;
  const std::string fields = R"({"version":"9.9.9","mihomo_version":"v1.99.0"})";
  struct Case {
    const char* name;
    // Applied after a correct `Publish`, so each case differs from a good release by exactly one
    // change.
    std::function<void(ReleaseStorage&)> spoil;
    // "" means the fetch must succeed; "?" means any error is accepted because the wording for an
    // oversized signature is not pinned down.
    std::string error;
  } cases[] = {
      {"signed", [](ReleaseStorage&) {}, ""},
      {"unsigned", [](ReleaseStorage& s) { s.SignWith(nullptr); }, "version check: manifest signature missing"},
      {"signed by another key", [&](ReleaseStorage& s) { s.SignWith(&otherKey); },
       "version check: manifest signature does not match the release key"},
      {"tampered after signing",
       [](ReleaseStorage& s) { s.Swap("version.json", R"({"version":"9.9.9","mihomo_version":"v0.0.1","files":{}})"); },
       "version check: manifest signature does not match the release key"},
      {"one byte more", [](ReleaseStorage& s) { s.Swap("version.json", served(s, "version.json").body + " "); },
       "version check: manifest signature does not match the release key"},
      {"signature of another file",
       [](ReleaseStorage& s) { s.Put("version.json.sig", s.Key().Sign("{}")); },
       "version check: manifest signature does not match the release key"},
      {"empty signature", [](ReleaseStorage& s) { s.Put("version.json.sig", ""); },
       "version check: manifest signature does not match the release key"},
      {"oversized signature", [](ReleaseStorage& s) { s.Put("version.json.sig", std::string(kSignatureMax + 1, 'x')); },
       "?"},
      {"signature answers 500", [](ReleaseStorage& s) { s.Set("version.json.sig", fakes::Reply::Html(500, "oops")); },
       "version check: manifest signature: http 500"},
  };
  // A fresh storage per case keeps one spoil from leaking into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseStorage storage;
    storage.Publish(fields);
    c.spoil(storage);
    auto m = FetchManifest(ctx());
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().what();
      // Checking a field proves that the signed JSON itself was parsed, not just that some
      // manifest was accepted.
      EXPECT_EQ(m->Mihomo, "v1.99.0");
    } else {
      ASSERT_FALSE(m);
      if (c.error != "?") {
        EXPECT_EQ(m.error().what(), c.error);
      }
    }
  }
}

TEST(ReleaseManifest, FileListingMustBeSizesAndDigests) {
  // Placeholders in the table are replaced with real digests here, so the rows stay readable while
  // each one still gets a syntactically valid digest where needed.
  const std::string sha = Sha256Hex("x");
  struct Case {
    const char* files;
    bool ok;
  } cases[] = {
      {R"({"a":{"sha256":"SHA","size":1}})", true},
      {R"({})", true},
      {R"([])", false},
      {R"({"a":{"sha256":"SHA"}})", false},
      {R"({"a":{"size":1}})", false},
      {R"({"a":{"sha256":"SHA","size":-1}})", false},
      {R"({"a":{"sha256":"SHA","size":1.5}})", false},
      {R"({"a":{"sha256":"SHA","size":"1"}})", false},
      {R"({"a":{"sha256":"ABC","size":1}})", false},
      {R"({"a":{"sha256":"UPPER","size":1}})", false},
      {R"({"a":"SHA"})", false},
  };
  for (const auto& c : cases) {
    std::string files = c.files;
    // Replaces every "SHA" with the digest of "x"; `find` restarts from the beginning each time
    // and stops once none is left.
    for (auto at = files.find("SHA"); at != std::string::npos; at = files.find("SHA")) files.replace(at, 3, sha);
    // "UPPER" becomes the same digest in upper case; that row expects rejection, so only
    // lower-case hex digests are accepted. "ABC" stays a three-character digest and must be
    // rejected for its length or form.
    for (auto at = files.find("UPPER"); at != std::string::npos; at = files.find("UPPER")) {
      std::string upper = sha;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      files.replace(at, 5, upper);
    }
    // `ParseManifest` is called directly, so no signature is involved: only the shape of "files"
    // decides. Size must be a non-negative integer, since -1, 1.5 and "1" all fail, and each entry
    // must be an object with both keys.
    EXPECT_EQ(ParseManifest(R"({"version":"1","files":)" + files + "}").has_value(), c.ok) << files;
  }
}

TEST(ReleaseManifest, BaseDropsTrailingSlashes) {
  ReleaseStorage storage;
  endpoints::Endpoints e = endpoints::Current();
  // `endpoints::Set` changes process-wide state; two trailing slashes are added to show that
  // `Base()` strips all of them, not just one.
  e.releaseBase = storage.Base() + "//";
  endpoints::Set(e);
  EXPECT_EQ(Base(), storage.Base());
  storage.Publish(R"({"version":"2"})");
  // The manifest URL built from the slashed base still reaches the storage.
  EXPECT_TRUE(FetchManifest(ctx()));
}

TEST(ReleaseManifest, UntrustedServerIsRefused) {
  ReleaseStorage storage;
  storage.Publish("{}");
  endpoints::Endpoints e = endpoints::Current();
  // With no CA file configured, the loopback storage's certificate is no longer accepted, so even
  // a correctly signed manifest cannot be fetched.
  e.caFile = "";
  endpoints::Set(e);
  EXPECT_FALSE(FetchManifest(ctx()));
}

// ---- https only

// A plain-http copy of the release storage: everything it serves would be
// accepted, if only it were asked over https.
struct PlainMirror {
  // Serves over plain HTTP the same bytes, signature included, that the HTTPS storage serves, so
  // any refusal in the tests below can only come from the scheme.
  explicit PlainMirror(ReleaseStorage& storage)
      : server([&storage](const fakes::HttpRequest& req) {
          const std::string prefix = std::string(ReleaseStorage::kPrefix) + "/";
          // Only paths under the storage prefix are mirrored; the prefix is stripped before asking
          // the storage, so `<mirror>/<prefix>/version.json` maps to `version.json`.
          if (!req.path.starts_with(prefix)) return fakes::Reply::Html(404, "<html>not found</html>");
          return served(storage, req.path.substr(prefix.size()));
        }) {}
  // Appending the prefix gives the mirror the same layout as `storage.Base()`, so either base can
  // be swapped in anywhere.
  std::string Base() const { return server.Base() + ReleaseStorage::kPrefix; }
  fakes::HttpFake server;
};

TEST(ReleaseHttps, PlainHttpIsRefusedWhereverItComesFrom) {
  ReleaseStorage storage;
  PlainMirror mirror(storage);
  TempDir dir;
  const std::string ipk = testing::Gzipped("package");
  storage.Put("luci-app-quorlan_all.ipk", ipk);
  storage.Put("geodata/geosite.dat", "geosite");
  storage.Publish(R"({"version":"9.9.9"})");
  // Shows the mirror would have real content to serve, so the refusals below are not just 404s.
  ASSERT_EQ(served(storage, "version.json").status, 200) << "the mirror serves the signed release";

  {
    SCOPED_TRACE("endpoints base");
    endpoints::Endpoints e = endpoints::Current();
    // The base is put back to the storage at the end of the block so the later blocks fetch over
    // HTTPS.
    e.releaseBase = mirror.Base();
    endpoints::Set(e);
    auto m = FetchManifest(ctx());
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().what().find("plain http refused"), std::string::npos) << m.error().what();
    e.releaseBase = storage.Base();
    endpoints::Set(e);
  }
  {
    SCOPED_TRACE("uci dl_base");
    fs::create_directories(dir / "bin");
    writeFile(dir / "bin/uci", "#!/bin/sh\necho '" + mirror.Base() + "'\n", 0755);
    // `ScopedEnv` restores PATH when the block ends, so the manifest fetched afterwards comes from
    // the HTTPS storage again.
    testing::ScopedEnv path("PATH", (dir / "bin") + ":" + std::string(::getenv("PATH")));
    auto m = FetchManifest(ctx());
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().what().find("plain http refused"), std::string::npos) << m.error().what();
  }
  auto manifest = FetchManifest(ctx());
  ASSERT_TRUE(manifest) << manifest.error().what();
  {
    SCOPED_TRACE("package URL in the manifest");
    Manifest m = *manifest;
    // The manifest itself is genuine; only the package URL in it points at the plain mirror, so
    // the refusal has to apply to URLs taken from the manifest as well.
    m.OpenWrt.IPK = mirror.Base() + "/luci-app-quorlan_all.ipk";
    auto got = FetchPackage(ctx(), dir / "pkg.ipk", false, m);
    ASSERT_FALSE(got);
    EXPECT_NE(errorOf(got).find("plain http refused"), std::string::npos) << errorOf(got);
    // A refused download creates no destination file at all.
    EXPECT_FALSE(fs::exists(dir / "pkg.ipk"));
  }
  {
    SCOPED_TRACE("redirect from https to http");
    // A 302 from the HTTPS storage whose Location is on the plain mirror, so the first hop is
    // HTTPS and only the redirect target is plain.
    fakes::Reply moved = fakes::Reply::Html(302, "");
    moved.headers = {{"Location", mirror.Base() + "/geodata/geosite.dat"}};
    storage.Swap("geodata/geosite.dat", moved);
    auto got = FetchFile(ctx(), "geodata/geosite.dat", dir / "geosite.dat", *manifest);
    EXPECT_NE(errorOf(got).find("redirect to plain http refused"), std::string::npos) << errorOf(got);
    EXPECT_FALSE(fs::exists(dir / "geosite.dat"));

    // The redirect now stays on HTTPS. elsewhere.dat serves the same "geosite" bytes, so the size
    // and digest listed for geosite.dat still match and the fetch succeeds.
    moved.headers = {{"Location", storage.Base() + "/geodata/elsewhere.dat"}};
    storage.Swap("geodata/geosite.dat", moved);
    storage.Swap("geodata/elsewhere.dat", "geosite");
    EXPECT_EQ(errorOf(FetchFile(ctx(), "geodata/geosite.dat", dir / "geosite.dat", *manifest)), "")
        << "https to https is followed";
  }
}

// ---- every artefact against its listing

// Each kind of download, from the storage's file `name` into `dir`; `ran`
// is a file the downloaded program creates when it is run.
struct Kind {
  // A label for `SCOPED_TRACE` only.
  const char* what;
  std::string name;
  // Takes the path `ran` so that a program body can leave evidence of having been run.
  std::function<std::string(const std::string& ran)> body;  // the genuine file
  std::function<Result<void>(const Manifest&, const std::string& dir)> fetch;
  // Core and package have no prior file, so their lambdas report "-" when absent; the others read
  // a file that the test writes in advance.
  std::function<std::string(const std::string& dir)> installed;  // what the destination holds afterwards
};

std::string program(const std::string& ran, const std::string& version) {
  // Running this script creates or truncates `ran` (": >" does nothing else) and prints `version`,
  // so the mere existence of `ran` shows that a download was executed.
  return "#!/bin/sh\n: >'" + ran + "'\necho " + version + "\n";
}

std::vector<Kind> kinds() {
  // Five kinds. The core and package bodies are gzipped and the dashboard is a tgz, while the
  // agent and geodata are plain. The core is written decompressed to mihomo.new, and the agent
  // goes through `ApplyTo`, whose returned version string is dropped to fit the `Result<void>`
  // signature.
  return {
      {"core", CoreFileName("v1.99.0"), [](const std::string& ran) { return testing::Gzipped(program(ran, "v1.99.0")); },
       [](const Manifest& m, const std::string& dir) { return FetchCore(ctx(), "v1.99.0", dir + "/mihomo.new", m); },
       [](const std::string& dir) { return fs::exists(dir + "/mihomo.new") ? readFile(dir + "/mihomo.new") : "-"; }},
      {"agent", AgentFileName(), [](const std::string& ran) { return program(ran, "9.9.9"); },
       [](const Manifest& m, const std::string& dir) -> Result<void> {
         auto applied = ApplyTo(ctx(), dir + "/agent", m);
         if (!applied) return Fail(applied.error());
         return {};
       },
       [](const std::string& dir) { return readFile(dir + "/agent"); }},
      {"package", "luci-app-quorlan_all.ipk", [](const std::string&) { return testing::Gzipped("package"); },
       [](const Manifest& m, const std::string& dir) { return FetchPackage(ctx(), dir + "/pkg.ipk", false, m); },
       [](const std::string& dir) { return fs::exists(dir + "/pkg.ipk") ? readFile(dir + "/pkg.ipk") : "-"; }},
      {"dashboard", "dashboard.tgz", [](const std::string&) { return DashboardTgz("new"); },
       [](const Manifest& m, const std::string& dir) { return DownloadDashboardTGZ(ctx(), dir + "/dash.tgz", m); },
       [](const std::string& dir) { return readFile(dir + "/dash.tgz"); }},
      {"geodata", "geodata/geoip.metadb", [](const std::string&) { return std::string(5000, 'g'); },
       [](const Manifest& m, const std::string& dir) { return FetchFile(ctx(), "geodata/geoip.metadb", dir + "/geoip.metadb", m); },
       [](const std::string& dir) { return readFile(dir + "/geoip.metadb"); }},
  };
}

TEST(ReleaseArtefacts, NothingIsRunUnpackedOrKeptUnlessItMatchesTheManifest) {
  // `Unlisted` serves the genuine bytes but republishes a manifest whose listing is empty; the
  // other changes alter the served bytes against a listing of the genuine ones.
  enum class Change { None, SameSizeOtherBytes, Bigger, Smaller, Unlisted };
  const std::pair<const char*, Change> changes[] = {
      {"genuine", Change::None},
      {"same size, other bytes", Change::SameSizeOtherBytes},
      {"bigger than listed", Change::Bigger},
      {"smaller than listed", Change::Smaller},
      {"not listed", Change::Unlisted},
  };
  for (const auto& kind : kinds()) {
    for (const auto& [label, change] : changes) {
      SCOPED_TRACE(std::string(kind.what) + ", " + label);
      ReleaseStorage storage;
      TempDir dir;
      const std::string ran = dir / "ran";
      const std::string genuine = kind.body(ran);
      // Prior files give `before` a known value for agent, dashboard and geodata; core and package
      // start absent, so their `before` is "-".
      writeFile(dir / "agent", "#!/bin/sh\necho old\n", 0755);
      writeFile(dir / "dash.tgz", "old archive");
      writeFile(dir / "geoip.metadb", "old geoip");
      const std::string before = kind.installed(dir.path());
      // Publishing after the put makes the signed listing carry the genuine size and digest.
      storage.Put(kind.name, genuine);
      storage.Publish(R"({"version":"9.9.9","mihomo_version":"v1.99.0"})");
      std::string served = genuine;
      switch (change) {
        case Change::None: break;
        // XOR with 0x20 always changes the byte, so the size stays equal while the digest differs.
        // For the agent, whose body ends "echo 9.9.9\n", the second-to-last byte '9' (0x39)
        // becomes 0x19.
        case Change::SameSizeOtherBytes: served[served.size() - 2] ^= 0x20; break;
        case Change::Bigger: served += "\n"; break;
        case Change::Smaller: served.pop_back(); break;
        case Change::Unlisted: storage.Publish(R"({"version":"9.9.9","mihomo_version":"v1.99.0","files":{}})"); break;
      }
      // Replaces only what is served; the published listing keeps the genuine size and digest,
      // which is what each change is measured against.
      storage.Swap(kind.name, served);
      auto manifest = FetchManifest(ctx());
      ASSERT_TRUE(manifest) << manifest.error().what();

      auto got = kind.fetch(*manifest, dir.path());
      if (change == Change::None) {
        EXPECT_EQ(errorOf(got), "");
        EXPECT_NE(kind.installed(dir.path()), before);
        continue;
      }
      ASSERT_FALSE(got);
      // A short body's wording is not fixed across kinds, so for `Smaller` only the "<name>: "
      // prefix is required. A longer body must be reported as "larger than" the listing, and
      // equal-size changes must be reported as a digest mismatch.
      const std::string expected = change == Change::Unlisted ? "the release manifest does not list " + kind.name
                                   : change == Change::SameSizeOtherBytes
                                       ? kind.name + ": SHA-256 does not match the release manifest"
                                   : change == Change::Bigger ? "larger than"
                                                              : kind.name + ": ";
      EXPECT_NE(errorOf(got).find(expected), std::string::npos) << errorOf(got);
      // Checked for every kind: no rejected download may be executed, including by the agent's
      // version check.
      EXPECT_FALSE(fs::exists(ran)) << "the download was run";
      EXPECT_EQ(kind.installed(dir.path()), before);
      // No side file may survive a rejected download, in addition to the destination keeping its
      // old content.
      EXPECT_TRUE(leftovers(dir.path(), {"agent", "dash.tgz", "geoip.metadb"}).empty());
    }
  }
}

// ---- the core

TEST(ReleaseCore, DecompressedExecutableThatRuns) {
  ReleaseStorage storage;
  TempDir dir;
  storage.Put(CoreFileName("v1.19.2"), testing::Gzipped(readFile(QUORLAN_STANDIN_BIN)));
  storage.Publish("{}");
  auto m = FetchManifest(ctx());
  ASSERT_TRUE(m);
  const std::string dest = dir / "mihomo";
  // A stale `.gz` side file from an interrupted earlier download must not stop the fetch, and it
  // is gone afterwards, as the leftovers check below requires.
  writeFile(dest + ".gz", "left by a killed download");
  ASSERT_EQ(errorOf(FetchCore(ctx(), "v1.19.2", dest, *m)), "");
  EXPECT_EQ(modeOf(dest), 0755u);
  EXPECT_EQ(readFile(dest), readFile(QUORLAN_STANDIN_BIN));
  EXPECT_EQ(::system((dest + " -v >/dev/null").c_str()), 0);
  EXPECT_TRUE(leftovers(dir.path(), {"mihomo"}).empty());
}

TEST(ReleaseCore, FailuresLeaveNoFile) {
  ReleaseStorage storage;
  TempDir dir;
  const std::string dest = dir / "mihomo";
  storage.Publish("{}");
  // The manifest is refetched on every attempt, so each change made to the storage is reflected in
  // the listing that `FetchCore` checks.
  auto fetch = [&] {
    auto m = FetchManifest(ctx());
    return m ? FetchCore(ctx(), "v9", dest, *m) : Result<void>(Fail(m.error()));
  };
  // Nothing has been put yet, so the core is not listed, and that error comes first.
  EXPECT_EQ(errorOf(fetch()), "download core: the release manifest does not list " + CoreFileName("v9"));

  // After this put the listing matches the HTML body, so it passes the manifest check and must
  // fail as a core: it is not gzip.
  storage.Put(CoreFileName("v9"), "<html>not gzip</html>", "text/html");
  EXPECT_NE(errorOf(fetch()), "");
  EXPECT_FALSE(fs::exists(dest));

  std::string gz = testing::Gzipped(std::string(100000, 'x'));
  fakes::Reply cut = fakes::Reply::Make(200, gz, "application/gzip");
  // The connection closes after half the compressed bytes, so decompression or the size check must
  // fail and no `mihomo` may appear.
  cut.closeAfter = gz.size() / 2;
  storage.Set(CoreFileName("v9"), cut);
  EXPECT_NE(errorOf(fetch()), "");
  EXPECT_FALSE(fs::exists(dest));

  storage.Put(CoreFileName("v9"), gz);
  // After the removal the file is unlisted again, so the later 404 never matters: the listing
  // error is reported instead of the HTTP status.
  storage.Remove(CoreFileName("v9"));
  storage.Swap(CoreFileName("v9"), fakes::Reply::Html(404, "gone"));
  EXPECT_EQ(errorOf(fetch()), "download core: the release manifest does not list " + CoreFileName("v9"));
  storage.Put(CoreFileName("v9"), gz);
  storage.Swap(CoreFileName("v9"), fakes::Reply::Html(404, "gone"));
  // Listed but answering 404: now the HTTP status is the error.
  EXPECT_EQ(errorOf(fetch()), "download core: http 404");
  // Even the `.gz` side file is gone after every failure.
  EXPECT_TRUE(leftovers(dir.path(), {}).empty());
}

// ---- the package

TEST(ReleasePackage, VariantsAndSignature) {
  ReleaseStorage storage;
  TempDir dir;
  const std::string ipk = testing::Gzipped("package");
  storage.Put("luci-app-quorlan_all.ipk", ipk);
  storage.Put("luci-app-quorlan-mini_all.ipk", ipk);
  storage.Put("custom/mini.ipk", ipk);
  storage.Publish("{}");
  auto published = FetchManifest(ctx());
  ASSERT_TRUE(published);
  const std::string dest = dir / "pkg.ipk";

  // A manifest from "{}" has empty package URLs, which selects the default file names under the
  // storage base.
  Manifest m = *published;  // empty URLs: the default paths
  ASSERT_EQ(errorOf(FetchPackage(ctx(), dest, false, m)), "");
  // `Paths()` records the request paths the storage received; the last one shows which file was
  // actually downloaded.
  EXPECT_EQ(storage.Paths().back(), std::string(ReleaseStorage::kPrefix) + "/luci-app-quorlan_all.ipk");
  EXPECT_EQ(modeOf(dest), 0644u);
  EXPECT_EQ(readFile(dest), ipk);

  // An explicit mini URL takes the place of the default mini file name when `mini` is true.
  m.OpenWrt.Mini = storage.Base() + "/custom/mini.ipk";
  ASSERT_EQ(errorOf(FetchPackage(ctx(), dest, true, m)), "");
  EXPECT_EQ(storage.Paths().back(), std::string(ReleaseStorage::kPrefix) + "/custom/mini.ipk");

  auto fetchFull = [&] {
    auto again = FetchManifest(ctx());
    return again ? FetchPackage(ctx(), dir / "other.ipk", false, *again) : Result<void>(Fail(again.error()));
  };
  storage.Put("luci-app-quorlan_all.ipk", "<html>error page</html>", "text/html");
  // The HTML body is listed, so it passes the manifest check, and the gzip check has to reject it.
  EXPECT_EQ(errorOf(fetchFull()), "downloaded package is not a gzip archive");
  EXPECT_FALSE(fs::exists(dir / "other.ipk"));

  storage.Swap("luci-app-quorlan_all.ipk", fakes::Reply::Html(404, "gone"));
  EXPECT_EQ(errorOf(fetchFull()), "download package: http 404");

  // The gzip magic bytes pass the first check, and the body of `kPackageMax` + 2 bytes then
  // exceeds the package bound.
  storage.Put("luci-app-quorlan_all.ipk", "\x1f\x8b" + std::string(kPackageMax, 'x'));
  EXPECT_NE(errorOf(fetchFull()), "");
  EXPECT_FALSE(fs::exists(dir / "other.ipk"));
}

// ---- single files

TEST(ReleaseFile, ShortBodyKeepsTheOldFile) {
  ReleaseStorage storage;
  TempDir dir;
  // The geo directory does not exist yet; a successful fetch creates it.
  const std::string dest = dir / "geo/geoip.metadb";
  storage.Put("geodata/geoip.metadb", std::string(1000, 'n'));
  storage.Publish("{}");
  auto m = FetchManifest(ctx());
  ASSERT_TRUE(m);
  ASSERT_EQ(errorOf(FetchFile(ctx(), "geodata/geoip.metadb", dest, *m)), "");
  EXPECT_EQ(readFile(dest), std::string(1000, 'n'));
  EXPECT_EQ(modeOf(dest), 0644u);

  fakes::Reply cut = fakes::Reply::Make(200, std::string(1000, 'm'), "application/octet-stream");
  // 600 of the 1000 listed bytes arrive before the connection closes; the error reports both
  // numbers, taking 1000 from the listing.
  cut.closeAfter = 600;
  storage.Set("geodata/geoip.metadb", cut);
  m = FetchManifest(ctx());
  EXPECT_EQ(errorOf(FetchFile(ctx(), "geodata/geoip.metadb", dest, *m)),
            "download geodata/geoip.metadb: short body (600 of 1000 bytes)");
  EXPECT_EQ(readFile(dest), std::string(1000, 'n'));
  // The old 1000 'n' bytes stay and no partial file remains beside them.
  EXPECT_TRUE(leftovers(dir / "geo", {"geoip.metadb"}).empty());

  storage.Swap("geodata/geoip.metadb", fakes::Reply::Html(404, "gone"));
  // `m` is reused, so the file is still listed and the 404 itself becomes the error.
  EXPECT_EQ(errorOf(FetchFile(ctx(), "geodata/geoip.metadb", dest, *m)), "download geodata/geoip.metadb: http 404");
  EXPECT_EQ(readFile(dest), std::string(1000, 'n'));
}

// A download cut at every stage of its body leaves under the final name
// either the old complete file or the new complete one.
TEST(ReleaseFile, CutAtEveryStage) {
  ReleaseStorage storage;
  TempDir dir;
  const std::string fresh(4096, 'F');
  const std::string dashNew = DashboardTgz("new");
  const std::string agentNew = "#!/bin/sh\necho 9.9.9\n" + fresh;
  const std::string exe = dir / "agent";
  storage.Put("geodata/geosite.dat", fresh);
  storage.Put("dashboard.tgz", dashNew);
  storage.Put(AgentFileName(), agentNew);
  storage.Publish("{}");
  auto m = FetchManifest(ctx());
  ASSERT_TRUE(m);
  // Every cut is below the 4096-byte body, so every geodata download is incomplete, from an empty
  // body up to one byte short.
  for (size_t cutAt : {size_t{0}, size_t{1}, size_t{100}, size_t{2048}, size_t{4095}}) {
    SCOPED_TRACE(cutAt);
    writeFile(dir / "file", "old file");
    fakes::Reply r = fakes::Reply::Make(200, fresh, "application/octet-stream");
    r.closeAfter = cutAt;
    storage.Swap("geodata/geosite.dat", r);
    EXPECT_FALSE(FetchFile(ctx(), "geodata/geosite.dat", dir / "file", *m));
    EXPECT_EQ(readFile(dir / "file"), "old file");

    writeFile(dir / "dash.tgz", DashboardTgz("old"));
    fakes::Reply d = fakes::Reply::Make(200, dashNew, "application/gzip");
    // The dashboard archive can be shorter than the cut point; clamping to its size minus one
    // keeps each of these downloads incomplete too.
    d.closeAfter = std::min(cutAt, dashNew.size() - 1);
    storage.Swap("dashboard.tgz", d);
    EXPECT_FALSE(DownloadDashboardTGZ(ctx(), dir / "dash.tgz", *m));
    EXPECT_EQ(readFile(dir / "dash.tgz"), DashboardTgz("old"));

    writeFile(exe, "#!/bin/sh\necho old\n", 0755);
    fakes::Reply a = fakes::Reply::Make(200, agentNew, "application/octet-stream");
    a.closeAfter = cutAt;
    storage.Swap(AgentFileName(), a);
    // The same cut applied to the agent executable: the old script must remain byte for byte.
    EXPECT_FALSE(ApplyTo(ctx(), exe, *m));
    EXPECT_EQ(readFile(exe), "#!/bin/sh\necho old\n");
    // Checked on every cut, so no side file accumulates across iterations.
    EXPECT_TRUE(leftovers(dir.path(), {"file", "dash.tgz", "agent"}).empty());
  }
  // A complete reply replaces the old file, showing that the loop's failures came only from the
  // cuts.
  storage.Swap("geodata/geosite.dat", fresh);
  ASSERT_TRUE(FetchFile(ctx(), "geodata/geosite.dat", dir / "file", *m));
  EXPECT_EQ(readFile(dir / "file"), fresh);
}

// ---- the agent's own executable

TEST(ReleaseAgent, ReplacedOnlyAfterItAnswersVersion) {
  ReleaseStorage storage;
  TempDir dir;
  const std::string exe = dir / "quorlan-agent";
  const std::string old = "#!/bin/sh\necho 1.0.0\n";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" for success
  } cases[] = {
      {"exits non-zero", "#!/bin/sh\necho 2.0.0\nexit 3\n", "downloaded binary failed sanity check: exit status 3"},
      {"prints only blanks", "#!/bin/sh\necho '  '\n", "downloaded binary failed sanity check: it printed no version"},
      {"not executable at all", "<html>oops</html>", "downloaded binary failed sanity check"},
      {"good", "#!/bin/sh\necho ' 2.0.0 '\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(exe, old, 0755);
    storage.Put(AgentFileName(), c.body);
    storage.Publish("{}");
    auto m = FetchManifest(ctx());
    ASSERT_TRUE(m);
    auto applied = ApplyTo(ctx(), exe, *m);
    if (c.error.empty()) {
      ASSERT_TRUE(applied) << applied.error().what();
      EXPECT_EQ(*applied, "2.0.0");
      EXPECT_EQ(readFile(exe), c.body);
      EXPECT_EQ(modeOf(exe), 0755u);
    } else {
      ASSERT_FALSE(applied);
      // The prefix is compared because the detail after it, such as why HTML could not be
      // executed, is not fixed.
      EXPECT_TRUE(applied.error().what().starts_with(c.error)) << applied.error().what();
      EXPECT_EQ(readFile(exe), old);
    }
    // The `.new` side file is gone after both success and failure.
    EXPECT_FALSE(fs::exists(exe + ".new"));
  }
  // The listing still names the "good" body from the last case, so the following 404 fails on
  // download, not on the listing.
  auto m = FetchManifest(ctx());
  ASSERT_TRUE(m);
  storage.Swap(AgentFileName(), fakes::Reply::Html(404, "gone"));
  writeFile(exe, old, 0755);
  auto missing = ApplyTo(ctx(), exe, *m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "download update: http 404");
  EXPECT_EQ(readFile(exe), old);
}

// A killed download leaves its side files; the next start removes those
// that are this user's regular files, and nothing else.
TEST(ReleaseLeftovers, PartialDownloadsAreRemoved) {
  TempDir dir;
  const std::string core = dir / "bin/mihomo";
  fs::create_directories(dir / "bin");
  writeFile(core, "core");
  writeFile(core + ".new", "half a core", 0755);
  writeFile(core + ".new.gz", "half a download");
  // Both side names of a killed download are removed, while the core file itself stays.
  RemovePartialDownloads(core);
  EXPECT_FALSE(fs::exists(core + ".new"));
  EXPECT_FALSE(fs::exists(core + ".new.gz"));
  EXPECT_EQ(readFile(core), "core");

  writeFile(dir / "elsewhere", "not ours");
  // A symlink under the `.new` name and a directory under `.new.gz` are not regular files, so both
  // must stay, and so must the link target.
  fs::create_symlink(dir / "elsewhere", core + ".new");
  fs::create_directory(core + ".new.gz");
  RemovePartialDownloads(core);
  EXPECT_TRUE(fs::is_symlink(core + ".new"));
  EXPECT_EQ(readFile(dir / "elsewhere"), "not ours");
  EXPECT_TRUE(fs::is_directory(core + ".new.gz"));
  // An empty path means no core is configured; the call must simply return.
  RemovePartialDownloads("");
}

// ---- the dashboard archive

TEST(DashboardArchive, VerifyTable) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"top index", Tgz({{"index.html", TarEntry::File, "x"}}), ""},
      {"dot slash", Tgz({{"./index.html", TarEntry::File, "x"}}), ""},
      {"one directory down", Tgz({{"dist/", TarEntry::Dir, ""}, {"dist/index.html", TarEntry::File, "x"}}), ""},
      {"two directories down", Tgz({{"a/b/index.html", TarEntry::File, "x"}}), "dashboard archive has no index.html"},
      {"no index", Tgz({{"app.js", TarEntry::File, "x"}}), "dashboard archive has no index.html"},
      {"empty archive", Tgz({}), "dashboard archive has no index.html"},
      {"html page", "<html>404</html>", "dashboard archive is not gzip"},
      {"gzip but not tar", testing::Gzipped(std::string(2000, 'z')), "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "a.tgz", c.data);
    // `verifyDashboardTGZ` takes a path to an archive on disk; "?" accepts any error because the
    // failure for gzip that is not tar is not worded.
    std::string got = errorOf(verifyDashboardTGZ(dir / "a.tgz"));
    if (c.error == "?") {
      EXPECT_NE(got, "");
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

std::vector<TarEntry> manyFiles(int n) {
  // `n` entries in all: index.html plus `n - 1` files under "f/", so manyFiles(5001) is one entry
  // over the 5000 that are accepted. No directory entry for "f" is included.
  std::vector<TarEntry> entries{{"index.html", TarEntry::File, "i"}};
  for (int i = 1; i < n; ++i) entries.push_back({"f/" + std::to_string(i), TarEntry::File, ""});
  return entries;
}

std::string deep(int levels) {
  // `levels` repetitions of "d/": deep(31) + "f" must extract, while deep(32) + "f" must be
  // refused with the deeper-than-32 error.
  std::string out;
  for (int i = 0; i < levels; ++i) out += "d/";
  return out;
}

TEST(DashboardArchive, ExtractionRules) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
  } cases[] = {
      {"5000 entries", manyFiles(5000), ""},
      {"5001 entries", manyFiles(5001), "archive has too many entries"},
      {"parent escape", {{"index.html", TarEntry::File, "x"}, {"a/../../etc/passwd", TarEntry::File, "root"}},
       "unsafe path in archive: a/../../etc/passwd"},
      {"leading dotdot", {{"../evil", TarEntry::File, "x"}}, "unsafe path in archive: ../evil"},
      {"absolute", {{"/etc/evil", TarEntry::File, "x"}}, "unsafe path in archive: /etc/evil"},
      {"links and devices skipped",
       {{"index.html", TarEntry::File, "x"},
        {"out", TarEntry::Symlink, "/etc"},
        {"hard", TarEntry::Hardlink, "index.html"},
        {"null", TarEntry::CharDevice, ""}},
       ""},
      {"dot entries skipped", {{"./", TarEntry::Dir, ""}, {".", TarEntry::Dir, ""}, {"./index.html", TarEntry::File, "x"}},
       ""},
      {"32 directories deep", {{"index.html", TarEntry::File, "x"}, {deep(31) + "f", TarEntry::File, "x"}}, ""},
      {"33 directories deep", {{"index.html", TarEntry::File, "x"}, {deep(32) + "f", TarEntry::File, "x"}},
       "archive nests deeper than 32 directories: " + deep(32) + "f"},
      {"a file where a directory goes", {{"index.html", TarEntry::File, "x"}, {"index.html/x", TarEntry::File, "x"}},
       "open index.html/x: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir / "out";
    // A fresh, empty target per case, so files from one case cannot satisfy the next.
    fs::remove_all(target);
    fs::create_directories(target);
    writeFile(dir / "a.tgz", Tgz(c.entries));
    int fd = ::open((dir / "a.tgz").c_str(), O_RDONLY);
    int dirFd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY);
    // Extraction works on open descriptors for the archive and the target directory, bounded by
    // `kDashboardMax` bytes written.
    std::string got = errorOf(extractTgz(fd, dirFd, kDashboardMax));
    ::close(dirFd);
    ::close(fd);
    EXPECT_EQ(got, c.error);
    // A path that escaped would land beside the target: from dir/out, "a/../../etc/passwd"
    // resolves to dir/etc/passwd and "../evil" to dir/evil.
    EXPECT_FALSE(fs::exists(dir / "etc"));
    EXPECT_FALSE(fs::exists(dir / "evil"));
    if (c.error.empty()) {
      EXPECT_TRUE(fs::is_regular_file(target + "/index.html"));
      // After a successful extraction only regular files and directories may exist, so links and
      // devices must have been skipped rather than created.
      for (const auto& e : fs::recursive_directory_iterator(target)) {
        EXPECT_TRUE(e.is_regular_file() || e.is_directory()) << e.path();
        EXPECT_FALSE(e.is_symlink()) << e.path();
      }
    }
  }
}

TEST(DashboardArchive, InstallSwapsAndKeepsTheOldOnFailure) {
  TempDir dir;
  const std::string ui = dir / "ui/dashboard";
  // The "dist" top directory is stripped, so index.html lands directly in `ui`.
  writeFile(dir / "a.tgz", DashboardTgz("first", "dist"));
  ASSERT_EQ(errorOf(ExtractDashboard(dir / "a.tgz", ui)), "");
  EXPECT_EQ(readFile(ui + "/index.html"), "<html>first</html>");
  EXPECT_TRUE(fs::exists(ui + "/assets/app.js"));

  writeFile(dir / "b.tgz", DashboardTgz("second"));
  // A trailing slash on the destination names the same dashboard, which the second archive then
  // replaces.
  ASSERT_EQ(errorOf(ExtractDashboard(dir / "b.tgz", ui + "/")), "");
  EXPECT_EQ(readFile(ui + "/index.html"), "<html>second</html>");

  struct Bad {
    const char* name;
    std::string data;
    std::string error;
  } bad[] = {
      {"escape", Tgz({{"index.html", TarEntry::File, "x"}, {"a/../../../escaped", TarEntry::File, "x"}}),
       "unsafe path in archive: a/../../../escaped"},
      {"two top entries", Tgz({{"a/index.html", TarEntry::File, "x"}, {"b/x", TarEntry::File, "x"}}),
       "dashboard archive has no index.html"},
      {"not gzip", "<html>", "?"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    writeFile(dir / "c.tgz", b.data);
    std::string got = errorOf(ExtractDashboard(dir / "c.tgz", ui));
    if (b.error == "?") {
      EXPECT_NE(got, "");
    } else {
      EXPECT_EQ(got, b.error);
    }
    // Every rejected archive leaves the second dashboard in place.
    EXPECT_EQ(readFile(ui + "/index.html"), "<html>second</html>");
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    // No unpacking directory or other side entry remains beside the dashboard.
    EXPECT_TRUE(leftovers(dir / "ui", {"dashboard"}).empty());
  }
}

// A crash mid-unpacking leaves its directory beside the dashboard; the next
// start removes it, and nothing else.
TEST(DashboardArchive, LeftoversOfAnInterruptedUnpackingAreRemoved) {
  TempDir dir;
  const std::string ui = dir / "ui/dashboard";
  writeFile(dir / "a.tgz", DashboardTgz("kept"));
  ASSERT_EQ(errorOf(ExtractDashboard(dir / "a.tgz", ui)), "");
  // What an interrupted unpacking leaves: a directory with the `.dashboard-new-` prefix that holds
  // files.
  fs::create_directories(dir / "ui/.dashboard-new-x1Y2z3/assets");
  writeFile(dir / "ui/.dashboard-new-x1Y2z3/assets/app.js", "half");
  fs::create_directories(dir / "elsewhere");
  writeFile(dir / "elsewhere/file", "not ours");
  // A symlink and a regular file that carry the same prefix must not be touched, and neither may
  // the directory the link points to.
  fs::create_directory_symlink(dir / "elsewhere", dir / "ui/.dashboard-new-link");
  writeFile(dir / "ui/.dashboard-new-file", "a file of that name");

  // The trailing slash must not change which parent directory is searched.
  RemoveDashboardLeftovers(ui + "/");
  EXPECT_FALSE(fs::exists(dir / "ui/.dashboard-new-x1Y2z3"));
  EXPECT_EQ(readFile(ui + "/index.html"), "<html>kept</html>");
  EXPECT_TRUE(fs::is_symlink(dir / "ui/.dashboard-new-link"));
  EXPECT_EQ(readFile(dir / "elsewhere/file"), "not ours");
  EXPECT_TRUE(fs::exists(dir / "ui/.dashboard-new-file"));
  // With no dashboard directory configured, the call must do nothing and return.
  RemoveDashboardLeftovers("");  // no dashboard directory configured
}

TEST(DashboardArchive, DownloadChecksBeforeReplacing) {
  ReleaseStorage storage;
  TempDir dir;
  const std::string dest = dir / "cache/dashboard.tgz";
  storage.Put("dashboard.tgz", DashboardTgz("v1"));
  storage.Publish("{}");
  // Without a manifest argument, the signed manifest is fetched first.
  ASSERT_EQ(errorOf(DownloadDashboardTGZ(ctx(), dest)), "") << "the manifest is fetched when none is given";
  EXPECT_EQ(modeOf(dest), 0644u);

  // `Put` updates the listing, so these bodies pass the manifest check and have to be rejected by
  // the archive checks.
  storage.Put("dashboard.tgz", "<html>storage error</html>", "text/html");
  EXPECT_EQ(errorOf(DownloadDashboardTGZ(ctx(), dest)), "dashboard archive is not gzip");
  storage.Put("dashboard.tgz", Tgz({{"readme", TarEntry::File, "x"}}));
  EXPECT_EQ(errorOf(DownloadDashboardTGZ(ctx(), dest)), "dashboard archive has no index.html");
  storage.Swap("dashboard.tgz", fakes::Reply::Html(404, "gone"));
  EXPECT_EQ(errorOf(DownloadDashboardTGZ(ctx(), dest)), "download dashboard: http 404");
  storage.SignWith(nullptr);
  // With the signature gone, the manifest failure surfaces with a "download dashboard" prefix.
  EXPECT_EQ(errorOf(DownloadDashboardTGZ(ctx(), dest)), "download dashboard: version check: manifest signature missing");
  // None of the four failures touched the cached archive.
  EXPECT_EQ(readFile(dest), DashboardTgz("v1"));
  EXPECT_TRUE(leftovers(dir / "cache", {"dashboard.tgz"}).empty());
}

// A full disk during extraction: the old dashboard stays and nothing is
// left behind. The disk is a small tmpfs in a private mount namespace.
TEST(DashboardArchive, FullDiskKeepsTheOldDashboard) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root for a private tmpfs";
  TempDir dir;
  std::string big;
  for (int i = 0; i < 256; ++i) big += std::to_string(i * 7919) + "abcdefghijklmnopqrstuvwxyz";
  std::vector<TarEntry> entries{{"index.html", TarEntry::File, "<html>big</html>"}};
  // 40 blobs of 64 KiB plus `big` each come to over 2.5 MiB (40 × 65536 = 2,621,440 bytes before
  // `big`), well over the 1 MiB tmpfs.
  for (int i = 0; i < 40; ++i) entries.push_back({"blob" + std::to_string(i), TarEntry::File, std::string(64 * 1024, 'a' + i % 26) + big});
  writeFile(dir / "big.tgz", Tgz(entries));
  writeFile(dir / "small.tgz", DashboardTgz("old"));

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child mounts the tmpfs in a private namespace; its exit code reports how far it got: 10
  // for namespace or mount setup, 11 if the first dashboard did not install, 12 for a wrong
  // outcome of the full-disk extraction, 0 for success.
  if (pid == 0) {
    int rc = 10;
    // Making "/" recursively private keeps the tmpfs mount from propagating out of the child's
    // namespace.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      fs::create_directories(dir / "disk");
      if (::mount("tmpfs", (dir / "disk").c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0) {
        const std::string ui = dir / "disk/dashboard";
        rc = 11;
        if (ExtractDashboard(dir / "small.tgz", ui)) {
          rc = 12;
          auto full = ExtractDashboard(dir / "big.tgz", ui);
          bool oldStays = readFile(ui + "/index.html") == "<html>old</html>";
          bool clean = leftovers(dir / "disk", {"dashboard"}).empty();
          // The big extraction must fail, the old index must still read "old", and only
          // "dashboard" may remain on the tmpfs.
          if (!full && oldStays && clean) rc = 0;
        }
      }
    }
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}


// A gzip bomb stops as soon as the stream inflates far beyond what was read
// of the archive, in the check of a download as in the extraction, long
// before the 128 MiB bound on what is written.
TEST(DashboardArchive, ZerosBombStopsEarly) {
  TempDir dir;
  const std::string bomb = testing::ZerosBombTgz();
  // The bomb is between 512 KiB and 2 MiB compressed, so the expansion ratio, and not the
  // archive's own size, must be what stops it.
  ASSERT_GT(bomb.size(), 512u << 10);
  ASSERT_LT(bomb.size(), 2u << 20);
  writeFile(dir / "bomb.tgz", bomb);
  const std::string ui = dir / "ui/dashboard";
  // The same bound must hold for extraction and for the verification run on a downloaded archive.
  for (const auto& got : {errorOf(ExtractDashboard(dir / "bomb.tgz", ui)), errorOf(verifyDashboardTGZ(dir / "bomb.tgz"))}) {
    const std::string head = "archive expands more than 64 times: ";
    ASSERT_TRUE(got.starts_with(head)) << got;
    // The number after the fixed prefix is how many bytes had been inflated when it stopped; it
    // must be under 16 MiB (16,777,216 bytes).
    const long long inflated = std::stoll(got.substr(head.size()));
    EXPECT_LT(inflated, 16ll << 20) << got;
  }
  // The stopped extraction never created the dashboard and left nothing in `ui`.
  EXPECT_FALSE(fs::exists(ui));
  EXPECT_TRUE(leftovers(dir / "ui", {}).empty());
}

// The unpacking directory is swapped for a link to another directory at
// each step of the extraction (what a user able to rename it would do):
// nothing is written there and the link is never renamed into place (a web
// root one level down is renamed from the directory held open). The
// dashboard itself swapped for a link to the state directory is moved aside
// as the link it is, and the state directory stays as it was.
TEST(DashboardArchive, NothingIsWrittenThroughASwappedDirectory) {
  TempDir dir;
  const std::string ui = dir / "ui/dashboard";
  writeFile(dir / "old.tgz", DashboardTgz("old", "dist"));
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "state");
  writeFile(dir / "state/settings.json", "{}", 0600);
  struct Case {
    std::string step;
    // True replaces the dashboard itself at the step; false replaces the directory being unpacked
    // into.
    bool swapDashboard;  // else the unpacking directory
    std::string top;     // the archive's top directory, "" for none
    std::string error;
  } cases[] = {
      {"unpacking", false, "", "changed while unpacking"},
      {"unpacked", false, "", "changed while unpacking"},
      {"swapping", false, "", "changed while unpacking"},
      {"unpacking", false, "dist", ""},
      {"swapping", false, "dist", ""},
      {"swapping", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + (c.swapDashboard ? " dashboard" : " unpacking directory") + " top=" + c.top);
    fs::remove_all(ui);
    ASSERT_EQ(errorOf(ExtractDashboard(dir / "old.tgz", ui)), "");
    writeFile(dir / "new.tgz", DashboardTgz("new", c.top));
    // At the named step the hook renames the chosen directory to moved-away and puts a directory
    // symlink in its place, pointing at outside or at state.
    SetDashboardStepHook([&](std::string_view step, const std::string& unpackName) {
      if (step != c.step) return;
      const std::string name = c.swapDashboard ? ui : dir / ("ui/" + unpackName);
      const std::string target = c.swapDashboard ? dir / "state" : dir / "outside";
      fs::rename(name, dir / "moved-away");
      fs::create_directory_symlink(target, name);
    });
    std::string got = errorOf(ExtractDashboard(dir / "new.tgz", ui));
    // Cleared before the assertions so no later extraction runs the hook, even when this case
    // fails.
    SetDashboardStepHook(nullptr);
    // For success cases `find("")` is 0, so this check passes trivially and the next check does
    // the work.
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
    EXPECT_EQ(c.error.empty(), got.empty()) << got;
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_TRUE(leftovers(dir / "state", {"settings.json"}).empty());
    // Even when the dashboard was swapped for a link, the result is a real directory, not the
    // link.
    EXPECT_FALSE(fs::is_symlink(ui));
    EXPECT_EQ(readFile(ui + "/index.html"), c.error.empty() ? "<html>new</html>" : "<html>old</html>");
    EXPECT_TRUE(leftovers(dir / "ui", {"dashboard"}).empty());
    // Clears what the hook moved aside so the next case's rename does not collide with it.
    fs::remove_all(dir / "moved-away");
  }
}

// Another local user's directory, archive or leftovers where the dashboard
// would go: nothing is written into them, read from them or removed.
TEST(DashboardArchive, WhatAnotherUserPlantedIsRefused) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  // A sticky directory both users can write to, owned by uid 0, gid 0, in which another user can
  // plant entries.
  const std::string shared = testing::SharedStickyDir(dir.path(), {0, 0});
  ASSERT_FALSE(shared.empty());
  const std::string planted = shared + "/quorlan";
  const std::string archive = DashboardTgz("theirs");
  // The entries are created as nobody, so they belong to another user: a dashboard directory, an
  // unpacking leftover and an archive.
  ASSERT_TRUE(testing::RunAs(testing::Nobody(), [&] {
    std::error_code ec;
    fs::create_directories(planted + "/dashboard", ec);
    fs::create_directories(planted + "/.dashboard-new-abcdef", ec);
    writeFile(planted + "/dashboard/index.html", "<html>theirs</html>");
    writeFile(planted + "/dashboard.tgz", archive);
    return !ec;
  }));
  writeFile(dir / "ours.tgz", DashboardTgz("ours"));
  const std::set<std::string> plantedNames{"dashboard", ".dashboard-new-abcdef", "dashboard.tgz"};

  std::string got = errorOf(ExtractDashboard(dir / "ours.tgz", planted + "/dashboard"));
  // The planted parent, owned by another user, is refused before anything is written.
  EXPECT_NE(got.find("quorlan: not a directory only this user may change (owner 65534"), std::string::npos) << got;
  got = errorOf(ExtractDashboard(planted + "/dashboard.tgz", dir / "ui/dashboard"));
  // An archive that is not this user's own regular single-link file is refused before it is read,
  // so `ui/dashboard` is never created.
  EXPECT_NE(got.find("dashboard.tgz: not a regular file of this user with a single link"), std::string::npos) << got;
  EXPECT_FALSE(fs::exists(dir / "ui/dashboard"));
  EXPECT_FALSE(DashboardPresent(planted + "/dashboard"));
  RemoveDashboardLeftovers(planted + "/dashboard");
  // `RemoveDashboard` is expected to report success here, while the next checks require every
  // planted name to remain.
  EXPECT_TRUE(RemoveDashboard(planted + "/dashboard"));
  EXPECT_TRUE(leftovers(planted, plantedNames).empty());
  // All three planted names are still present after the removal calls.
  EXPECT_EQ(leftovers(planted, {}).size(), plantedNames.size());
  EXPECT_EQ(readFile(planted + "/dashboard/index.html"), "<html>theirs</html>");
}

}  // namespace
}  // namespace quorlan::selfupdate
