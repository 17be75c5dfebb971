// DNS hijack (nftables), the core DNS probe and its liveness bookkeeping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fw/dnslive.h"
#include "fw/fw.h"
#include "fw/listing.h"
#include "logx/log.h"

namespace quorlan::fw {

namespace {

// Copies the command head and appends the rule's whitespace-separated fields, so each token
// reaches nft as its own argument after the chain name.
std::vector<std::string> withRule(std::vector<std::string> head, const std::string& rule) {
  for (auto& f : Fields(rule)) head.push_back(std::move(f));
  return head;
}

}  // namespace

// ensureDNSNft relies on this order: indices 0 and 1 are the IPv4 rules it must install, and
// everything from index 2 on is the IPv6 part it may give up on.
std::vector<std::string> Manager::dnsRules(bool withV6) const {
  std::vector<std::string> rules = {
      fmt::format("ip saddr {} udp dport 53 counter redirect to :{}", kLANSet, dnsPort_),
      fmt::format("ip saddr {} tcp dport 53 counter redirect to :{}", kLANSet, dnsPort_),
  };
  if (withV6) {
    rules.push_back(fmt::format("ip6 saddr {} udp dport 53 counter redirect to :{}", kLAN6Set, dnsPort_));
    // This rule and the matching TCP rule redirect IPv6 DNS sent to any of the host's own
    // addresses, from any source.
    rules.push_back(fmt::format("meta nfproto ipv6 fib daddr type local udp dport 53 counter redirect to :{}", dnsPort_));
    rules.push_back(fmt::format("ip6 saddr {} tcp dport 53 counter redirect to :{}", kLAN6Set, dnsPort_));
    rules.push_back(fmt::format("meta nfproto ipv6 fib daddr type local tcp dport 53 counter redirect to :{}", dnsPort_));
  }
  return rules;
}

Result<void> Manager::ensureDNS() {
  // The nft path follows DNSRedirect alone. The comma expression removes the chain and then
  // reports success, so turning the hijack off never fails.
  if (backend_ == "nft") return flags_.DNSRedirect ? ensureDNSNft() : (removeDNSNft(), Result<void>{});
  if (backend_ == "iptables") {
    // On the gateway, the iptables rules are kept only while dnsLive_ says the core's listener
    // answers. Off the gateway, DNSRedirect alone decides.
    bool want = flags_.DNSRedirect && (!flags_.Gateway || dnsLive_);
    return want ? ensureDNSIpt() : (removeDNSIpt(), Result<void>{});
  }
  return {};
}

Result<void> Manager::ensureDNSNft() {
  const std::vector<std::string> list = {"nft", "list", "chain", "inet", "fw4", "quorlan_dns"};
  if (!exec_.output(list).ok()) {
    if (auto r = exec_.run({"nft", "add", "chain", "inet", "fw4", "quorlan_dns"}); !r) return r;
  }
  auto listing = exec_.output(list);
  const std::string target = ":" + dnsPort_;
  // The listing counts as intact when it names the redirect port and, while IPv6 is still wanted,
  // holds an ip6 saddr rule. The number of rules is not compared.
  bool intact = listing.ok() && listing.text.find(target) != std::string::npos &&
                (noDNS6_ || listing.text.find("ip6 saddr") != std::string::npos);
  if (!intact) {
    (void)exec_.run({"nft", "flush", "chain", "inet", "fw4", "quorlan_dns"});
    auto rules = dnsRules(true);
    const std::vector<std::string> add = {"nft", "add", "rule", "inet", "fw4", "quorlan_dns"};
    for (size_t i = 0; i < 2; ++i) {
      if (auto r = exec_.run(withRule(add, rules[i])); !r) return r;
    }
    // A refused IPv6 rule sets noDNS6_. The remaining IPv6 rules are then skipped, while those
    // already added stay. Later calls neither add them nor demand ip6 saddr in the listing.
    if (!noDNS6_) {
      for (size_t i = 2; i < rules.size(); ++i) {
        if (auto r = exec_.run(withRule(add, rules[i])); !r) {
          noDNS6_ = true;
          logx::Warnf("firewall: IPv6 DNS redirect unsupported here ({}); v6 DNS from LAN clients is not captured",
                      r.error().what());
          break;
        }
      }
    }
  }
  // The chain counts as hooked only when the dstnat listing holds exactly one jump to it.
  return ensureNftJump("dstnat", "quorlan_dns", true,
                       [](const std::string& l) { return countLines(l, "jump quorlan_dns") == 1; });
}

void Manager::removeDNSNft() {
  // Jumps go before the chain, since nft refuses to delete a chain that is still a jump target.
  deleteNftJumps("dstnat", "quorlan_dns");
  dropNftChain("quorlan_dns");
}

// ---- Core DNS probe and liveness ----

std::string DNSProbeQuery() {
  static const unsigned char q[] = {
      0xED, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header
      5, 'p', 'r', 'o', 'b', 'e', 7, 'q', 'u', 'o', 'r', 'l', 'a', 'n', 0,     // probe.quorlan.
      0x00, 0x01, 0x00, 0x01,                                                  // A, IN
  };
  return std::string(reinterpret_cast<const char*>(q), sizeof q);
}

bool CoreDNSAnswers(const std::string& host, uint16_t port, std::chrono::milliseconds wait) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  std::string query = DNSProbeQuery();
  // A connected UDP socket reports a port-unreachable reply as a recv error, so a closed port ends
  // the wait early.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    unsigned char buf[512];
    for (;;) {
      // The remaining time is recomputed on each pass, so interrupted polls and stray datagrams
      // never stretch the wait past the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0) break;  // e.g. connection refused: nobody listens
      // Twelve bytes is a DNS header. A shorter datagram or one with another identifier is
      // skipped, and the wait goes on.
      if (got >= 12 && buf[0] == 0xED && buf[1] == 0x01) {
        answered = true;
        break;
      }
    }
  }
  ::close(fd);
  return answered;
}

