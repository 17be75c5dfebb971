/*
 * Finds UDP flows in the connection-tracking table whose reply is the exact mirror of the request,
 * meaning no address translation, and deletes them with conntrack within a time budget. The table
 * is read from opts_.conntrackFile when that opens, and otherwise from `conntrack -L -p udp`. Each
 * line is parsed into a ctTuple, filtered, deduplicated and ordered with assured flows first.
 * Flush uses the running_ and pending_ atomics so that only one flush runs at a time, and a
 * request that arrives during a run causes one more pass. Deletion stops at kMaxFlows, when the
 * budget is spent, or after kMaxFailuresInARow failures in a row.
 */
#include "fw/udpflush.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"
#include "fw/listing.h"
#include "logx/log.h"

namespace quorlan::fw {

namespace {

// `conntrack -L` on a full table of a large router stays well below this.
constexpr size_t kListingLimit = 32 << 20;

// Returns the address in host byte order so that range checks can use plain constants. An empty
// string or a non-IPv4 text gives nullopt.
std::optional<uint32_t> parseIPv4(const std::string& text) {
  in_addr a{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool inNet(uint32_t addr, uint32_t net, int bits) {
  // A prefix of 0 is special-cased because shifting a 32-bit value by 32 is undefined. For
  // example, bits 15 gives the mask 0xFFFE0000.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == (net & mask);
}

// The fake-IP range and the multicast and reserved ranges.
bool excluded(uint32_t addr) {
  return inNet(addr, 0xC6120000u, 15) || inNet(addr, 0xE0000000u, 4) || inNet(addr, 0xF0000000u, 4);
}

bool localAddr(uint32_t addr, const HostAddrs& host) {
  // Covers the loopback /8 and every IPv4 address of this host.
  return inNet(addr, 0x7F000000u, 8) || host.local.contains(addr);
}

std::string firstLine(std::string_view text) {
  // The text is trimmed before it is cut, so leading blank lines are skipped and the first line
  // with content is returned.
  text = Trim(text);
  return std::string(Trim(text.substr(0, text.find('\n'))));
}

}  // namespace

std::optional<ctTuple> parseConntrackLine(std::string_view line) {
  ctTuple t;
  for (const auto& word : Fields(line)) {
    auto eq = word.find('=');
    if (eq == std::string::npos) {
      if (t.proto.empty() && t.src.empty() &&
          (word == "udp" || word == "tcp" || word == "icmp" || word == "icmpv6")) {
        t.proto = word;
      } else if (word == "[ASSURED]") {
        t.assured = true;
      }
      continue;
    }
    std::string_view key(word.data(), eq);
    std::string value = word.substr(eq + 1);
    // Once the request's source and ports are known, the keys name the reply.
    bool reply = !t.src.empty() && !t.sport.empty() && !t.dport.empty();
    if (key == "src") {
      (reply ? t.rsrc : t.src) = value;
    } else if (key == "dst") {
      (reply ? t.rdst : t.dst) = value;
    } else if (key == "sport") {
      (reply ? t.rsport : t.sport) = value;
    } else if (key == "dport") {
      (reply ? t.rdport : t.dport) = value;
    }
  }
  // Lines that do not hold both directions yield nothing, which skips summary lines.
  if (t.src.empty() || t.rsrc.empty() || t.rdst.empty()) return std::nullopt;  // not a conntrack entry
  return t;
}

HostAddrs ReadHostAddrs() {
  HostAddrs host;
  ifaddrs* list = nullptr;
  // Only IPv4 addresses are collected. If getifaddrs fails, both sets come back empty.
  if (::getifaddrs(&list) != 0) return host;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    host.local.insert(addr);
    if (!i->ifa_netmask) continue;
    uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    // For a contiguous mask, ~mask is 2^k-1 and adding 1 gives 2^k, so the AND is 0. For example,
    // with 0xFFFFFF00, 0xFF & 0x100 = 0.
    bool contiguous = (~mask & (~mask + 1)) == 0;  // ones, then zeros
    int bits = __builtin_popcount(mask);
    if (contiguous && bits <= 30) host.broadcast.insert(addr | ~mask);
  }
  ::freeifaddrs(list);
  return host;
}

namespace {

bool wanted(const ctTuple& t, const HostAddrs& host) {
  if (t.proto != "udp" || t.sport.empty() || t.dport.empty()) return false;
  // Untranslated: the reply is the request mirrored.
  if (t.rsrc != t.dst || t.rdst != t.src || t.rsport != t.dport || t.rdport != t.sport) return false;
  auto src = parseIPv4(t.src);
  auto dst = parseIPv4(t.dst);
  if (!src || !dst) return false;
  if (localAddr(*src, host) || localAddr(*dst, host)) return false;
  if (*src == 0 || *dst == 0xFFFFFFFFu || host.broadcast.contains(*dst) || excluded(*dst)) return false;
  return true;
}

}  // namespace

std::vector<ctTuple> unNATedUDPFlows(std::istream& listing, const HostAddrs& host) {
  std::vector<ctTuple> flows;
  std::set<ctTuple> seen;
  std::string line;
  while (std::getline(listing, line)) {
    auto t = parseConntrackLine(line);
    // The seen set drops repeated tuples while keeping the first occurrence in the listing's
    // order.
    if (!t || !wanted(*t, host) || !seen.insert(*t).second) continue;
    flows.push_back(std::move(*t));
  }
  // Assured flows move to the front, keeping their order, so that they are the ones handled first
  // when kMaxFlows or the budget cuts the loop short.
  std::stable_partition(flows.begin(), flows.end(), [](const ctTuple& t) { return t.assured; });
  return flows;
}

std::vector<ctTuple> unNATedUDPFlows(std::string_view listing, const HostAddrs& host) {
  std::istringstream in{std::string(listing)};
  return unNATedUDPFlows(in, host);
}

UDPFlusher::UDPFlusher(FlushOptions opts) : opts_(std::move(opts)) {}

void UDPFlusher::Flush(std::chrono::milliseconds budget) {
  // pending_ is set before the race, so a caller that loses it still has its request handled: the
  // running caller sees pending_ and loops once more. The losing caller returns without waiting.
  pending_.store(true);
  while (pending_.load()) {
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true)) return;  // the running caller flushes once more
    pending_.store(false);
    flushOnce(budget);
    running_.store(false);
  }
}

