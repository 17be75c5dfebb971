#include "common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logx/log.h"

namespace quorlan::apiclient::testing {

namespace {

class QuietLog : public ::testing::Environment {
 public:
  void SetUp() override {
    // Debug lines are part of what must stay free of secrets, so they are on.
    logx::SetDebug(true);
    logx::SetFile("");
    logx::SetStderr(false);
  }
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new QuietLog);

}  // namespace

domains::Config ConfigOf(std::vector<std::string> apiBases, std::vector<std::string> subscribeBases,
                         std::string subscribePath) {
  domains::Config c;
  c.APIBases = std::move(apiBases);
  c.SubscribeBases = std::move(subscribeBases);
  c.SubscribePath = std::move(subscribePath);
  return c;
}

Client QuickClient(domains::Config cfg, bool useDoH) {
  Client c(std::move(cfg), useDoH);
  c.Timers().perBase = std::chrono::seconds(1);
  c.Timers().recheckDelay = std::chrono::milliseconds(50);
  c.Timers().request = std::chrono::seconds(5);
  // Tests of the download timers set their own; these only bound a hung test.
  c.Timers().noResponse = std::chrono::seconds(5);
  c.Timers().stall = std::chrono::seconds(5);
  return c;
}

std::string ClosedBase() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened: the port refuses connections
  return fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
}

bool LogsFreeOf(const std::string& needle) {
  for (const auto& line : logx::Recent()) {
    if (line.find(needle) != std::string::npos) {
      ADD_FAILURE() << "log line holds \"" << needle << "\": " << line;
      return false;
    }
  }
  return true;
}

}  // namespace quorlan::apiclient::testing