DNSLiveness::DNSLiveness(Manager& fw, Probe probe) : fw_(fw), probe_(std::move(probe)) {
  if (!probe_) probe_ = [] { return CoreDNSAnswers(); };
}

int DNSLiveness::Misses() {
  std::lock_guard lock(mu_);
  return misses_;
}

void DNSLiveness::Update(bool coreAlive) {
  std::lock_guard lock(mu_);
  if (!coreAlive) {
    misses_ = 0;
    fw_.SetDNSLive(false);
    return;
  }
  // The probe runs with mu_ held, so Misses() blocks for as long as the probe waits.
  if (probe_()) {
    misses_ = 0;
    fw_.SetDNSLive(true);
    return;
  }
  // misses_ keeps counting past three. Failures 1 and 2 leave the DNS live; the third and every
  // one after it mark it dead again.
  if (++misses_ >= 3) fw_.SetDNSLive(false);
}

std::jthread DNSLiveness::StartArm(const ContextPtr& ctx, Running running, std::chrono::milliseconds interval,
                                   int attempts) {
  // The DNS is marked dead before the thread starts, so rules stay down until the first answer.
  // The lambda captures this, so the object must outlive the returned thread.
  fw_.SetDNSLive(false);
  return std::jthread([this, ctx, running = std::move(running), interval, attempts] {
    for (int i = 0; i < attempts; ++i) {
      if (!SleepFor(ctx, interval)) return;
      if (running && !running()) return;
      if (!probe_()) continue;
      bool changed;
      {
        std::lock_guard lock(mu_);
        misses_ = 0;
        changed = fw_.SetDNSLive(true);
      }
      if (changed) {
        // Ensure runs after mu_ is released, and only when the flag flipped. If every attempt
        // fails, the thread ends with the DNS still dead.
        if (auto r = fw_.Ensure(); !r) logx::Debugf("firewall: ensure after DNS came up: {}", r.error().what());
      }
      return;
    }
  });
}

}  // namespace quorlan::fw
