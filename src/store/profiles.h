// Imported profiles on disk: the sealed index (profiles/index.enc) and one
// sealed, gzip-compressed content file per profile (profiles/<id>.enc).
//
// An index that fails to load is never overwritten in place: it is set aside
// as index.enc.corrupt before the first new index is written, and while it is
// not intact no stored content counts as an orphan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/subinfo.h"

namespace quorlan::store {

inline constexpr std::string_view kServicePlanID = "quorlan";
inline constexpr const char* kProfilesDir = "profiles";
inline constexpr const char* kProfileIndexFile = "index.enc";
inline constexpr const char* kProfileIndexCorrupt = "index.enc.corrupt";

// "p" followed by exactly 8 lowercase hexadecimal digits.
bool ValidProfileID(std::string_view id);
// "quorlan" or a profile id.
bool ValidOverrideID(std::string_view id);

struct Profile {
  std::string id;
  std::string name;
  std::string kind;  // "url" or "file"
  std::string url;
  std::string ua;
  int interval_hours = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t last_attempt = 0;
  std::string last_error;
  int64_t size = 0;
  std::string sha256;
  std::optional<SubInfo> sub_info;
  bool operator==(const Profile&) const = default;
};

struct ProfileIndex {
  int version = 1;
  std::string active;
  std::vector<Profile> profiles;
};

// The record's JSON with its keys in their fixed order and empty fields left out.
Json ToJson(const Profile& p);
Result<Profile> ProfileFromJson(const Json& value);

struct LoadedProfileIndex {
  ProfileIndex index;
  // False when the file could not be read, opened or parsed, when entries
  // were dropped, or when an earlier damaged index lies set aside.
  bool intact = true;
};

struct RemovedProfileData {
  std::vector<std::string> removed;
  std::optional<Error> err;  // removal failures, joined
};

// Marks a read failure of a file that does not exist, so callers can tell a
// missing content apart from an unreadable one.
extern const Sentinel ErrNotExist;

// `data` as one gzip member at `level` (1 fastest, 9 smallest); GzipBest
// at level 9. GunzipLimited is their bounded inverse.
Result<std::string> Gzip(std::string_view data, int level);
Result<std::string> GzipBest(std::string_view data);
// At most `limit` bytes; more fails with "larger than <limit> bytes"
// (the caller words it), a corrupt stream with zlib's text.
struct GunzipTooLarge : ErrorDetail {};
Result<std::string> GunzipLimited(std::string_view data, size_t limit);

}  // namespace quorlan::store
