// What stat tells of a file's identity and its last change, for caches of
// values read from files: a file whose stamp is unchanged, and settled, has
// the bytes it had when the value was read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

namespace quorlan::store {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};  // no one can set it back, unlike mtime
  bool operator==(const FileStamp& other) const;
};

FileStamp StampOf(const struct stat& st);

// The stamp of `path` (symbolic links followed); nullopt when stat fails,
// with errno telling why.
std::optional<FileStamp> StatStamp(const std::string& path);

// Whether a later change must show in the stamp: a file system keeps times
// at a resolution of its own (a second on some, a clock tick on others), so
// a change made within that of the stamp's times may leave them as they
// were. A stamp younger than kStampSettle is not settled; one from the
// future (a clock set back) neither.
inline constexpr time_t kStampSettle = 2;
bool Settled(const FileStamp& stamp, const timespec& now);
timespec WallNow();

}  // namespace quorlan::store
