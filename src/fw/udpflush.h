// The un-NATed UDP flush: while the capture plane is active the core carries
// the LAN's UDP flows, so connection tracking records them untranslated.
// Once the capture rules are gone those records would send later packets of
// the same flows out without masquerading, cutting the flows off until they
// go idle. The flush deletes exactly those records with the conntrack tool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fw/exec.h"

namespace quorlan::fw {

// One connection-tracking record: the request direction, then the reply.
struct ctTuple {
  std::string proto;
  std::string src, dst, sport, dport;
  std::string rsrc, rdst, rsport, rdport;
  bool assured = false;

  bool operator==(const ctTuple&) const = default;
  auto operator<=>(const ctTuple&) const = default;
};

// Reads one line of /proc/net/nf_conntrack or of `conntrack -L`; nothing
// when the line is not a record.
std::optional<ctTuple> parseConntrackLine(std::string_view line);

// The host's own IPv4 addresses (loopback counts as local anyway) and the
// directed broadcast addresses of its IPv4 networks, host byte order.
struct HostAddrs {
  std::set<uint32_t> local;
  std::set<uint32_t> broadcast;
};

// From the interfaces of the calling thread's network namespace.
HostAddrs ReadHostAddrs();

// The records a flush deletes: UDP, untranslated, IPv4, between two
// addresses that are neither the host's own, nor broadcast or multicast,
// nor in the fake-IP or reserved ranges; without duplicates; assured
// (established) flows first. Reads the listing line by line.
std::vector<ctTuple> unNATedUDPFlows(std::istream& listing, const HostAddrs& host);
std::vector<ctTuple> unNATedUDPFlows(std::string_view listing, const HostAddrs& host);

struct FlushOptions {
  Tools tools;                                         // how conntrack runs and is found
  std::string conntrackFile = "/proc/net/nf_conntrack";  // read first; empty: always `conntrack -L`
  std::function<HostAddrs()> hostAddrs;                // empty: ReadHostAddrs()
};

// The agent keeps one per process and calls Flush after removing the
// capture plane: 12 s from background tasks (disconnect, settings change),
// 2 s at shutdown. Concurrent requests merge: one that comes while a flush
// runs only marks one more flush as wanted, which the running caller then
// performs. Never two flushes at the same time.
class UDPFlusher {
 public:
  explicit UDPFlusher(FlushOptions opts = {});
  UDPFlusher(const UDPFlusher&) = delete;
  UDPFlusher& operator=(const UDPFlusher&) = delete;

  // One request with this time budget (FlushUnNATedUDP); returns when no
  // flush is wanted any more, or at once when another caller is flushing.
  void Flush(std::chrono::milliseconds budget);

  static constexpr int kMaxFlows = 48;           // deletes per flush
  static constexpr int kMaxFailuresInARow = 6;

 private:
  void flushOnce(std::chrono::milliseconds budget);

  FlushOptions opts_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> noToolNoted_{false};
};

}  // namespace quorlan::fw
