// Small helpers of the core tests: temporary directories, ports, waiting,
// process listings.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standin.h"
#include "support/tempdir.h"

namespace quorlan::core::testing {

inline const char* StandinBin() { return standin::Bin(); }

using quorlan::testing::TempDir;

// Truncates any existing file. Open or write failures are not reported.
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened yields an empty string.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback TCP port that was free a moment ago.
inline int FreePort() {
  // Binding to port 0 lets the kernel choose the port, and getsockname reads it back. After close,
  // another process may take the port before it is used.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True only when a listener on the loopback port accepts the connection. The socket is closed
// either way.
inline bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The condition is checked again after each 10 ms sleep. False is returned only when it still
// fails after the deadline, so a condition that is already true returns true even with a zero
// limit.
template <class Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// state is the single state letter from /proc/<pid>/stat, where Z marks a zombie. args is the
// NUL-split command line, which is empty for kernel threads.
struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  char state;
  std::vector<std::string> args;
};

// Every process on the machine (threads excluded).
inline std::vector<ProcInfo> ListProcesses() {
  std::vector<ProcInfo> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Only all-digit entries are process ids. self and the other /proc files are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadText(entry.path().string() + "/stat");
    // rfind is used because the command name in parentheses may itself contain ')'. For "42 (sh) S
    // 1 ...", paren is 6, the state is at 8 ('S') and ppid is parsed from 10.
    size_t paren = stat.rfind(')');
    // A process that exited between listing and reading leaves stat empty or short, and it is
    // skipped.
    if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
    ProcInfo p{};
    p.pid = std::atoi(name.c_str());
    p.state = stat[paren + 2];
    p.ppid = std::atoi(stat.c_str() + paren + 4);
    std::string cmdline = ReadText(entry.path().string() + "/cmdline");
    std::string arg;
    for (char c : cmdline) {
      if (c == '\0') {
        p.args.push_back(arg);
        arg.clear();
      } else {
        arg += c;
      }
    }
    if (!arg.empty()) p.args.push_back(arg);
    out.push_back(std::move(p));
  }
  return out;
}

// Live (not zombie) processes with an argument containing `needle`.
inline std::vector<pid_t> LiveWithArg(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& p : ListProcesses()) {
    if (p.state == 'Z') continue;
    for (const auto& a : p.args) {
      if (a.find(needle) != std::string::npos) {
        out.push_back(p.pid);
        break;
      }
    }
  }
  return out;
}

// Zombie children of this process.
inline std::vector<pid_t> OurZombies() {
  std::vector<pid_t> out;
  for (const auto& p : ListProcesses()) {
    if (p.ppid == ::getpid() && p.state == 'Z') out.push_back(p.pid);
  }
  return out;
}

// Each entry of /proc/self/task is one thread of this process.
inline int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A stand-in configuration with a controller on `port`.
inline std::string StandinConfig(int port, const std::string& secret, const std::string& extra = "") {
  // The secret line is left out when secret is empty. extra is appended after the groups, so it
  // must be valid at top level.
  std::string text = "mode: rule\nexternal-controller: 127.0.0.1:" + std::to_string(port) + "\n";
  if (!secret.empty()) text += "secret: " + secret + "\n";
  text +=
      "proxies:\n"
      "  - {name: \"a b/c 香港\", type: ss, server: 127.0.0.1, port: 1}\n"
      "  - {name: slow, type: vmess, server: 127.0.0.1, port: 1, standin-delay: -1}\n"
      "  - {name: fast, type: trojan, server: 127.0.0.1, port: 1, standin-delay: 42}\n"
      "proxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [\"a b/c 香港\", slow, fast, DIRECT]}\n"
      "  - {name: Auto, type: url-test, proxies: [fast, slow]}\n";
  return text + extra;
}

}  // namespace quorlan::core::testing
