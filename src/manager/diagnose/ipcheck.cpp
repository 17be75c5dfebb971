// The exit-address check: the domestic route asked directly, the world
// through the core when it runs, both sets side by side.
#include <thread>

#include <fmt/format.h>

#include "manager/manager.h"

namespace quorlan::manager {

IPCheckResult Manager::IPCheck(const ContextPtr& ctx) {
  const std::string proxy = sup_->Alive() ? fmt::format("127.0.0.1:{}", proxyPort()) : std::string();
  diag::WarmupRetry retry;
  retry.warming = [this] { return coreWarmingUp(); };
  auto probeSet = [&](std::vector<diag::ProbeService> services, const std::string& via) {
    return diag::probeWithWarmupRetry(ctx, [&] { return diag::runIPProbes(ctx, services, via); }, retry);
  };
  IPCheckResult out;
  {
    std::jthread china([&] { out.china = probeSet(diag::chinaServices(), ""); });
    std::jthread world([&] { out.world = probeSet(diag::worldServices(), proxy); });
  }
  return out;
}

}  // namespace quorlan::manager
