// Override files: overrides/<id>.enc holds the sealed gzip (level 9) of the
// override record, one JSON object and a newline.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>

#include "store/store.h"

namespace quorlan::store {

// Failures are marked with these so callers can test for them; LoadOverride uses the first for a
// missing file and the second as the cause of every unreadable one.
const Sentinel ErrOverrideNotStored{"override not stored"};
const Sentinel ErrOverrideUnreadable{"override unreadable"};

namespace {

constexpr const char* kOverridesDir = "overrides";
constexpr uint8_t kGzipMagic0 = 0x1f, kGzipMagic1 = 0x8b;

// Both the service plan's id and any profile id are accepted.
Result<void> checkID(std::string_view id) {
  if (!ValidOverrideID(id)) return Fail("invalid override id \"{}\"", id);
  return {};
}

std::string overridePath(const Store& st, std::string_view id) {
  return st.Path(fmt::format("{}/{}.enc", kOverridesDir, id));
}

// The message reads "override unreadable: <detail>" while the cause is the sentinel itself, so a
// test for ErrOverrideUnreadable matches whatever the detail.
Error unreadable(Error specific) {
  return Error::WithCause(fmt::format("{}: {}", ErrOverrideUnreadable.text, specific.what()),
                          Error(ErrOverrideUnreadable));
}

}  // namespace


Result<std::string> Store::SealOverride(bool enabled, std::string_view yaml, int64_t updatedAt) const {
  Json doc = {{"version", 1}, {"enabled", enabled}, {"yaml", std::string(yaml)}, {"updated_at", updatedAt}};
  std::string plain = JsonText(doc, {.escapeHTML = false}) + "\n";
  // The cap is on the uncompressed JSON, the same cap LoadOverride gives the decompressor, so any
  // record saved here stays within what loading accepts.
  if (plain.size() > kMaxOverrideJSON) return Fail("覆写内容过大，无法保存");
  auto packed = GzipBest(plain);
  if (!packed) return Fail(packed.error());
  return Seal(*packed);
}

Result<void> Store::WriteOverride(std::string_view id, std::string_view sealed) const {
  if (auto ok = checkID(id); !ok) return ok;
  // The directory is made 0700 and each file 0600; writeFileAtomic syncs the data and the
  // directory.
  if (auto made = MkdirAll(Path(kOverridesDir), 0700); !made) return made;
  return writeFileAtomic(Path(kOverridesDir), fmt::format("{}.enc", id), sealed, 0600);
}

Result<void> Store::SaveOverride(std::string_view id, bool enabled, std::string_view yaml, int64_t updatedAt) const {
  // The id is checked before sealing so an invalid id costs no compression or encryption.
  if (auto ok = checkID(id); !ok) return ok;
  auto sealed = SealOverride(enabled, yaml, updatedAt);
  if (!sealed) return Fail(sealed.error());
  return WriteOverride(id, *sealed);
}

Result<StoredOverride> Store::LoadOverride(std::string_view id) const {
  if (auto ok = checkID(id); !ok) return Fail(ok.error());
  const std::string path = overridePath(*this, id);
  auto blob = ReadFile(path);
  if (!blob) {
    struct stat st{};
    // A stat after the failed read tells a missing file (ErrOverrideNotStored) from one that
    // exists but cannot be read, which keeps its read error.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Fail(Error::Marked(ErrOverrideNotStored, blob.error().what()));
    return Fail(blob.error());
  }
  auto packed = Open(*blob);
  if (!packed) return Fail(unreadable(Error::Wrap(packed.error(), "decrypt override")));
  // The two gzip magic bytes are checked first so data of another form gets its own message
  // instead of a zlib error.
  if (packed->size() < 2 || static_cast<uint8_t>((*packed)[0]) != kGzipMagic0 ||
      static_cast<uint8_t>((*packed)[1]) != kGzipMagic1) {
    return Fail(unreadable(Error("override data is not gzip")));
  }
  auto plain = GunzipLimited(*packed, kMaxOverrideJSON);
  if (!plain) {
    if (As<GunzipTooLarge>(plain.error())) {
      return Fail(unreadable(Error(fmt::format("override larger than {} bytes", kMaxOverrideJSON))));
    }
    return Fail(unreadable(Error::Wrap(plain.error(), "decompress override")));
  }
  auto doc = ParseFirstJson(*plain);
  if (!doc) return Fail(unreadable(Error::Wrap(doc.error(), "override corrupt")));
  if (!doc->is_object()) return Fail(unreadable(Error("override corrupt: not an object")));
  StoredOverride out;
  try {
    // A missing version reads as 0 and is refused; value() throws on a present field of the wrong
    // type, caught below.
    int64_t version = doc->value("version", int64_t{0});
    if (version != 1) return Fail(unreadable(Error(fmt::format("override format version {} not supported", version))));
    out.enabled = doc->value("enabled", false);
    out.yaml = doc->value("yaml", std::string());
    out.updatedAt = doc->value("updated_at", int64_t{0});
  } catch (const Json::exception& e) {
    return Fail(unreadable(Error(fmt::format("override corrupt: {}", e.what()))));
  }
  return out;
}

Result<void> Store::DeleteOverride(std::string_view id) const {
  if (auto ok = checkID(id); !ok) return ok;
  const std::string path = overridePath(*this, id);
  // Deleting an id with no file is a success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return {};
}

Result<std::vector<std::string>> Store::OverrideIDs() const {
  std::vector<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(Path(kOverridesDir), ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ids;
    return Fail("list overrides: {}", ec.message());
  }
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Only names ending in .enc whose stem is a valid id are listed, so leftover .tmp files are
    // skipped: "p0123abcd.enc" gives "p0123abcd".
    if (!name.ends_with(".enc")) continue;
    name.resize(name.size() - 4);
    if (ValidOverrideID(name)) ids.push_back(name);
  }
  if (ec) return Fail("list overrides: {}", ec.message());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Returns 0 for an invalid id, a missing file or a non-regular one, which a caller cannot tell
// apart from an empty file.
int64_t Store::OverrideFileSize(std::string_view id) const {
  if (!ValidOverrideID(id)) return 0;
  struct stat st{};
  if (::stat(overridePath(*this, id).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

}  // namespace quorlan::store
