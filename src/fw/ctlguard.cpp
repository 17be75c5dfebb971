// The control-port guard: packets the core sends with its routing mark to
// the loopback's API port or controller port are refused on the output path.
//
// The core's mixed port is open to the LAN in every plane, and a LAN client
// may ask it for 127.0.0.1:<api port> (or any other name of the loopback: a
// mapped IPv6 form, a name in capitals, a name that resolves there). The
// relayed connection would then reach the API from the loopback, where the
// router door trusts callers by their address while a LuCI bridge predates
// the local key, or reach the core's controller. The configuration's own
// rules match names as given and cannot cover every form, so the refusal is
// made where the packets are: every connection the core makes carries its
// mark, and no other process on the router does.
//
// A connection to a mapped address (::ffff:127.0.0.1) leaves the kernel as
// IPv4 to 127.0.0.1 and meets the IPv4 rule; 0.0.0.0 and :: are sent to the
// loopback address itself.
#include <algorithm>

#include <fmt/format.h>

#include "fw/fw.h"
#include "fw/ipt.h"
#include "fw/listing.h"
#include "logx/log.h"

namespace quorlan::fw {

namespace {

constexpr const char* kGuardChain = "quorlan_guard";
constexpr const char* kIptGuardChain = "QUORLAN_GUARD";

// The loopback destinations per family, as nft lists them.
constexpr std::string_view kNftLoopback[] = {"ip daddr 127.0.0.0/8", "ip6 daddr ::1"};

const std::vector<std::string>& guardBaseClause() {
  static const std::vector<std::string> clause = {"{",      "type", "filter", "hook", "output", "priority",
                                                  "0",      ";",    "policy", "accept", ";",    "}"};
  return clause;
}

}  // namespace

std::vector<int> Manager::guardedPorts() const {
  std::vector<int> ports;
  for (int port : {flags_.APIPort, flags_.ControllerPort}) {
    if (port < 1 || port > 65535) continue;
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

std::vector<std::string> Manager::controlGuardRules() const {
  std::vector<std::string> rules;
  for (auto dst : kNftLoopback) {
    for (int port : guardedPorts()) {
      rules.push_back(
          fmt::format("meta mark & 0xfff == {} {} tcp dport {} counter reject with tcp reset", kCoreMark, dst, port));
    }
  }
  return rules;
}

std::vector<std::string> Manager::iptControlGuardRules(bool v6) const {
  std::vector<std::string> rules;
  for (int port : guardedPorts()) {
    rules.push_back(fmt::format("-d {} -p tcp --dport {} -m mark --mark {}/0xfff -j REJECT --reject-with tcp-reset",
                                v6 ? "::1/128" : "127.0.0.0/8", port, kCoreMark));
  }
  return rules;
}

void Manager::ensureControlGuardLocked() {
  Result<void> done;
  if (guardedPorts().empty()) {
    removeControlGuardLocked();
  } else if (backend_ == "nft") {
    done = ensureControlGuardNft();
  } else if (backend_ == "iptables") {
    done = ensureControlGuardIpt();
  }
  std::string note = done ? "" : "firewall: guard of the control ports against the core failed: " + done.error().what();
  if (note == controlGuardNote_) return;
  controlGuardNote_ = note;
  if (!note.empty()) logx::Warnf("{}", note);
}

Result<void> Manager::ensureControlGuardNft() {
  const size_t want = controlGuardRules().size();
  auto intact = [&](const std::string& listing) {
    if (countContaining(listing, {"reject"}) != static_cast<int>(want)) return false;
    for (auto dst : kNftLoopback) {
      for (int port : guardedPorts()) {
        int n = 0;
        for (auto line : Lines(listing)) {
          n += hasTokens(line, dst) && hasTokens(line, fmt::format("tcp dport {}", port)) &&
               line.find("mark") != std::string_view::npos && line.find("reject") != std::string_view::npos;
        }
        if (n != 1) return false;
      }
    }
    return true;
  };
  return ensureNftChain(kGuardChain, controlGuardRules(), intact, guardBaseClause());
}

Result<void> Manager::ensureControlGuardIpt() {
  for (const char* tool : {"iptables", "ip6tables"}) {
    const bool v6 = std::string_view(tool) == "ip6tables";
    if (v6 && !exec_.onPath(tool)) continue;
    (void)exec_.run({tool, "-N", kIptGuardChain});  // it may exist
    if (auto r = syncIptChain(exec_, tool, "filter", kIptGuardChain, iptControlGuardRules(v6)); !r) return r;
    // First in OUTPUT: the firewall's own rules accept everything sent to lo.
    auto first = [](std::string_view listing) { return firstIptAppendIs(listing, "-j QUORLAN_GUARD"); };
    if (auto r = ensureIptJump(exec_, tool, "filter", "OUTPUT", kIptGuardChain, true, first); !r) return r;
  }
  return {};
}

void Manager::removeControlGuardLocked() {
  if (backend_ == "nft") {
    dropNftChain(kGuardChain);
  } else if (backend_ == "iptables") {
    for (const char* tool : {"iptables", "ip6tables"}) {
      if (std::string_view(tool) == "ip6tables" && !exec_.onPath(tool)) continue;
      dropIptChain(exec_, tool, "filter", "OUTPUT", kIptGuardChain);
    }
  }
  controlGuardNote_.clear();
}

}  // namespace quorlan::fw
