// The once-per-boot markers of the router's background jobs, in /tmp.
#pragma once

#include <string>

namespace quorlan::manager {

// True when `path` is our own marker: a regular file of this process's user
// with a single link, seen without following a link. Every local user may
// write /tmp, so anything else under that name (another user's file, a
// symlink, a directory) would let them suppress a job or steer a write: it is
// removed (the name only, never what a link points at), logged and treated
// as absent. Markers are written with store::ReplaceFile.
bool OwnMarker(const std::string& path);

}  // namespace quorlan::manager
