// Files the downloads write: created with their final mode whatever the
// umask, never through a link, and removed on every failure path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorlan::selfupdate::detail {

class OutFile {
 public:
  // Creates or truncates `path` (exclusive: a new file only).
  static Result<OutFile> Create(const std::string& path, unsigned mode, bool exclusive = false);
  // A new file under `path` (exclusive) after removing whatever a killed
  // run left there (a link is removed, never followed).
  static Result<OutFile> CreateFresh(const std::string& path, unsigned mode);
  // A new file `.<base name of dest>.<random>.new` beside `dest`.
  static Result<OutFile> CreateBeside(const std::string& dest, unsigned mode);
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&&) = delete;
  ~OutFile();  // removes the file unless Keep() was called

  const std::string& Path() const { return path_; }
  Result<void> Write(std::string_view data);
  // Flushes (unless `sync` is false: files that a rename does not publish)
  // and closes; the file stays only when this succeeded and Keep() follows.
  Result<void> Close(bool sync = true);
  // Renames the closed file over `dest` and keeps it.
  Result<void> RenameOver(const std::string& dest);
  void Keep() { keep_ = true; }

 private:
  OutFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  bool keep_ = false;
};

// Creates `dir` and its missing parents with mode 0755.
Result<void> MakeDirs(const std::string& dir);
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace quorlan::selfupdate::detail