namespace {

// Runs conntrack until `ctx` ends; its standard output, or an error that
// reads "conntrack <first argument>: <first line of what it printed>".
// The streams stay apart: conntrack writes its summary line to standard
// error while its buffered listing is still being written, and combined the
// summary can land inside a record line of a long listing.
Result<std::string> conntrackCmd(const Tools& tools, const ContextPtr& ctx, const std::vector<std::string>& args) {
  if (Disabled.load()) return Fail("firewall management disabled");
  // The runner in tools is used when one is set, otherwise DefaultRunner.
  Runner& runner = tools.runner ? *tools.runner : DefaultRunner();
  Command cmd;
  cmd.argv = {"conntrack"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.outputLimit = kListingLimit;
  auto outcome = runner.Run(ctx, cmd);
  if (outcome && outcome->Success()) return std::move(outcome->out);
  // Standard error comes first because the failure text is written there. When it is empty, the
  // trim skips the added line break and the first line of standard output is used.
  std::string detail = outcome ? firstLine(outcome->err + "\n" + outcome->out) : std::string();
  if (detail.empty()) detail = outcome ? outcome->StatusText() : outcome.error().what();
  std::string text = fmt::format("conntrack {}: {}", args.empty() ? "" : args[0], detail);
  // A context error, such as the deadline passing, is added to the message.
  if (auto err = ctx->Err()) text += " (" + err->what() + ")";
  return Fail("{}", text);
}

}  // namespace

void UDPFlusher::flushOnce(std::chrono::milliseconds budget) {
  if (Disabled.load()) return;
  Exec exec(opts_.tools);
  if (!exec.onPath("conntrack")) {
    if (!noToolNoted_.exchange(true)) {
      logx::Infof(
          "firewall: no conntrack tool (package conntrack); LAN UDP flows the proxy carried may stay cut off until "
          "they go idle after it stops");
    }
    return;
  }
  // A single deadline covers both the listing and every delete.
  auto ctx = Context::WithTimeout(Context::Background(), budget);
  HostAddrs host = opts_.hostAddrs ? opts_.hostAddrs() : ReadHostAddrs();
  std::vector<ctTuple> flows;
  std::ifstream table;
  // The file is used only when it opens; otherwise the table is read from the conntrack command.
  if (!opts_.conntrackFile.empty()) table.open(opts_.conntrackFile);
  if (table.is_open()) {
    flows = unNATedUDPFlows(table, host);
  } else {
    auto listing = conntrackCmd(opts_.tools, ctx, {"-L", "-p", "udp"});
    if (!listing) {
      logx::Warnf("firewall: conntrack cleanup: {}", listing.error().what());
      return;
    }
    flows = unNATedUDPFlows(*listing, host);
  }

  const size_t total = flows.size();
  size_t cleared = 0, failed = 0, failedInARow = 0;
  std::string firstErr, stop;
  for (size_t i = 0; i < total; ++i) {
    if (i >= static_cast<size_t>(kMaxFlows)) {
      stop = fmt::format("stopped at {} of {} flows", kMaxFlows, total);
      break;
    }
    if (ctx->Err()) {
      stop = fmt::format("time budget used up after {} of {} flows", i, total);
      break;
    }
    const ctTuple& f = flows[i];
    auto r = conntrackCmd(opts_.tools, ctx,
                          {"-D", "-p", "udp", "-s", f.src, "-d", f.dst, "--sport", f.sport, "--dport", f.dport});
    if (r) {
      ++cleared;
      failedInARow = 0;
      continue;
    }
    const std::string& text = r.error().what();
    // Such flows count neither as cleared nor as failed.
    if (text.find("0 flow entries") != std::string::npos || text.find("such conntrack doesn't exist") != std::string::npos) {
      failedInARow = 0;  // already gone
      continue;
    }
    ++failed;
    if (firstErr.empty()) firstErr = text;
    // Only failures in a row stop the loop; any success or already-gone flow resets the run.
    if (++failedInARow >= static_cast<size_t>(kMaxFailuresInARow)) {
      stop = fmt::format("{} deletes in a row failed", kMaxFailuresInARow);
      break;
    }
  }

  std::string tail = stop.empty() ? "" : "; " + stop;
  // A warning is logged when any delete failed. Info is logged when something was cleared or the
  // loop stopped early. Nothing is logged otherwise.
  if (failed > 0) {
    logx::Warnf("firewall: conntrack cleanup: cleared {}, {} failed ({}){}", cleared, failed, firstErr, tail);
  } else if (cleared > 0 || !stop.empty()) {
    logx::Infof("firewall: cleared {} UDP conntrack entries left without NAT by the capture plane{}", cleared, tail);
  }
}

}  // namespace quorlan::fw
