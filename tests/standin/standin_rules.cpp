/*
 * Parses rule lines into Rule trees and matches a host and port against them in order; Rejects
 * looks at the target of the first matching line, and only while the process-wide mode flag is in
 * rule mode. Every line is split at its top-level commas. AND, OR and NOT rules hold their
 * parenthesised parts, parsed recursively, and IP-CIDR rules build their prefixes once at
 * construction. The mode flag is shared by every Rules object and changes only through SetMode.
 */
#include "standin_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "standin_net.h"

namespace standin {

// type is upper-cased when parsed and payload keeps its case. parts is filled only for AND, OR and
// NOT, and prefixes only for IP-CIDR and IP-CIDR6.
struct Rules::Rule {
  std::string type;  // upper case
  std::string payload;
  std::vector<std::shared_ptr<const Rule>> parts;  // logic rules
  Prefixes prefixes;                               // IP-CIDR, IP-CIDR6
};

namespace {

// Starts in rule mode until SetMode runs. It is atomic so that SetMode and RuleMode may be called
// from different threads.
std::atomic<bool> gRuleMode{true};

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits at the commas outside parentheses.
std::vector<std::string> splitTop(const std::string& text) {
  // An empty text still yields one empty field, so callers may read fields[0] without a check.
  // Example: "AND,((DOMAIN,a),(DST-PORT,80)),REJECT" gives "AND", "((DOMAIN,a),(DST-PORT,80))" and
  // "REJECT".
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (char c : text) {
    if (c == '(') depth++;
    if (c == ')') depth--;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  for (auto& s : out) {
    // Only spaces are trimmed from each field, not tabs.
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    s = a == std::string::npos ? "" : s.substr(a, b - a + 1);
  }
  return out;
}

// "type,payload[,params]" without a target (a logic rule's part).
std::shared_ptr<Rules::Rule> parsePart(const std::string& text);

// "((a),(b))" -> the parts "a" and "b".
std::vector<std::shared_ptr<const Rules::Rule>> parseParts(const std::string& payload) {
  std::vector<std::shared_ptr<const Rules::Rule>> parts;
  // A payload that is not wrapped in parentheses gives no parts, and the logic rule then never
  // matches. Items that are not parenthesised are skipped without notice.
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') return parts;
  for (const auto& item : splitTop(payload.substr(1, payload.size() - 2))) {
    if (item.size() < 2 || item.front() != '(' || item.back() != ')') continue;
    parts.push_back(parsePart(item.substr(1, item.size() - 2)));
  }
  return parts;
}

std::shared_ptr<Rules::Rule> parseFields(const std::vector<std::string>& fields) {
  auto r = std::make_shared<Rules::Rule>();
  r->type = upper(fields.empty() ? "" : fields[0]);
  r->payload = fields.size() > 1 ? fields[1] : "";
  if (r->type == "AND" || r->type == "OR" || r->type == "NOT") r->parts = parseParts(r->payload);
  // The prefix is parsed here once, not on every match.
  if (r->type == "IP-CIDR" || r->type == "IP-CIDR6") r->prefixes = Prefixes({r->payload});
  return r;
}

std::shared_ptr<Rules::Rule> parsePart(const std::string& text) { return parseFields(splitTop(text)); }

bool portMatches(const std::string& payload, int port) {
  // Items are separated by '/', and each is a port or a "lo-hi" range. For "80/443/8000-8100" and
  // port 8050, the item "8000-8100" gives lo 8000 and hi 8100, so it matches. Empty items, such as
  // one after a trailing '/', are skipped.
  size_t start = 0;
  while (start <= payload.size()) {
    size_t end = payload.find('/', start);
    if (end == std::string::npos) end = payload.size();
    std::string item = payload.substr(start, end - start);
    size_t dash = item.find('-');
    int lo = std::atoi(item.c_str()), hi = dash == std::string::npos ? lo : std::atoi(item.c_str() + dash + 1);
    if (!item.empty() && port >= lo && port <= hi) return true;
    start = end + 1;
  }
  return false;
}

bool addressOf(const std::string& host, sockaddr_storage& out) {
  // Only literal addresses are accepted and nothing is resolved, so a name fails here and no
  // address rule matches it.
  out = {};
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

// The host is taken as the client wrote it, as the core takes it: a name
// keeps its case and a mapped IPv6 address stays IPv6, so no rule of the
// stand-in refuses a connection the core would relay.
bool matches(const Rules::Rule& r, const std::string& host, int port) {
  if (r.type == "MATCH") return true;
  // Only the payload is lower-cased, so a host that is not already lower case never matches.
  if (r.type == "DOMAIN") return host == lower(r.payload);
  if (r.type == "DOMAIN-SUFFIX") {
    std::string suffix = lower(r.payload);
    // The "." prefix makes "example.com" match "a.example.com" but not "badexample.com".
    return host == suffix || (host.size() > suffix.size() && host.ends_with("." + suffix));
  }
  if (r.type == "DST-PORT") return portMatches(r.payload, port);
  if (r.type == "IP-CIDR" || r.type == "IP-CIDR6") {
    sockaddr_storage a;
    return addressOf(host, a) && r.prefixes.ContainsAsWritten(reinterpret_cast<const sockaddr*>(&a));
  }
  // A logic rule with no parts, and any type not handled above, matches nothing.
  if (r.parts.empty()) return false;
  auto one = [&](const auto& part) { return matches(*part, host, port); };
  if (r.type == "AND") return std::all_of(r.parts.begin(), r.parts.end(), one);
  if (r.type == "OR") return std::any_of(r.parts.begin(), r.parts.end(), one);
  // NOT looks only at its first part.
  if (r.type == "NOT") return !one(r.parts.front());
  return false;
}

// The target of a rule line: the field after the payload.
std::string targetOf(const std::string& line) {
  // "DOMAIN,a,REJECT" gives "REJECT", and a two-field "MATCH,REJECT" gives "REJECT". The "" from a
  // failed FirstMatch splits into one field and gives "".
  auto fields = splitTop(line);
  if (fields.size() > 2) return upper(fields[2]);
  return fields.size() == 2 && upper(fields[0]) == "MATCH" ? upper(fields[1]) : "";
}

}  // namespace

Rules::Rules(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto fields = splitTop(line);
    // A MATCH line has no payload, so an empty one is inserted and fields keep the type, payload,
    // target layout. The stored line is left as written, which is why targetOf handles the
    // two-field form on its own.
    if (upper(fields[0]) == "MATCH") fields.insert(fields.begin() + 1, "");
    rules_.emplace_back(line, parseFields(fields));
  }
}

Rules::~Rules() = default;
Rules::Rules(Rules&&) noexcept = default;
Rules& Rules::operator=(Rules&&) noexcept = default;

// Rules are tried in the order the lines were given, and the first match wins.
std::string Rules::FirstMatch(const std::string& host, int port) const {
  for (const auto& [line, rule] : rules_) {
    if (matches(*rule, host, port)) return line;
  }
  return "";
}

bool Rules::Rejects(const std::string& host, int port) const {
  // Outside rule mode nothing is rejected, whatever the rules say.
  if (!RuleMode()) return false;
  std::string target = targetOf(FirstMatch(host, port));
  return target == "REJECT" || target == "REJECT-DROP";
}

void SetMode(const std::string& mode) { gRuleMode = mode == "rule"; }
bool RuleMode() { return gRuleMode; }

}  // namespace standin
