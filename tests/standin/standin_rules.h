// The few routing rules the stand-in core follows: every connection goes
// DIRECT unless, in "rule" mode, the first rule that matches it has the
// target REJECT (or REJECT-DROP). Understood rule types: MATCH, DOMAIN,
// DOMAIN-SUFFIX, IP-CIDR, IP-CIDR6, DST-PORT and the logic rules AND, OR
// and NOT over them; any other rule never matches. Names are never
// resolved for a rule: a name matches no address rule. A target is matched
// as the client wrote it: a name keeps its case ("LOCALHOST" is not the
// DOMAIN "localhost") and an IPv4-mapped IPv6 address is an IPv6 address
// (it is not in IP-CIDR 127.0.0.0/8).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace standin {

class Rules {
 public:
  explicit Rules(const std::vector<std::string>& lines = {});
  ~Rules();
  Rules(Rules&&) noexcept;
  Rules& operator=(Rules&&) noexcept;

  // The first rule line that matches host:port, or "" when none does.
  std::string FirstMatch(const std::string& host, int port) const;
  // Whether that rule refuses the connection.
  bool Rejects(const std::string& host, int port) const;

  struct Rule;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<const Rule>>> rules_;  // line, parsed
};

// The routing mode ("rule", "global", "direct"): rules apply in "rule" only.
void SetMode(const std::string& mode);
bool RuleMode();

}  // namespace standin
