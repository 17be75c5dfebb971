// The request target sent to the core: the cleaned path escaped again and
// the query without the dashboard token.
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "httpapi/coreproxy/coreproxy.h"

namespace quorlan::httpapi {

namespace {

// Escapes what may not stand in a path segment as it is; '/' and the
// sub-delimiters a path may hold stay.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  std::string out;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// The query without any `token` parameter, its pairs decoded, sorted by name
// (the order of values under one name kept) and encoded again.
std::string queryWithoutToken(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string name = QueryUnescape(part.substr(0, eq));
    if (name == "token") continue;
    pairs.emplace_back(std::move(name), eq == std::string_view::npos ? "" : QueryUnescape(part.substr(eq + 1)));
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name) + "=" + QueryEscape(value);
  }
  return out;
}

}  // namespace

std::string upstreamTarget(const Request& req) {
  std::string target = escapePath(req.path.empty() ? "/" : req.path);
  if (std::string query = queryWithoutToken(req.query); !query.empty()) target += "?" + query;
  return target;
}

}  // namespace quorlan::httpapi
