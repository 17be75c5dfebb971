/*
 * Serves DNS-over-HTTPS JSON answers through an HttpFake whose handler is this object's handle, so
 * the server records each query before it is answered. Set and Override change the host table and
 * the override under mu_, which handle also takes, so they can be called while queries arrive.
 * Names reads the recorded requests back from the server.
 */
#include "fakes/doh_fake.h"

#include <nlohmann/json.hpp>

namespace quorlan::fakes {

DohFake::DohFake(const TestCA& ca, int port) {
  server_ = std::make_unique<HttpFake>([this](const HttpRequest& req) { return handle(req); }, &ca, port);
}

void DohFake::Set(const std::string& host, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  answers_[host] = std::move(answers);
}

void DohFake::Override(std::optional<Reply> reply) {
  std::lock_guard lock(mu_);
  override_ = std::move(reply);
}

std::vector<std::string> DohFake::Names() const {
  std::vector<std::string> out;
  for (const auto& r : server_->Requests()) out.push_back(r.Param("name"));
  return out;
}

Reply DohFake::handle(const HttpRequest& req) {
  using nlohmann::json;
  std::lock_guard lock(mu_);
  // A set override wins over the host table for every query, but the request has already been
  // recorded by HttpFake.
  if (override_) return *override_;
  std::string name = req.Param("name");
  json reply = {{"Status", 0}, {"TC", false}, {"Question", json::array({{{"name", name + "."}, {"type", 1}}})}};
  auto it = answers_.find(name);
  // Status 3 is the NXDOMAIN reply, sent with no Answer key at all.
  if (it == answers_.end()) {
    reply["Status"] = 3;
  } else {
    json list = json::array();
    // Each answer repeats the queried name with a trailing dot and a fixed TTL of 300.
    for (const auto& a : it->second) list.push_back({{"name", name + "."}, {"type", a.type}, {"TTL", 300}, {"data", a.data}});
    reply["Answer"] = list;
  }
  return Reply::Make(200, reply.dump(), "application/dns-json");
}

}  // namespace quorlan::fakes
