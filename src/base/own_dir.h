// Directories only the daemon's user may change, worked in by descriptor.
//
// The dashboard's files live in RAM below a directory the daemon makes for
// itself. Whatever is written or served there is reached through
// descriptors opened from "/" one name at a time: a directory on the way
// belongs to root or to the daemon's user and is writable by no one else
// unless it is sticky (like /tmp and /run, where nobody but an entry's owner
// may rename or remove it); the directory itself belongs to the daemon's
// user, is writable by no one else and is no link; a link on the way is
// followed only when it belongs to root or to the daemon's user. No other local user can
// then put a directory, a file or a link of theirs where the daemon reads or
// writes, before it starts or while it runs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quorlan {

// Opens the directory `path` (absolute) under the rules above; with
// `create`, missing directories are made with mode 0700.
Result<UniqueFd> OpenOwnDir(const std::string& path, bool create = false);

// The rules for the directory itself, on one already open (`what` names it
// in the error).
Result<void> CheckOwnDir(int fd, std::string_view what);

// Opens `relative` (names separated by slashes; no "." or "..") beneath
// `dirFd` with `flags`, following no link on the way or at the end.
Result<UniqueFd> OpenBeneath(int dirFd, std::string_view relative, int flags);

// Removes `name` in `dirFd` with everything below it, following no link; a
// missing name is no error.
Result<void> RemoveTreeAt(int dirFd, const std::string& name);

// A regular file of the daemon's user with a single link (a hard link to
// someone else's file has two), opened read-only without following a link.
Result<UniqueFd> OpenOwnFile(const std::string& path);

}  // namespace quorlan
