// The main of the diagnostics tests. Run as root, the whole test process
// first moves into network and mount namespaces of its own: the core's
// fixed ports (DNS 1053, proxy 7890) and every probe stay inside, /tmp is a
// private tmpfs (gone with the process, also after a crash) that keeps the
// source and build trees, the resolver asks 127.0.0.1, and DNS to port 53 is
// redirected to the core's resolver as the router's hijack does. Each test
// runs in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manager/diagnose/private_net.h"

namespace quorlan::manager::diagtest {

namespace {

bool gPrivate = false;
bool gHijack = false;

bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// The source and build trees (the stand-in core, the fakes) stay reachable
// when a checkout lives under /tmp: each is opened before the tmpfs covers
// it and bound back from the open descriptor, which still leads to it.
bool privateTmpKeepingTrees() {
  std::vector<std::pair<int, std::string>> held;
  bool ok = true;
  for (const char* tree : {QUORLAN_SOURCE_DIR, QUORLAN_BUILD_DIR}) {
    if (!std::string_view(tree).starts_with("/tmp/")) continue;
    const int fd = ::open(tree, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      ok = false;
      continue;
    }
    held.emplace_back(fd, tree);
  }
  ok = ok && ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
  for (const auto& [fd, tree] : held) {
    std::error_code ec;
    std::filesystem::create_directories(tree, ec);
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    ok = ok && ::mount(source.c_str(), tree.c_str(), nullptr, MS_BIND, nullptr) == 0;
    ::close(fd);
  }
  return ok;
}

bool privateMounts() {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (!privateTmpKeepingTrees()) return false;
  const char* resolv = "/tmp/diag-resolv.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  return ::mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

void enter() {
  if (::geteuid() != 0) return;
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return;
  if (!loopbackUp() || !privateMounts()) {
    std::fprintf(stderr, "diagnose tests: the private network could not be set up\n");
    std::exit(1);
  }
  gPrivate = true;
  gHijack = std::system("nft add table ip diaghijack && "
                        "nft add chain ip diaghijack out '{ type nat hook output priority -100; }' && "
                        "nft add rule ip diaghijack out ip daddr 127.0.0.1 udp dport 53 redirect to :1053") == 0;
}

}  // namespace

bool InPrivateNetwork() { return gPrivate; }
bool DNSHijacked() { return gHijack; }

}  // namespace quorlan::manager::diagtest

int main(int argc, char** argv) {
  quorlan::manager::diagtest::enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
