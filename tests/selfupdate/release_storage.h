// A release storage on loopback: an HTTPS server with a throw-away CA that
// the process trusts through the endpoints record, serving whatever files
// a test puts under the release base; each file may misbehave.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "endpoints/endpoints.h"
#include "fakes/http_fake.h"
#include "fakes/test_ca.h"

namespace quorlan::testing {

class ReleaseStorage {
 public:
  static constexpr const char* kPrefix = "/openwrt/latest";

  ReleaseStorage() : server_([this](const fakes::HttpRequest& req) { return answer(req); }, &ca_) {
    endpoints::Endpoints e = endpoints::BuiltIn();
    e.releaseBase = Base();
    e.caFile = ca_.CAFile();
    endpoints::Set(e);
  }
  ~ReleaseStorage() { endpoints::Reset(); }
  ReleaseStorage(const ReleaseStorage&) = delete;
  ReleaseStorage& operator=(const ReleaseStorage&) = delete;

  std::string Base() const { return server_.Base() + kPrefix; }
  const fakes::TestCA& CA() const { return ca_; }

  // Serves `body` at <base>/<name> (200, or as `reply` says).
  void Put(const std::string& name, std::string body, const std::string& type = "application/octet-stream") {
    Set(name, fakes::Reply::Make(200, std::move(body), type));
  }
  void Set(const std::string& name, fakes::Reply reply) {
    std::lock_guard lock(mu_);
    files_[std::string(kPrefix) + "/" + name] = std::move(reply);
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    files_.erase(std::string(kPrefix) + "/" + name);
  }
  // Paths requested, in order.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.path);
    return out;
  }
  fakes::HttpFake& Server() { return server_; }

 private:
  fakes::Reply answer(const fakes::HttpRequest& req) {
    std::lock_guard lock(mu_);
    auto it = files_.find(req.path);
    if (it == files_.end()) return fakes::Reply::Html(404, "<html>not found</html>");
    return it->second;
  }

  fakes::TestCA ca_;
  mutable std::mutex mu_;
  std::map<std::string, fakes::Reply> files_;
  fakes::HttpFake server_;
};

}  // namespace quorlan::testing
