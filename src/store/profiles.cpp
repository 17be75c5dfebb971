// The profile index and the profile content files.
#include "store/profiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/ranges.h>

#include "logx/log.h"
#include "store/store.h"

namespace quorlan::store {

// Marks a read of a file that is not there, so callers can tell it from other read failures.
const Sentinel ErrNotExist{"file does not exist"};

namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr size_t kZChunk = 64 * 1024;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The profile id's form as a Go %q would show it: the ids come from a file
// that failed its checks, so they may hold anything.
std::string quoteID(std::string_view s) { return JsonText(Json(std::string(s)), {.escapeHTML = false}); }

std::string contentName(std::string_view id) { return std::string(id) + ".enc"; }

Json subInfoJson(const SubInfo& info) {
  return Json{{"upload", info.upload},
              {"download", info.download},
              {"total", info.total},
              {"expire", info.expire},
              {"updated_at", info.updated_at}};
}

// A failed read; a file that is not there is marked so callers can tell.
Error readError(const Error& err, const std::string& path) {
  // The stat runs after the failed read; only a stat that fails with ENOENT marks the error, so an
  // existing but unreadable file keeps its own error.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Error::Marked(ErrNotExist, err.what());
  return err;
}

// The index's plaintext as parsed, before the entry checks.
Result<ProfileIndex> parseIndex(std::string_view plain) {
  // Any JSON that parses to an object of the right field types is accepted here; ids, duplicates
  // and kinds are checked by LoadProfileIndexChecked. One bad entry fails the whole index.
  auto doc = ParseFirstJson(plain);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: cannot unmarshal {} into a profile index", doc->type_name());
  ProfileIndex index;
  try {
    if (auto it = doc->find("active"); it != doc->end() && !it->is_null()) index.active = it->get<std::string>();
    if (auto it = doc->find("profiles"); it != doc->end() && !it->is_null()) {
      if (!it->is_array()) return Fail("json: cannot unmarshal {} into profiles", it->type_name());
      for (const Json& entry : *it) {
        auto p = ProfileFromJson(entry);
        if (!p) return Fail(p.error());
        index.profiles.push_back(std::move(*p));
      }
    }
    // version is read only so that a value of the wrong type fails the parse; its value is never
    // used, and the result is always marked version 1.
    if (auto it = doc->find("version"); it != doc->end() && !it->is_null()) (void)it->get<int64_t>();
  } catch (const Json::exception& e) {
    return Fail("json: {}", e.what());
  }
  index.version = 1;
  return index;
}

}  // namespace

