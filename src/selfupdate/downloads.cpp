// The manifest, the core, the package, the dashboard archive and single files.

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "httpclient/gzip.h"
#include "selfupdate/fetch.h"
#include "selfupdate/files.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/signature.h"

namespace quorlan::selfupdate {

using detail::Get;
using detail::GetListed;
using detail::Listed;
using detail::OutFile;
using detail::ReleaseURL;

namespace {

// The architecture part of release file names, chosen at compile time; any target not listed gets
// the amd64 name.
std::string arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "armv7";
#elif defined(__mips__) && defined(__MIPSEL__)
  return "mipsle-softfloat";
#elif defined(__mips__)
  return "mips-softfloat";
#elif defined(__riscv)
  return "riscv64";
#else
  return "amd64";
#endif
}

// A string field of a JSON object, or "" when the key is absent or holds a non-string, so callers
// cannot tell missing from empty.
std::string jsonText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Lets the download callbacks forward each chunk to the output file and pass a write failure back.
Result<void> writeTo(OutFile& file, std::string_view chunk) { return file.Write(chunk); }

// Accepts exactly 64 lower-case hex digits, the text form of a SHA-256; one upper-case digit such
// as 'A' makes the entry invalid.
bool isSha256Hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A malformed entry rejects the whole listing rather than being skipped: each value must be an
// object with an unsigned integer size and a hash string.
Result<std::map<std::string, Artefact>> parseFiles(const nlohmann::json& files) {
  if (!files.is_object()) return Fail("version check: \"files\" is not an object");
  std::map<std::string, Artefact> out;
  for (auto it = files.begin(); it != files.end(); ++it) {
    const auto& v = it.value();
    auto size = v.is_object() ? v.find("size") : v.end();
    auto sha = v.is_object() ? v.find("sha256") : v.end();
    if (!v.is_object() || size == v.end() || !size->is_number_unsigned() || sha == v.end() || !sha->is_string() ||
        !isSha256Hex(sha->get<std::string>())) {
      return Fail("version check: the manifest's entry for {} is not a size and a SHA-256", it.key());
    }
    const auto bytes = size->get<uint64_t>();
    // A size such as 2^63 fits uint64_t but not the signed Artefact size, so it is refused with
    // the same message.
    if (bytes > static_cast<uint64_t>(INT64_MAX)) {
      return Fail("version check: the manifest's entry for {} is not a size and a SHA-256", it.key());
    }
    out[it.key()] = Artefact{static_cast<int64_t>(bytes), sha->get<std::string>()};
  }
  return out;
}

// A small release file whole (the manifest and its signature).
Result<std::pair<int, std::string>> fetchSmall(const ContextPtr& ctx, const char* name, int64_t limit) {
  std::string body;
  // Buffers the whole body; the status is returned unchecked, so each caller decides what a
  // non-200 reply means.
  auto got = Get(ctx, ReleaseURL(name), limit, [&](std::string_view chunk) -> Result<void> {
    body.append(chunk);
    return {};
  });
  if (!got) return Fail(got.error());
  return std::pair{got->status, std::move(body)};
}

// Decompresses the gzip file `from` into `to`, at most kCoreMax bytes.
Result<void> inflateCore(const std::string& from, OutFile& to) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(PathError("open", from, errno));
  httpclient::Inflater inflater;
  std::optional<Error> writeErr;
  int64_t written = 0;
  // Counts decompressed bytes before writing, so a stream passing kCoreMax stops without that
  // chunk written; on failure it returns false and keeps the reason in writeErr, which the loop
  // turns into the result after Feed.
  auto out = [&](std::string_view plain) {
    written += static_cast<int64_t>(plain.size());
    if (written > kCoreMax) {
      writeErr = Error(fmt::format("download core: larger than {} bytes decompressed", kCoreMax));
      return false;
    }
    if (auto ok = to.Write(plain); !ok) {
      writeErr = ok.error();
      return false;
    }
    return true;
  };
  Result<void> result;
  std::string buf(64 << 10, '\0');  // on the heap: musl's thread stacks are small
  // Runs until a read fails, the file ends, or Feed or the sink fails; EINTR retries the read.
  while (result) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(PathError("read", from, errno));
    } else if (n == 0) {
      break;
    } else {
      bool stopped = false;
      result = inflater.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), out, &stopped);
      // A sink error overrides whatever Feed returned, so the reported reason is the size or write
      // failure.
      if (writeErr) result = Fail(*writeErr);
    }
  }
  ::close(fd);
  if (!result) return result;
  // A file that ends before the inflater reports the gzip stream finished is refused, even though
  // every byte written so far was accepted.
  if (!inflater.Finished()) return Fail("download core: the gzip stream ends early");
  return {};
}

}  // namespace

