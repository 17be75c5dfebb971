// A small file system for tests of a full disk.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace quorlan::testing {

// Runs `body` on a thread of its own inside a private mount namespace, with a
// tmpfs of `size` (mount's "size=" value, e.g. "2m") over `dir`, unmounted
// when `body` returns. The result is "" or what went wrong: the set-up, or
// the text `body` returned. Needs root.
inline std::string OnSmallDisk(const std::string& dir, const std::string& size,
                               const std::function<std::string()>& body) {
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("namespace: ") + std::strerror(errno);
      return;
    }
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      failure = std::string("mount: ") + std::strerror(errno);
      return;
    }
    failure = body();
    ::umount2(dir.c_str(), MNT_DETACH);
  }).join();
  return failure;
}

}  // namespace quorlan::testing
