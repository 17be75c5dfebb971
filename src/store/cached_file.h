// A value made from one file of a directory, made again only when the file
// changed.
//
// A present file is looked at with one stat per Get: the same settled stamp
// keeps the value. An absent file costs nothing of its own: it stays absent
// while the directory's stamp, taken by the caller once for all its files,
// is the same settled stamp (creating, removing or renaming an entry changes
// it). Only a present file whose value was made, and an absent file, are
// kept; a file that fails to load is loaded again each time.
//
// Not synchronised: the owner serialises its calls.
#pragma once

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "store/stamp.h"

namespace quorlan::store {

template <class T>
class CachedFile {
 public:
  using Load = std::function<std::optional<T>()>;

  // `load` reads `path` and makes its value; nullopt when absent or unusable.
  CachedFile(std::string path, Load load) : path_(std::move(path)), load_(std::move(load)) {}

  // `dir`: the stamp of the file's directory taken before this call (nullopt
  // when it could not be taken); `now`: the wall clock at that time.
  std::optional<T> Get(const std::optional<FileStamp>& dir, const timespec& now) {
    if (state_ == State::Absent && dir && dirSeen_ == *dir) return std::nullopt;
    if (state_ == State::Present) {
      if (auto stamp = StatStamp(path_); stamp && *stamp == stamp_) return value_;
    }
    return reload(dir, now);
  }

  // Forgets what was kept.
  void Reset() { state_ = State::Unknown; }

 private:
  enum class State { Unknown, Absent, Present };

  std::optional<T> reload(const std::optional<FileStamp>& dir, const timespec& now) {
    state_ = State::Unknown;
    value_.reset();
    auto before = StatStamp(path_);
    const bool absent = !before && (errno == ENOENT || errno == ENOTDIR);
    std::optional<T> value = load_();
    if (absent) {
      if (!value && dir && Settled(*dir, now)) {
        state_ = State::Absent;
        dirSeen_ = *dir;
      }
      return value;
    }
    // The stamp before the read is kept only when the file did not change
    // while it was read.
    if (before && value && Settled(*before, now)) {
      if (auto after = StatStamp(path_); after && *after == *before) {
        state_ = State::Present;
        stamp_ = *before;
        value_ = value;
      }
    }
    return value;
  }

  const std::string path_;
  const Load load_;
  State state_ = State::Unknown;
  FileStamp stamp_;    // Present: the file's stamp
  FileStamp dirSeen_;  // Absent: the directory's stamp
  std::optional<T> value_;
};

}  // namespace quorlan::store
