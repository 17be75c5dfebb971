/*
 * Compares file stamps and decides when they can be trusted. Two stamps are equal only when
 * device, inode, size and both times match to the nanosecond. Settled requires both mtime and
 * ctime to lie at least kStampSettle seconds before `now`, which WallNow takes from the real-time
 * clock.
 */
#include "store/stamp.h"

namespace quorlan::store {

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// a <= b - kStampSettle
bool settledBy(const timespec& t, const timespec& now) {
  // When the seconds differ from now minus 2, they alone decide; otherwise nanoseconds do. With
  // now at 100.5, 98.3 is settled, while 98.7 and 99.0 are not, and neither is any future time.
  if (t.tv_sec != now.tv_sec - kStampSettle) return t.tv_sec < now.tv_sec - kStampSettle;
  return t.tv_nsec <= now.tv_nsec;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
  return dev == other.dev && ino == other.ino && size == other.size && sameTime(mtime, other.mtime) &&
         sameTime(ctime, other.ctime);
}

FileStamp StampOf(const struct stat& st) {
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<FileStamp> StatStamp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOf(st);
}

bool Settled(const FileStamp& stamp, const timespec& now) {
  return settledBy(stamp.mtime, now) && settledBy(stamp.ctime, now);
}

timespec WallNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

}  // namespace quorlan::store
