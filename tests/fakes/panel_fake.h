// Loopback fake of the service's account panel and subscription host:
// sign-in, get-subscription and the plan download with its
// "subscription-userinfo" header. Replies can be queued per route to produce
// every failure shape (panel messages, HTML pages, refusals, stalls, silence,
// oversized plans); without a queued reply each route behaves like the real
// service for the configured account.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/http_fake.h"

namespace quorlan::fakes {

class PanelFake {
 public:
  enum class Route { Login, GetSubscribe, Plan, Other };

  struct Options {
    const TestCA* tls = nullptr;  // HTTPS with this CA's certificate when set
    int port = 0;
    std::string email = "user@example.com";
    std::string password = "correct horse";
    std::string sessionToken = "sess-0a1b2c3d";  // returned as auth_data, expected as Authorization
    std::string subToken = "subtok0123";
    std::string subscribePath = "subscribes";
    std::string plan = "";  // default: a small valid plan
    std::string userInfo = "upload=100; download=200; total=1073741824; expire=1767225600";
  };

  explicit PanelFake(Options options);
  PanelFake() : PanelFake(Options{}) {}

  std::string Base() const { return server_->Base(); }
  int Port() const { return server_->Port(); }
  const Options& Opts() const { return opts_; }

  // The next request on `route` gets `reply` (queued replies are used in order).
  void Push(Route route, Reply reply);
  // Every request on `route` gets `reply` until Clear().
  void Always(Route route, Reply reply);
  void Clear();
  void SetPlan(std::string plan);

  std::vector<HttpRequest> Requests(Route route) const;
  std::vector<HttpRequest> AllRequests() const { return server_->Requests(); }
  size_t Count(Route route) const { return Requests(route).size(); }
  Route RouteOf(const HttpRequest& req) const;

  // A well-formed plan with a top-level "proxies" key of exactly `size` bytes.
  static std::string PlanOfSize(size_t size);
  static std::string DefaultPlan();

 private:
  Reply handle(const HttpRequest& req);
  Reply defaultReply(Route route, const HttpRequest& req);

  Options opts_;
  mutable std::mutex mu_;
  std::map<Route, std::deque<Reply>> queued_;
  std::map<Route, Reply> always_;
  std::unique_ptr<HttpFake> server_;
};

}  // namespace quorlan::fakes
