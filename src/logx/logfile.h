// The log file's path lies in a directory every user may write (/tmp):
// whatever another user planted there must not receive the daemon's lines,
// and the rotation must keep its bound whatever sits at the ".old" path.
#pragma once

#include <string>

namespace quorlan::logx {

// Opens `path` for appending, creating it (0644) when missing; -1 unless it
// is a regular file of this process's user with one link, reached without
// following a symlink.
int OpenLogFile(const std::string& path);

// Moves the full file open as `fd` at `path` to "<path>.old", replacing
// what is there; when that cannot be done (a directory sits there), the file
// is emptied in place instead, so the log never outgrows its bound.
void RotateLogFile(const std::string& path, int fd);

}  // namespace quorlan::logx
