// Harness for root-only firewall tests: a network namespace per test (always
// deleted, even when an assertion fails), a Runner that runs every command
// inside it and records what ran, an OpenWrt-like `inet fw4` table, wrapper
// tools placed first on the PATH, and a three-host lab (LAN client, router,
// upstream) for real traffic.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace quorlan::fwtest {

// Why root-only tests cannot run here, or "" when they can.
std::string RootSkipReason();

// The absolute path of a tool found on $PATH ("" when none).
std::string Which(const std::string& name);

// Runs a command in this network namespace (setup work of the tests).
Outcome RunHere(const std::vector<std::string>& argv, const std::string& input = "");

class NetNs {
 public:
  explicit NetNs(std::string_view tag = "ns");
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Runs a command inside the namespace.
  Outcome Run(const std::vector<std::string>& argv, const std::string& input = "") const;
  // Puts a directory of wrapper tools first on the PATH of Run and Must.
  void PrependPath(const std::string& dir);
  // Same, but returns the output and records a failure in `failures`.
  std::string Must(const std::vector<std::string>& argv, const std::string& input = "") const;
  // Failures of Must so far (empty when all went well).
  std::string failures() const;

  // Runs `fn` on a thread that entered the namespace; what it creates
  // (sockets, TUN devices) stays in the namespace.
  template <class F>
  auto Within(F&& fn) const -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        if (enter()) fn();
      });
      t.join();
    } else {
      R result{};
      std::thread t([&] {
        if (enter()) result = fn();
      });
      t.join();
      return result;
    }
  }

  // `nft list ruleset`, `ip rule show` and the TPROXY table's routes: what
  // Remove must leave as it found it.
  std::string Snapshot() const;

 private:
  bool enter() const;

  std::string name_;
  bool ok_ = false;
  std::string error_;
  std::string pathPrefix_;
  mutable std::mutex mu_;
  mutable std::string failures_;
};


// Runs every command inside a namespace through `ip netns exec`, records the
// commands as the firewall wrote them, and can put a directory of wrapper
// tools first on the PATH the commands see.
class NsRunner : public Runner {
 public:
  explicit NsRunner(std::string ns);
  Result<Outcome> Run(const ContextPtr& ctx, const Command& cmd) override;

  void PrependPath(const std::string& dir);
  std::vector<std::vector<std::string>> Commands() const;
  // The recorded commands as single lines.
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  std::string ns_;
  std::string ip_;
  mutable std::mutex mu_;
  std::string pathPrefix_;
  std::vector<std::vector<std::string>> commands_;
  SystemRunner inner_;
};

// Kernel features some rules need, probed once in a scratch namespace.
struct KernelFeatures {
  bool tproxy = false;
  bool fib = false;
  bool flowtable = false;
  bool tun = false;
  bool iptTproxy = false;  // iptables' TPROXY target
};
const KernelFeatures& Features();

// The OpenWrt-like table: `inet fw4` with `input`, `forward` (holding a flow
// offload rule), `dstnat`, `srcnat`, `mangle_prerouting` and `mangle_output`.
// Without kernel flow tables the offload rule is a stand-in that carries the
// FLOWOFFLOAD mark firewall tools look for.
Result<void> BuildFw4(const NetNs& ns);

// An OpenWrt-like WAN zone in `inet fw4` (BuildFw4 first): the chain
// `input_wan` reached from `input` for `wanDev`, and masquerading out of it.
Result<void> AddFw4WANZone(const NetNs& ns, const std::string& wanDev);

// A firewall built with iptables alone (no `inet fw4` table), as older
// firmware has it: a flow-offload stand-in in FORWARD (a rule carrying the
// FLOWOFFLOAD mark), the WAN zone chain `zone_wan_input` reached from INPUT
// for `wanDev` in iptables and ip6tables, and masquerading out of `wanDev`.
Result<void> BuildIptablesFirewall(const NetNs& ns, const std::string& wanDev = "wan0");

// `-S` of every table of iptables and ip6tables, `ip rule show` and the
// TPROXY and TUN tables' routes: what Remove must leave as it found it.
std::string IptSnapshot(const NetNs& ns);

// The iptables that Debian's `iptables` command is ("iptables v1.8.9
// (nf_tables)" or "... (legacy)"), or the one that `ns` runs.
std::string IptablesVersion(const NetNs* ns = nullptr);

// A private directory of executable scripts, removed at the end.
class ToolDir {
 public:
  ToolDir();
  ~ToolDir();
  ToolDir(const ToolDir&) = delete;
  ToolDir& operator=(const ToolDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `<dir>/<name>` with "#!/bin/sh" and `body`.
  void Add(const std::string& name, const std::string& body);

 private:
  std::string path_;
};

// Wrapper tools that make `iptables` and `ip6tables` the legacy (x_tables)
// ones: put first on the PATH of a namespace and of its runner, they run
// every rule of a test with the other iptables backend.
class LegacyIptables {
 public:
  LegacyIptables();
  bool ok() const;  // the legacy tools exist here
  const std::string& path() const;

 private:
  std::unique_ptr<ToolDir> dir_;
};

// Three hosts: a LAN client, the router and an upstream host with an
// address from a documentation range.
//   client  c0   192.168.50.2/24  (default via the router)
//   router  lan0 192.168.50.1/24, wan0 203.0.113.1/24, forwarding on
//   upstream u0  203.0.113.10/24  (default via the router)
struct Lab {
  static constexpr const char* kClient = "192.168.50.2";
  static constexpr const char* kRouterLAN = "192.168.50.1";
  static constexpr const char* kUpstream = "203.0.113.10";

  Lab();
  bool ok() const;
  std::string error() const;

  NetNs client{"cl"};
  NetNs router{"rt"};
  NetNs upstream{"up"};
};

// A socket made inside the namespace (-1 on failure). Closed by the caller.
int SocketIn(const NetNs& ns, int domain, int type);
// Opens /dev/net/tun in the namespace and creates the TUN device `name`
// (IFF_TUN, no packet information). -1 on failure.
int OpenTun(const NetNs& ns, const std::string& name);

// Closes a descriptor at scope end.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  operator int() const { return fd; }
};

// UDP echo servers on the given ports of `ip` (all addresses by default)
// inside a namespace (a stand-in for the core's listeners, or a WAN host's
// echo service), running until destroyed. An echo bound to all addresses
// answers from the address the route picks, not the one asked.
class UDPEcho {
 public:
  UDPEcho(const NetNs& ns, std::initializer_list<uint16_t> ports, const char* ip = "0.0.0.0");
  ~UDPEcho();
  UDPEcho(const UDPEcho&) = delete;
  UDPEcho& operator=(const UDPEcho&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits until `fd` is readable; false after `wait`.
bool WaitReadable(int fd, std::chrono::milliseconds wait);

// An IPv4 socket address, and its "ip:port" text.
sockaddr_in Addr4(const char* ip, uint16_t port);
std::string AddrText(const sockaddr_in& a);
// Binds `fd` (SO_REUSEADDR set) to ip:port.
bool BindTo(int fd, const char* ip, uint16_t port);

}  // namespace quorlan::fwtest
