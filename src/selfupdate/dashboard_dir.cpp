// The dashboard directory: the archive unpacked beside it and swapped in by
// renames, all beneath the descriptor of its parent, a directory only this
// user may change.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/own_dir.h"
#include "base/random.h"
#include "logx/log.h"
#include "selfupdate/files.h"
#include "selfupdate/selfupdate.h"

namespace quorlan::selfupdate {

namespace {

// Prefix of the directory an archive is unpacked into, beside the dashboard.
constexpr std::string_view kUnpackPrefix = ".dashboard-new-";

std::mutex hookMu;
DashboardStepHook& stepHook() {
  static DashboardStepHook hook;
  return hook;
}

void step(std::string_view name, const std::string& unpackName) {
  DashboardStepHook hook;
  {
    std::lock_guard lock(hookMu);
    hook = stepHook();
  }
  if (hook) hook(name, unpackName);
}

// The dashboard directory as its parent and its own name.
struct Place {
  std::string parent;
  std::string name;
};

Result<Place> placeOf(const std::string& directory) {
  std::string dir = std::filesystem::path(directory).lexically_normal().string();
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  if (!dir.starts_with('/')) return Fail("dashboard directory {}: not an absolute path", directory);
  Place place{detail::DirName(dir), detail::BaseName(dir)};
  if (place.name.empty() || place.name == "." || place.name == "..") {
    return Fail("dashboard directory {}: not a directory name", directory);
  }
  return place;
}

bool regularAt(int dirFd, const char* name) {
  struct stat st{};
  return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// `name` in `dirFd` is still the directory open as `fd`.
bool stillNames(int dirFd, const std::string& name, int fd) {
  struct stat there{};
  struct stat held{};
  return ::fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         there.st_dev == held.st_dev && there.st_ino == held.st_ino;
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> namesIn(int dirFd) {
  std::vector<std::string> names;
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

Result<std::string> makeUnpackDir(int parentFd, const std::string& parentPath) {
  for (int tries = 0; tries < 5; ++tries) {
    auto suffix = RandomHex(6);
    if (!suffix) return Fail(suffix.error());
    std::string name = std::string(kUnpackPrefix) + *suffix;
    if (::mkdirat(parentFd, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return Fail(PathError("mkdir", parentPath + "/" + name, errno));
  }
  return Fail(PathError("mkdir", parentPath + "/" + std::string(kUnpackPrefix), EEXIST));
}

// The web root inside the unpacked directory: the directory itself when it
// holds index.html, else its only entry when that is a directory holding
// index.html. `holder` is the directory whose entry `name` the root is.
struct WebRoot {
  int holder = -1;
  std::string name;
  UniqueFd fd;
};

std::optional<WebRoot> findWebRoot(int parentFd, const std::string& unpackName, int unpackFd) {
  if (regularAt(unpackFd, "index.html")) {
    UniqueFd self(::fcntl(unpackFd, F_DUPFD_CLOEXEC, 0));
    if (!self.valid()) return std::nullopt;
    return WebRoot{parentFd, unpackName, std::move(self)};
  }
  const auto top = namesIn(unpackFd);
  if (top.size() != 1) return std::nullopt;
  UniqueFd only(::openat(unpackFd, top[0].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!only.valid() || !regularAt(only.get(), "index.html")) return std::nullopt;
  return WebRoot{unpackFd, top[0], std::move(only)};
}

// Removes the unpacking directory when the extraction ends, whichever way.
struct UnpackDir {
  int parentFd;
  std::string name;
  ~UnpackDir() { (void)RemoveTreeAt(parentFd, name); }
};

// Moves the dashboard aside as <name>.old, the web root in as <name>, and
// removes the old one; the old one comes back when the second rename fails.
Result<void> swapIn(int parentFd, const Place& place, const WebRoot& root) {
  const std::string shown = place.parent + "/" + place.name;
  const std::string old = place.name + ".old";
  if (auto removed = RemoveTreeAt(parentFd, old); !removed) return removed;
  struct stat st{};
  const bool hadDir = ::fstatat(parentFd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (hadDir && ::renameat(parentFd, place.name.c_str(), parentFd, old.c_str()) != 0) {
    return Fail(PathError("rename", shown, errno));
  }
  if (::renameat(root.holder, root.name.c_str(), parentFd, place.name.c_str()) != 0) {
    int err = errno;
    if (hadDir) ::renameat(parentFd, old.c_str(), parentFd, place.name.c_str());
    return Fail(PathError("rename", shown, err));
  }
  (void)RemoveTreeAt(parentFd, old);
  return {};
}

}  // namespace

void SetDashboardStepHook(DashboardStepHook hook) {
  std::lock_guard lock(hookMu);
  stepHook() = std::move(hook);
}

Result<void> ExtractDashboard(const std::string& archive, const std::string& directory) {
  auto place = placeOf(directory);
  if (!place) return Fail(place.error());
  auto parent = OpenOwnDir(place->parent, true);
  if (!parent) return Fail(parent.error());
  auto source = OpenOwnFile(archive);
  if (!source) return Fail(source.error());
  auto unpackName = makeUnpackDir(parent->get(), place->parent);
  if (!unpackName) return Fail(unpackName.error());
  UnpackDir cleanup{parent->get(), *unpackName};
  const std::string unpackShown = place->parent + "/" + *unpackName;
  UniqueFd unpack(::openat(parent->get(), unpackName->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!unpack.valid()) return Fail(PathError("open", unpackShown, errno));
  if (auto own = CheckOwnDir(unpack.get(), unpackShown); !own) return own;

  step("unpacking", *unpackName);
  if (auto ok = extractTgz(source->get(), unpack.get(), kDashboardMax); !ok) return ok;
  step("unpacked", *unpackName);

  auto root = findWebRoot(parent->get(), *unpackName, unpack.get());
  if (!root) return Fail("dashboard archive has no index.html");
  if (::fchmod(root->fd.get(), 0755) != 0) return Fail(PathError("chmod", unpackShown, errno));
  step("swapping", *unpackName);
  // Only what was unpacked is renamed into place, never whatever holds its
  // name now.
  if (!stillNames(root->holder, root->name, root->fd.get())) {
    return Fail("dashboard: {} changed while unpacking", unpackShown);
  }
  if (auto swapped = swapIn(parent->get(), *place, *root); !swapped) return swapped;
  logx::Infof("dashboard extracted into {}/{}", place->parent, place->name);
  return {};
}

void RemoveDashboardLeftovers(const std::string& directory) {
  if (directory.empty()) return;
  auto place = placeOf(directory);
  if (!place) return;
  auto parent = OpenOwnDir(place->parent);
  if (!parent) return;  // nothing of ours can be in a directory that is not ours
  for (const auto& name : namesIn(parent->get())) {
    // Only real directories of ours: a link or a file of that name stays.
    struct stat st{};
    if (name.starts_with(kUnpackPrefix) && ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      (void)RemoveTreeAt(parent->get(), name);
    }
  }
}

bool DashboardPresent(const std::string& directory) {
  if (directory.empty()) return false;
  auto dir = OpenOwnDir(directory);
  return dir && regularAt(dir->get(), "index.html");
}

Result<void> RemoveDashboard(const std::string& directory) {
  auto place = placeOf(directory);
  if (!place) return Fail(place.error());
  auto parent = OpenOwnDir(place->parent);
  if (!parent) return {};  // no directory of ours there, so no dashboard either
  return RemoveTreeAt(parent->get(), place->name);
}

}  // namespace quorlan::selfupdate