bool ValidProfileID(std::string_view id) {
  // A profile id is "p" and eight lowercase hex digits: "p0a1b2c3d" passes, "p0A1B2C3D" and
  // "p0a1b2c3" do not.
  if (id.size() != 9 || id[0] != 'p') return false;
  for (char c : id.substr(1)) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

bool ValidOverrideID(std::string_view id) { return id == kServicePlanID || ValidProfileID(id); }

Json ToJson(const Profile& p) {
  // id, name, kind, created_at, updated_at, size and sha256 are always written; the other fields
  // only when non-empty or non-zero, and sub_info only when set.
  Json out = {{"id", p.id}, {"name", p.name}, {"kind", p.kind}};
  if (!p.url.empty()) out["url"] = p.url;
  if (!p.ua.empty()) out["ua"] = p.ua;
  if (p.interval_hours != 0) out["interval_hours"] = p.interval_hours;
  out["created_at"] = p.created_at;
  out["updated_at"] = p.updated_at;
  if (p.last_attempt != 0) out["last_attempt"] = p.last_attempt;
  if (!p.last_error.empty()) out["last_error"] = p.last_error;
  out["size"] = p.size;
  out["sha256"] = p.sha256;
  if (p.sub_info) out["sub_info"] = subInfoJson(*p.sub_info);
  return out;
}

Result<Profile> ProfileFromJson(const Json& v) {
  if (!v.is_object()) return Fail("json: cannot unmarshal {} into a profile", v.type_name());
  Profile p;
  try {
    // Both helpers leave a missing or null field at its default; a wrong type throws and is caught
    // at the end as a json error.
    auto str = [&](const char* key, std::string& out) {
      if (auto it = v.find(key); it != v.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto num = [&](const char* key, auto& out) {
      if (auto it = v.find(key); it != v.end() && !it->is_null()) {
        out = it->get<std::remove_reference_t<decltype(out)>>();
      }
    };
    str("id", p.id);
    str("name", p.name);
    str("kind", p.kind);
    str("url", p.url);
    str("ua", p.ua);
    num("interval_hours", p.interval_hours);
    num("created_at", p.created_at);
    num("updated_at", p.updated_at);
    num("last_attempt", p.last_attempt);
    str("last_error", p.last_error);
    num("size", p.size);
    str("sha256", p.sha256);
    if (auto it = v.find("sub_info"); it != v.end() && !it->is_null()) {
      if (!it->is_object()) return Fail("json: cannot unmarshal {} into sub_info", it->type_name());
      SubInfo info;
      info.upload = it->value("upload", int64_t{0});
      info.download = it->value("download", int64_t{0});
      info.total = it->value("total", int64_t{0});
      info.expire = it->value("expire", int64_t{0});
      info.updated_at = it->value("updated_at", int64_t{0});
      p.sub_info = info;
    }
  } catch (const Json::exception& e) {
    return Fail("json: {}", e.what());
  }
  return p;
}

Result<std::string> GzipBest(std::string_view data) { return Gzip(data, Z_BEST_COMPRESSION); }

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // windowBits 15 + 16 makes zlib write a gzip header and trailer instead of a zlib one; memory
  // level 8 is zlib's default.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: init failed");
  }
  struct End {
    z_stream& z;
    ~End() { deflateEnd(&z); }
  } end{z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  // Grown as the output comes: profiles compress several times, and a
  // buffer of the worst case would hold a second copy of the input.
  std::string out;
  char buf[kZChunk];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // Z_FINISH is passed on every round: deflate fills each 64 KiB buffer until it can report
    // Z_STREAM_END, and Z_BUF_ERROR only means a round made no progress, so the loop goes on.
    int rc = deflate(&z, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Fail("gzip: compression failed");
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) return out;
  }
}

Result<std::string> GunzipLimited(std::string_view data, size_t limit) {
  z_stream z{};
  // 15 + 16 accepts a gzip stream only, not raw or zlib data.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail("gzip: init failed");
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[kZChunk];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      if (rc == Z_BUF_ERROR) return Fail("unexpected EOF");
      return Fail("gzip: {}", z.msg ? z.msg : "invalid data");
    }
    size_t got = sizeof buf - z.avail_out;
    // The cap is checked before appending, so the output never exceeds `limit`: with limit 100, 90
    // bytes out and a 20-byte chunk, the call fails as too large. The GunzipTooLarge detail lets
    // callers tell this from corrupt data.
    if (out.size() + got > limit) return Fail(Error("too large").WithDetail(std::make_shared<GunzipTooLarge>()));
    out.append(buf, got);
    if (rc == Z_STREAM_END) return out;
    // All input used and nothing produced without reaching the end means the stream is cut short.
    if (z.avail_in == 0 && got == 0) return Fail("unexpected EOF");
  }
}

// A missing index gives an empty index without touching `intact`; a read, decrypt or parse failure
// gives an empty index with `intact` false. The active id is copied as stored, even when its
// profile is dropped below.
LoadedProfileIndex Store::LoadProfileIndexChecked() const {
  LoadedProfileIndex out;
  const std::string path = ProfilesDir() + "/" + kProfileIndexFile;
  auto blob = ReadFile(path);
  if (!blob) {
    // Only an index that is not there is silent; any other read failure is logged.
    if (!Is(readError(blob.error(), path), ErrNotExist)) {
      logx::Warnf("profiles: read index: {}", blob.error());
      out.intact = false;
    }
  } else if (auto plain = Open(*blob); !plain) {
    logx::Errorf("profiles: index does not decrypt ({}); imported configs unavailable", plain.error());
    out.intact = false;
  } else if (auto parsed = parseIndex(*plain); !parsed) {
    logx::Errorf("profiles: index corrupt ({}); imported configs unavailable", parsed.error());
    out.intact = false;
  } else {
    out.index.active = parsed->active;
    std::set<std::string> seen;
    for (Profile& p : parsed->profiles) {
      // Entries are dropped one at a time: a bad id, a kind other than url or file, or a repeat of
      // an id already kept. For a repeated id the first entry stays.
      if (!ValidProfileID(p.id) || seen.contains(p.id) || (p.kind != "url" && p.kind != "file")) {
        logx::Warnf("profiles: dropping invalid index entry {}", quoteID(p.id));
        out.intact = false;
        continue;
      }
      seen.insert(p.id);
      out.index.profiles.push_back(std::move(p));
    }
  }
  struct stat st{};
  // The set-aside marker, left by SetAsideProfileIndex, keeps `intact` false even when a new index
  // loads; lstat makes a marker that is a link count whether or not its target exists.
  if (out.intact && ::lstat((ProfilesDir() + "/" + kProfileIndexCorrupt).c_str(), &st) == 0) {
    logx::Infof("profiles: {} present (an index that could not be read); every stored config file is kept",
                kProfileIndexCorrupt);
    out.intact = false;
  }
  return out;
}

