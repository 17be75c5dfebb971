// Loopback fake of a DNS-over-HTTPS resolver with the JSON API: HTTPS with a
// certificate of the test CA (which must name the server name clients use),
// answers set per host name, every query recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/http_fake.h"

namespace quorlan::fakes {

class DohFake {
 public:
  struct Answer {
    int type;  // 1 A, 5 CNAME, 28 AAAA
    std::string data;
  };

  explicit DohFake(const TestCA& ca, int port = 0);

  int Port() const { return server_->Port(); }
  // Answers for `host`; hosts without answers get an empty NXDOMAIN reply.
  void Set(const std::string& host, std::vector<Answer> answers);
  // Every query gets `reply` instead (bad status, broken JSON, silence...).
  void Override(std::optional<Reply> reply);

  std::vector<HttpRequest> Requests() const { return server_->Requests(); }
  // The "name" parameters of the queries received, in order.
  std::vector<std::string> Names() const;

 private:
  Reply handle(const HttpRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Answer>> answers_;
  std::optional<Reply> override_;
  std::unique_ptr<HttpFake> server_;
};

}  // namespace quorlan::fakes
