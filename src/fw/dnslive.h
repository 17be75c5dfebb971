// Liveness of the core's DNS listener, for the gateway's DNS hijack: no DNS
// is redirected while the core's listener does not answer, so LAN clients
// are never cut off from name service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"

namespace quorlan::fw {

class Manager;

// Sends one A query for "probe.quorlan." to host:port over UDP and waits up
// to `wait` for a reply. True when at least 12 bytes come back starting
// with the query's identifier, whatever the answer says.
bool CoreDNSAnswers(const std::string& host = "127.0.0.1", uint16_t port = 1053,
                    std::chrono::milliseconds wait = std::chrono::seconds(2));

// The query CoreDNSAnswers sends (31 bytes).
std::string DNSProbeQuery();

// The bookkeeping the agent keeps beside the firewall manager: consecutive
// failed probes, and the task that arms the DNS rules once the core answers.
class DNSLiveness {
 public:
  using Probe = std::function<bool()>;
  using Running = std::function<bool()>;

  DNSLiveness(Manager& fw, Probe probe);

  // One tick of the gateway's firewall loop. A live core that stops
  // answering keeps its rules for two silent probes; the third marks the
  // DNS dead. A core that is not alive marks it dead at once.
  void Update(bool coreAlive);

  // At connect: marks the DNS dead now, then probes once a second (up to
  // `attempts` times) while `running` holds; on the first answer it marks
  // the DNS live and, when that changed it, re-applies the firewall rules.
  // The returned thread ends early when `ctx` ends.
  std::jthread StartArm(const ContextPtr& ctx, Running running,
                        std::chrono::milliseconds interval = std::chrono::seconds(1), int attempts = 60);

  int Misses();

 private:
  Manager& fw_;
  Probe probe_;
  std::mutex mu_;  // guards misses_
  int misses_ = 0;
};

}  // namespace quorlan::fw
