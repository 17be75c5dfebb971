/*
 * Builds and drives the network namespaces the firewall tests run in. Commands go through runArgv,
 * which applies a 20 s limit, merges stderr into the output and turns a launch failure into exit
 * code 127. NetNs creates a uniquely named namespace and deletes it on destruction, running
 * commands inside through ip netns exec. NsRunner wraps a Command the same way and records each
 * request. Lab joins client, router and upstream namespaces with veth pairs. The fw4 and iptables
 * builders give a namespace a router-like firewall, Features probes kernel support once, and the
 * socket helpers open descriptors inside a namespace.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/platform.h"

namespace quorlan::fwtest {

namespace {

// Combined with the pid, this keeps namespace names distinct across NetNs objects and across
// concurrent test processes.
std::atomic<int> counter{0};

// Callers only check Success and out, since a runner error is folded into an Outcome. pathPrefix
// goes in front of the inherited PATH, so tools in that directory shadow the system ones.
Outcome runArgv(const std::vector<std::string>& argv, const std::string& input, const std::string& pathPrefix = "") {
  Command cmd;
  cmd.argv = argv;
  if (!pathPrefix.empty()) cmd.extraEnv.push_back("PATH=" + pathPrefix + ":" + platform::Env("PATH"));
  cmd.input = input;
  cmd.timeout = std::chrono::seconds(20);
  cmd.combineOutput = true;
  SystemRunner runner;
  auto r = runner.Run(Context::Background(), cmd);
  if (!r) {
    Outcome o;
    o.exitCode = 127;
    o.out = r.error().what();
    return o;
  }
  return *r;
}

}  // namespace

// Searches PATH, then fixed sbin and bin directories, and returns the first executable match or
// "". Example: with PATH "/opt/x", the candidates are /opt/x/ip, /usr/sbin/ip, /sbin/ip, and so
// on. An empty segment yields "/name".
std::string Which(const std::string& name) {
  std::string path = platform::Env("PATH");
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  // Using <= lets a segment after a trailing colon be tried; the last segment moves start past the
  // end and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = path.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

Outcome RunHere(const std::vector<std::string>& argv, const std::string& input) { return runArgv(argv, input); }

std::string RootSkipReason() {
  // The root and tool checks run on every call. The namespace probe runs once per process, and its
  // result is cached in the static below.
  if (::geteuid() != 0) return "needs root (network namespaces, nftables, policy routing)";
  for (const char* tool : {"ip", "nft"}) {
    if (Which(tool).empty()) return fmt::format("needs the {} tool", tool);
  }
  static const std::string reason = [] {
    NetNs probe("probe");
    return probe.ok() ? std::string() : "cannot create a network namespace: " + probe.error();
  }();
  return reason;
}

// ---- NetNs ----

NetNs::NetNs(std::string_view tag) {
  // Example name: "qfw1234_0probe" for pid 1234, the first counter value and tag "probe".
  name_ = fmt::format("qfw{}_{}{}", ::getpid(), counter.fetch_add(1), tag);
  Outcome o = runArgv({Which("ip"), "netns", "add", name_}, "");
  if (!o.Success()) {
    error_ = fmt::format("ip netns add {}: {}", name_, o.out);
    return;
  }
  ok_ = true;
  Run({"ip", "link", "set", "lo", "up"});
}

NetNs::~NetNs() {
  // Only a namespace this object created is deleted.
  if (ok_) runArgv({Which("ip"), "netns", "del", name_}, "");
}

// argv[0] is given as a bare name such as "nft" and is resolved through PATH, with pathPrefix_ in
// front, so PrependPath can substitute tools.
Outcome NetNs::Run(const std::vector<std::string>& argv, const std::string& input) const {
  std::vector<std::string> full = {Which("ip"), "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return runArgv(full, input, pathPrefix_);
}

// Later calls go in front: PrependPath("/a") then PrependPath("/b") gives "/b:/a".
void NetNs::PrependPath(const std::string& dir) { pathPrefix_ = pathPrefix_.empty() ? dir : dir + ":" + pathPrefix_; }

// Shims named iptables and ip6tables exec whichever -legacy binaries exist, so putting path()
// first in PATH makes legacy the default.
LegacyIptables::LegacyIptables() : dir_(std::make_unique<ToolDir>()) {
  for (const char* tool : {"iptables", "ip6tables"}) {
    std::string legacy = Which(std::string(tool) + "-legacy");
    if (!legacy.empty()) dir_->Add(tool, "exec " + legacy + " \"$@\"");
  }
}

// Both binaries are checked again, so a directory missing either shim reports not ok.
bool LegacyIptables::ok() const {
  return !Which("iptables-legacy").empty() && !Which("ip6tables-legacy").empty();
}

const std::string& LegacyIptables::path() const { return dir_->path(); }

// Unlike Run, a failure is appended to failures_ under mu_ and the output is still returned;
// Lab::error reports the collected text.
std::string NetNs::Must(const std::vector<std::string>& argv, const std::string& input) const {
  Outcome o = Run(argv, input);
  if (!o.Success()) {
    std::lock_guard lock(mu_);
    failures_ += fmt::format("[{}] {}: {} {}\n", name_, fmt::join(argv, " "), o.StatusText(), o.out);
  }
  return o.out;
}

std::string NetNs::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

bool NetNs::enter() const {
  // ip netns add keeps the namespace reachable under /run/netns. setns switches only the calling
  // thread, and the descriptor can be closed right after.
  int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

std::string NetNs::Snapshot() const {
  // A routing table once used stays known to the kernel when emptied; an
  // empty table and one that never existed read the same here.
  auto routes = [&](const char* table) {
    Outcome o = Run({"ip", "route", "show", "table", table});
    return o.Success() ? o.out : std::string();
  };
  // The ruleset, rules and both route tables are joined with separator lines, so whole snapshots
  // compare directly.
  return Run({"nft", "list", "ruleset"}).out + "\n--- ip rule\n" + Run({"ip", "rule", "show"}).out +
         "\n--- table 494\n" + routes("494") + "\n--- table 493\n" + routes("493");
}

// ---- NsRunner ----

NsRunner::NsRunner(std::string ns) : ns_(std::move(ns)), ip_(Which("ip")) {}

// The caller's Command is copied and wrapped. commands_ keeps the unwrapped argv so tests can
// assert on exactly what was requested.
Result<Outcome> NsRunner::Run(const ContextPtr& ctx, const Command& cmd) {
  Command inside = cmd;
  inside.argv = {ip_, "netns", "exec", ns_};
  inside.argv.insert(inside.argv.end(), cmd.argv.begin(), cmd.argv.end());
  {
    std::lock_guard lock(mu_);
    commands_.push_back(cmd.argv);
    // pathPrefix_ is read under the lock because PrependPath may change it at the same time.
    if (!pathPrefix_.empty()) inside.extraEnv.push_back("PATH=" + pathPrefix_ + ":" + platform::Env("PATH"));
  }
  // The command runs after the lock is released, so a slow command does not block Commands or
  // Clear.
  return inner_.Run(ctx, inside);
}

void NsRunner::PrependPath(const std::string& dir) {
  std::lock_guard lock(mu_);
  pathPrefix_ = pathPrefix_.empty() ? dir : dir + ":" + pathPrefix_;
}

// A copy is taken under the lock, so callers can iterate while commands keep running.
std::vector<std::vector<std::string>> NsRunner::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<std::string> NsRunner::Lines() const {
  std::vector<std::string> out;
  for (const auto& c : Commands()) out.push_back(fmt::format("{}", fmt::join(c, " ")));
  return out;
}

void NsRunner::Clear() {
  std::lock_guard lock(mu_);
  commands_.clear();
}

// ---- Kernel features ----

const KernelFeatures& Features() {
  // Runs once per process. Each feature is tried by adding it in a throwaway namespace, and a
  // field is true only if the kernel accepted it. Without root or a namespace, f is returned
  // default-constructed.
  static const KernelFeatures features = [] {
    KernelFeatures f;
    if (::geteuid() != 0) return f;
    NetNs ns("feat");
    if (!ns.ok()) return f;
    // Table and chain results are not checked. If they fail, the rule probes below fail too and
    // report the feature absent.
    ns.Run({"nft", "add", "table", "inet", "probe"});
    ns.Run({"nft", "add", "chain", "inet", "probe", "c",
            "{ type filter hook prerouting priority mangle ; policy accept ; }"});
    f.tproxy = ns.Run({"nft", "add", "rule", "inet", "probe", "c", "meta", "l4proto", "udp", "tproxy", "ip", "to",
                       ":7895", "accept"})
                   .Success();
    f.fib = ns.Run({"nft", "add", "rule", "inet", "probe", "c", "fib", "daddr", "type", "local", "return"}).Success();
    f.flowtable =
        ns.Run({"nft", "add", "flowtable", "inet", "probe", "ft", "{ hook ingress priority 0 ; devices = { lo } ; }"})
            .Success();
    // The same holds for the PROBE chain: if it is missing, the TPROXY append fails.
    ns.Run({"iptables", "-t", "mangle", "-N", "PROBE"});
    f.iptTproxy = ns.Run({"iptables", "-t", "mangle", "-A", "PROBE", "-p", "udp", "-j", "TPROXY", "--on-port", "7895",
                          "--tproxy-mark", "0x1ed/0xfff"})
                      .Success();
    // Opening the device from inside the namespace shows whether /dev/net/tun is usable there.
    f.tun = ns.Within([] {
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    });
    return f;
  }();
  return features;
}

// ---- fw4 ----

Result<void> BuildFw4(const NetNs& ns) {
  const bool flow = Features().flowtable;
  std::string offload = flow ? "meta l4proto { tcp, udp } flow add @ft comment \"!fw4: Offload flows\""
                             : "meta l4proto { tcp, udp } comment \"!fw4: FLOWOFFLOAD stand-in\"";
  // Doubled braces are literal for fmt. The first placeholder is the flowtable declaration or
  // nothing; the second is the offload rule.
  std::string text = fmt::format(R"(table inet fw4 {{
{}
  chain input {{
    type filter hook input priority filter; policy accept;
    iifname "lo" accept comment "!fw4: Accept traffic from loopback"
  }}
  chain forward {{
    type filter hook forward priority filter; policy accept;
    {}
    ct state established,related accept comment "!fw4: Allow forwarded established and related flows"
  }}
  chain dstnat {{ type nat hook prerouting priority dstnat; policy accept; }}
  chain srcnat {{ type nat hook postrouting priority srcnat; policy accept; }}
  chain mangle_prerouting {{ type filter hook prerouting priority mangle; policy accept; }}
  chain mangle_output {{ type route hook output priority mangle; policy accept; }}
}}
)",
                                 flow ? "  flowtable ft { hook ingress priority filter; devices = { lo }; }" : "",
                                 offload);
  // nft -f - reads the whole text from stdin and applies it as one transaction.
  Outcome o = ns.Run({"nft", "-f", "-"}, text);
  if (!o.Success()) return Fail("building fw4 in {}: {}", ns.name(), o.out);
  return {};
}

Result<void> AddFw4WANZone(const NetNs& ns, const std::string& wanDev) {
  // {0} is the WAN device in both add rule lines. input_wan is declared in the table block before
  // the rule that jumps to it.
  std::string text = fmt::format(R"(table inet fw4 {{
  chain input_wan {{
    meta nfproto ipv4 udp dport 68 counter accept comment "!fw4: Allow-DHCP-Renew"
  }}
}}
add rule inet fw4 input iifname "{0}" jump input_wan comment "!fw4: Handle wan IPv4/IPv6 input traffic"
add rule inet fw4 srcnat oifname "{0}" meta nfproto ipv4 masquerade comment "!fw4: Handle wan IPv4 srcnat traffic"
)",
                                 wanDev);
  Outcome o = ns.Run({"nft", "-f", "-"}, text);
  if (!o.Success()) return Fail("adding the WAN zone in {}: {}", ns.name(), o.out);
  return {};
}

Result<void> BuildIptablesFirewall(const NetNs& ns, const std::string& wanDev) {
  // Steps run in order and stop at the first failure; the -S listings only read each table.
  std::vector<std::vector<std::string>> steps;
  for (const char* tool : {"iptables", "ip6tables"}) {
    // Every table exists from the start, as on a booted router.
    for (const char* table : {"filter", "nat", "mangle"}) steps.push_back({tool, "-t", table, "-S"});
    steps.push_back({tool, "-N", "zone_wan_input"});
    steps.push_back({tool, "-A", "INPUT", "-i", wanDev, "-j", "zone_wan_input"});
    steps.push_back({tool, "-A", "FORWARD", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-m", "comment",
                     "--comment", "!fw3: FLOWOFFLOAD stand-in", "-j", "ACCEPT"});
  }
  // Masquerading is added for IPv4 only.
  steps.push_back({"iptables", "-t", "nat", "-A", "POSTROUTING", "-o", wanDev, "-j", "MASQUERADE"});
  for (const auto& argv : steps) {
    Outcome o = ns.Run(argv);
    // The message names the failing command and its output.
    if (!o.Success()) return Fail("building the iptables firewall in {}: {}: {}", ns.name(), fmt::join(argv, " "), o.out);
  }
  return {};
}

// Same shape as NetNs::Snapshot, but with an -S dump for each tool and table.
std::string IptSnapshot(const NetNs& ns) {
  std::string out;
  for (const char* tool : {"iptables", "ip6tables"}) {
    for (const char* table : {"filter", "nat", "mangle"}) {
      out += fmt::format("--- {} {}\n{}", tool, table, ns.Run({tool, "-t", table, "-S"}).out);
    }
  }
  auto routes = [&](const char* table) {
    Outcome o = ns.Run({"ip", "route", "show", "table", table});
    return o.Success() ? o.out : std::string();
  };
  return out + "--- ip rule\n" + ns.Run({"ip", "rule", "show"}).out + "--- table 494\n" + routes("494") +
         "--- table 493\n" + routes("493");
}

std::string IptablesVersion(const NetNs* ns) {
  // Within a namespace, bare "iptables" follows that namespace's PATH prefix, e.g. legacy shims;
  // otherwise the host's binary is used.
  Outcome o = ns ? ns->Run({"iptables", "--version"}) : RunHere({Which("iptables"), "--version"});
  std::string v = o.out;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v;
}

// ---- ToolDir ----

ToolDir::ToolDir() {
  // mkdtemp fills in XXXXXX in place. On failure path_ stays empty, and the destructor removes
  // nothing.
  char tmpl[] = "/tmp/quorlan-fwtools-XXXXXX";
  if (char* p = ::mkdtemp(tmpl)) path_ = p;
}

ToolDir::~ToolDir() {
  if (!path_.empty()) {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
  }
}

void ToolDir::Add(const std::string& name, const std::string& body) {
  std::string file = path_ + "/" + name;
  {
    // The inner block closes the file before chmod, so the script is complete when made
    // executable.
    std::ofstream out(file);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(file.c_str(), 0755);
}

// ---- Lab ----

Lab::Lab() {
  // If any namespace failed, wiring is skipped; ok() then reports the namespace errors.
  if (!client.ok() || !router.ok() || !upstream.ok()) return;
  // Each veth pair has one end left in the router and the peer moved into the other namespace:
  // lan0 to c0 in client, wan0 to u0 in upstream.
  router.Must({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "c0", "netns", client.name()});
  router.Must({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "u0", "netns", upstream.name()});
  router.Must({"ip", "addr", "add", "192.168.50.1/24", "dev", "lan0"});
  router.Must({"ip", "addr", "add", "203.0.113.1/24", "dev", "wan0"});
  router.Must({"ip", "link", "set", "lan0", "up"});
  router.Must({"ip", "link", "set", "wan0", "up"});
  // Forwarding lets the router pass traffic between the client and upstream subnets.
  router.Must({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  client.Must({"ip", "addr", "add", "192.168.50.2/24", "dev", "c0"});
  client.Must({"ip", "link", "set", "c0", "up"});
  client.Must({"ip", "route", "add", "default", "via", "192.168.50.1"});
  upstream.Must({"ip", "addr", "add", "203.0.113.10/24", "dev", "u0"});
  upstream.Must({"ip", "link", "set", "u0", "up"});
  upstream.Must({"ip", "route", "add", "default", "via", "203.0.113.1"});
}

// error() includes Must failures, so any failed wiring step marks the lab not ok.
bool Lab::ok() const { return client.ok() && router.ok() && upstream.ok() && error().empty(); }

std::string Lab::error() const {
  std::string e = client.error() + router.error() + upstream.error();
  return e + client.failures() + router.failures() + upstream.failures();
}

int SocketIn(const NetNs& ns, int domain, int type) {
  // The +1 shifts socket's -1 to 0, which subtracting 1 turns back into -1. A success such as fd 5
  // goes to 6 and back to 5.
  int fd = ns.Within([&] { return ::socket(domain, type | SOCK_CLOEXEC, 0) + 1; });
  return fd - 1;  // Within returns 0 when the namespace could not be entered
}

int OpenTun(const NetNs& ns, const std::string& name) {
  // Uses the same +1 convention. snprintf truncates the name to IFNAMSIZ-1 characters and always
  // terminates it.
  int fd = ns.Within([&] {
    int f = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (f < 0) return 0;
    ifreq req{};
    // IFF_NO_PI makes reads and writes carry bare IP packets with no extra packet-info header.
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(req.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (::ioctl(f, TUNSETIFF, &req) < 0) {
      ::close(f);
      return 0;
    }
    return f + 1;
  });
  return fd - 1;
}

UDPEcho::UDPEcho(const NetNs& ns, std::initializer_list<uint16_t> ports, const char* ip) {
  for (uint16_t port : ports) {
    int fd = SocketIn(ns, AF_INET, SOCK_DGRAM);
    // ok_ is and-ed over every port. Each fd, even -1, is stored, so the destructor closes the
    // good ones.
    ok_ = ok_ && fd >= 0 && BindTo(fd, ip, port);
    fds_.push_back(fd);
  }
  // Polling with a 50 ms timeout lets the thread notice stop_ quickly. Each datagram goes back to
  // its sender from the socket it arrived on.
  thread_ = std::thread([this] {
    while (!stop_) {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      // poll ignores negative descriptors, so a failed port does not break the others.
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (auto& q : p) {
        if (!(q.revents & POLLIN)) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(q.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(q.fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  });
}

UDPEcho::~UDPEcho() {
  // stop_ is set before join; the thread exits after its current poll returns.
  stop_ = true;
  thread_.join();
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool WaitReadable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // True only with POLLIN set. A timeout, an error, or a hang-up without data gives false.
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && (p.revents & POLLIN);
}

sockaddr_in Addr4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

std::string AddrText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

bool BindTo(int fd, const char* ip, uint16_t port) {
  int one = 1;
  // SO_REUSEADDR lets a test rebind a port soon after an earlier one closed it.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Addr4(ip, port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace quorlan::fwtest