std::string CoreFileName(const std::string& version) {
  const std::string a = arch();
  // With version "v1", an arm64 build asks for the linux-arm64-v1.gz file, while amd64 asks for
  // the "-amd64-compatible-" variant.
  return a == "amd64" ? "mihomo-linux-amd64-compatible-" + version + ".gz" : "mihomo-linux-" + a + "-" + version + ".gz";
}

std::string AgentFileName() { return "quorlan-agent-linux-" + arch(); }

Result<Manifest> ParseManifest(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail("version check: invalid JSON");
  if (!doc.is_object()) return Fail("version check: the manifest is not a JSON object");
  Manifest m;
  m.Version = jsonText(doc, "version");
  m.Mihomo = jsonText(doc, "mihomo_version");
  if (auto it = doc.find("openwrt"); it != doc.end() && it->is_object()) {
    m.OpenWrt.IPK = jsonText(*it, "ipk");
    m.OpenWrt.Mini = jsonText(*it, "mini");
  }
  // A manifest without "files" parses with an empty listing, but a "files" value that is present
  // must parse completely.
  if (auto it = doc.find("files"); it != doc.end()) {
    auto files = parseFiles(*it);
    if (!files) return Fail(files.error());
    m.Files = std::move(*files);
  }
  return m;
}

Result<Manifest> FetchManifest(const ContextPtr& ctx) {
  // The manifest is fetched before its signature, and a non-200 status stops before the second
  // request is made.
  auto manifest = fetchSmall(ctx, "version.json", kManifestMax);
  if (!manifest) return Fail(manifest.error());
  if (manifest->first != 200) return Fail("version check: http {}", manifest->first);
  auto sig = fetchSmall(ctx, "version.json.sig", kSignatureMax);
  if (!sig) return Fail("version check: manifest signature: {}", sig.error().what());
  if (sig->first == 404) return Fail("version check: manifest signature missing");
  if (sig->first != 200) return Fail("version check: manifest signature: http {}", sig->first);
  // The signature is checked over the exact bytes received, and only those bytes are parsed
  // afterwards, so every later download is looked up in the signed listing.
  if (!VerifyReleaseSignature(manifest->second, sig->second)) {
    return Fail("version check: manifest signature does not match the release key");
  }
  return ParseManifest(manifest->second);
}

Result<void> FetchCore(const ContextPtr& ctx, const std::string& version, const std::string& destination,
                       const Manifest& manifest) {
  const std::string name = CoreFileName(version);
  auto entry = Listed(manifest, name, kFileMax);
  if (!entry) return FailWrap(entry.error(), "download core");
  // The compressed download goes to destination + ".gz", never to destination itself.
  auto packed = OutFile::CreateFresh(destination + ".gz", 0600);
  if (!packed) return Fail(packed.error());
  auto got = GetListed(ctx, ReleaseURL(name), name, *entry, [&](std::string_view chunk) { return writeTo(*packed, chunk); });
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail("download core: http {}", got->status);
  if (auto closed = packed->Close(false); !closed) return closed;
  // Only now, matched against the signed listing, is the core unpacked.
  auto file = OutFile::CreateFresh(destination, 0755);
  if (!file) return Fail(file.error());
  if (auto inflated = inflateCore(packed->Path(), *file); !inflated) return inflated;
  if (auto closed = file->Close(); !closed) return closed;
  // Keep runs only after a successful close, so every early return above happens before it.
  file->Keep();
  return {};
}