Result<void> Store::SaveProfileIndex(const ProfileIndex& index) const {
  Json profiles = Json::array();
  for (const Profile& p : index.profiles) profiles.push_back(ToJson(p));
  Json doc = {{"version", 1}, {"active", index.active}, {"profiles", std::move(profiles)}};
  auto sealed = Seal(JsonText(doc, {.escapeHTML = false}));
  if (!sealed) return Fail(sealed.error());
  if (auto made = MkdirAll(ProfilesDir(), kDirMode); !made) return made;
  return writeFileAtomic(ProfilesDir(), kProfileIndexFile, *sealed, kFileMode);
}

Result<void> Store::SetAsideProfileIndex() const {
  const std::string dir = ProfilesDir();
  const std::string corrupt = dir + "/" + kProfileIndexCorrupt;
  struct stat st{};
  // An existing set-aside copy is never overwritten: the first index moved aside is the one kept,
  // and the current index then stays in place. A missing index counts as set aside.
  if (::lstat(corrupt.c_str(), &st) == 0) return {};
  const std::string index = dir + "/" + kProfileIndexFile;
  if (::rename(index.c_str(), corrupt.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error(fmt::format("rename {} {}: {}", index, corrupt, ErrnoText(errno))));
  }
  return {};
}

Result<std::string> Store::SealProfileData(std::string_view content) const {
  auto packed = GzipBest(content);
  if (!packed) return Fail(packed.error());
  return Seal(*packed);
}

Result<void> Store::WriteProfileData(std::string_view id, std::string_view sealed) const {
  if (!ValidProfileID(id)) return Fail("invalid profile id {}", quoteID(id));
  if (auto made = MkdirAll(ProfilesDir(), kDirMode); !made) return made;
  return writeFileAtomic(ProfilesDir(), contentName(id), sealed, kFileMode);
}

Result<std::string> Store::LoadProfileData(std::string_view id, size_t limit) const {
  if (!ValidProfileID(id)) return Fail("invalid profile id {}", quoteID(id));
  const std::string path = ProfilesDir() + "/" + contentName(id);
  auto blob = ReadFile(path);
  if (!blob) return Fail(readError(blob.error(), path));
  auto plain = Open(*blob);
  // The ciphertext is freed before decompressing so it is not held alongside the plaintext and the
  // output.
  blob->clear();
  blob->shrink_to_fit();
  if (!plain) return FailWrap(plain.error(), "decrypt profile");
  if (plain->size() < 2 || static_cast<unsigned char>((*plain)[0]) != 0x1f ||
      static_cast<unsigned char>((*plain)[1]) != 0x8b) {
    return Fail("profile data is not gzip");
  }
  auto content = GunzipLimited(*plain, limit);
  if (!content) {
    if (As<GunzipTooLarge>(content.error())) return Fail("profile larger than {} bytes", limit);
    return FailWrap(content.error(), "decompress profile");
  }
  return content;
}

bool Store::HasProfileData(std::string_view id) const {
  if (!ValidProfileID(id)) return false;
  struct stat st{};
  // Any entry under the name counts, whatever its type, and a stat failing for any reason reads as
  // absent.
  return ::stat((ProfilesDir() + "/" + contentName(id)).c_str(), &st) == 0;
}

Result<void> Store::DeleteProfileData(std::string_view id) const {
  if (!ValidProfileID(id)) return Fail("invalid profile id {}", quoteID(id));
  const std::string path = ProfilesDir() + "/" + contentName(id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return {};
}

RemovedProfileData Store::RemoveUnlistedProfileData(const std::vector<std::string>& listed) const {
  RemovedProfileData out;
  const std::set<std::string> keep(listed.begin(), listed.end());
  std::vector<std::string> failures;
  std::error_code ec;
  std::filesystem::directory_iterator it(ProfilesDir(), ec), end;
  // Listing stops at the first directory error, and a directory that cannot be opened removes
  // nothing.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // 13 is a 9-character id plus ".enc"; this skips ".tmp" leftovers and other names:
    // "p0a1b2c3d.enc" is removed unless "p0a1b2c3d" is listed.
    if (name.size() != 13 || !name.ends_with(".enc")) continue;
    const std::string id = name.substr(0, 9);
    if (!ValidProfileID(id) || keep.contains(id)) continue;
    const std::string path = it->path().string();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      // A failed removal is recorded and the sweep goes on; all failures end up in one error, one
      // per line.
      failures.push_back(PathError("remove", path, errno).what());
      continue;
    }
    out.removed.push_back(id);
  }
  if (!failures.empty()) out.err = Error(fmt::format("{}", fmt::join(failures, "\n")));
  return out;
}

}  // namespace quorlan::store