Result<void> FetchPackage(const ContextPtr& ctx, const std::string& destination, bool mini, const Manifest& manifest) {
  const std::string name = mini ? "luci-app-quorlan-mini_all.ipk" : "luci-app-quorlan_all.ipk";
  // The manifest's own package URL is used when it is set, but the entry is still looked up by the
  // fixed file name, so either URL is checked against the same listing.
  std::string url = mini ? manifest.OpenWrt.Mini : manifest.OpenWrt.IPK;
  if (url.empty()) url = ReleaseURL(name);
  auto entry = Listed(manifest, name, kPackageMax);
  if (!entry) return FailWrap(entry.error(), "download package");
  std::string data;
  auto got = GetListed(ctx, url, name, *entry, [&](std::string_view chunk) -> Result<void> {
    data.append(chunk);
    return {};
  });
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail("download package: http {}", got->status);
  // The body must start with the gzip magic bytes 0x1f 0x8b; an empty or one-byte body fails too.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b) {
    return Fail("downloaded package is not a gzip archive");
  }
  auto file = OutFile::Create(destination, 0644);
  if (!file) return Fail(file.error());
  if (auto ok = file->Write(data); !ok) return ok;
  if (auto ok = file->Close(); !ok) return ok;
  file->Keep();
  return {};
}

Result<void> DownloadDashboardTGZ(const ContextPtr& ctx, const std::string& destination, const Manifest& manifest) {
  auto entry = Listed(manifest, "dashboard.tgz", kDashboardMax);
  if (!entry) return FailWrap(entry.error(), "download dashboard");
  if (auto made = detail::MakeDirs(detail::DirName(destination)); !made) return made;
  // The download is written beside the destination as .new. It is renamed over the destination
  // only after verifyDashboardTGZ finds it gzip with an index.html at the top or one directory
  // down, so a bad download never replaces the existing archive.
  auto file = OutFile::Create(destination + ".new", 0644);
  if (!file) return Fail(file.error());
  auto got = GetListed(ctx, ReleaseURL("dashboard.tgz"), "dashboard.tgz", *entry,
                       [&](std::string_view chunk) { return writeTo(*file, chunk); });
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail("download dashboard: http {}", got->status);
  if (auto ok = file->Close(); !ok) return ok;
  if (auto ok = verifyDashboardTGZ(file->Path()); !ok) return ok;
  return file->RenameOver(destination);
}

// For callers without a manifest: fetches and verifies one first, then downloads against it.
Result<void> DownloadDashboardTGZ(const ContextPtr& ctx, const std::string& destination) {
  auto manifest = FetchManifest(ctx);
  if (!manifest) return FailWrap(manifest.error(), "download dashboard");
  return DownloadDashboardTGZ(ctx, destination, *manifest);
}

Result<void> FetchFile(const ContextPtr& ctx, const std::string& relativePath, const std::string& destination,
                       const Manifest& manifest) {
  auto entry = Listed(manifest, relativePath, kFileMax);
  if (!entry) return FailWrap(entry.error(), fmt::format("download {}", relativePath));
  if (auto made = detail::MakeDirs(detail::DirName(destination)); !made) return made;
  auto file = OutFile::CreateBeside(destination, 0644);
  if (!file) return Fail(file.error());
  auto got = GetListed(ctx, ReleaseURL(relativePath), relativePath, *entry,
                       [&](std::string_view chunk) { return writeTo(*file, chunk); }, true);
  if (!got) return Fail(got.error());
  if (got->status != 200) return Fail("download {}: http {}", relativePath, got->status);
  // A negative announced length skips this check; otherwise 900 bytes received of 1000 announced
  // fails before the rename.
  if (got->announced >= 0 && got->received != got->announced) {
    return Fail("download {}: short body ({} of {} bytes)", relativePath, got->received, got->announced);
  }
  if (auto ok = file->Close(); !ok) return ok;
  return file->RenameOver(destination);
}

}  // namespace quorlan::selfupdate
