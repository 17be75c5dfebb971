/*
 * Parses absolute http and https URLs and resolves redirect references against them. Both entry
 * points refuse control bytes and blanks first. ResolveReference hands absolute and
 * scheme-relative references back to ParseUrl, and otherwise edits a copy of the base target by
 * merging paths and removing dot segments. Hosts are stored without brackets, so brackets are
 * added or stripped wherever an authority is formed or checked.
 */
#include "httpclient/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace quorlan::httpclient {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes that may never reach a request line: controls, blanks, DEL, non-ASCII
// is allowed (sent as is, the way it was given).
bool badByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

bool parsePort(std::string_view s, uint16_t& port) {
  // At most five digits keeps v from overflowing. Leading zeros count toward the five, so "080"
  // gives 80 but "000080" is refused.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

bool validRegName(std::string_view h) {
  if (h.empty()) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // No ':' is accepted, which is how callers tell a name from an IPv6 literal or from a
    // host:port pair.
    return std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || u >= 0x80;
  });
}

// Removes "." and ".." segments from an absolute path.
std::string removeDots(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 1;  // path starts with '/'
  bool trailingSlash = false;
  // Looping while i <= size handles a final empty segment: "/a/" yields the segments "a" and "",
  // which rebuild as "/a/". Empty middle segments from "//" are kept as they are.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    trailingSlash = false;
    if (seg == ".") {
      trailingSlash = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else {
      out.push_back(seg);
    }
    i = slash + 1;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  // A path ending in "." or ".." keeps its trailing slash: "/a/b/.." leaves out as ["a"] and gives
  // "/a/". An empty result becomes "/".
  if (trailingSlash || result.empty()) result += '/';
  return result;
}

}  // namespace

namespace {
// The host as it stands in an authority: IPv6 literals in brackets.
std::string bracketed(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  return fmt::format("[{}]", host);
}
}  // namespace

std::string Url::HostHeader() const {
  // The default port is left out: https on 443 gives "host", https on 8443 gives "host:8443", and
  // ::1 on its default port gives "[::1]".
  if (port == DefaultPort()) return bracketed(host);
  return fmt::format("{}:{}", bracketed(host), port);
}

std::string Url::Origin() const { return fmt::format("{}://{}:{}", scheme, bracketed(host), port); }

bool IsIPLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool SplitHostPort(std::string_view text, std::string& host, uint16_t& port) {
  std::string_view h;
  std::string_view p;
  // A bracketed host must be followed directly by ":port". The port is mandatory in both forms,
  // since parsePort refuses an empty string.
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
    if (!IsIPLiteral(h)) return false;
  } else {
    // The last colon splits host from port, and a host still holding a colon is refused, so an
    // unbracketed "::1:80" fails.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string_view::npos || !validRegName(h)) return false;
  }
  if (!parsePort(p, port)) return false;
  host = std::string(h);
  return true;
}

Result<Url> ParseUrl(std::string_view text) {
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return Fail("URL malformed");
  Url u;
  u.scheme = lower(text.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") return Fail("Protocol \"{}\" not supported", u.scheme);
  if (std::any_of(text.begin(), text.end(), badByte)) return Fail("URL malformed");
  std::string_view rest = text.substr(colon + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view pathQuery = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return Fail("URL with user information is not supported");

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("URL malformed");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("URL malformed");
      port = after.substr(1);
    }
    if (host.find(':') == std::string_view::npos || !IsIPLiteral(host)) return Fail("URL malformed");
  } else {
    if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (!validRegName(host)) return Fail("URL malformed");
  }
  u.host = lower(host);
  u.port = u.DefaultPort();
  if (!port.empty() && !parsePort(port, u.port)) return Fail("URL malformed: bad port");
  if (pathQuery.empty() || pathQuery.front() == '?') u.target.push_back('/');
  u.target.append(pathQuery);
  return u;
}

Result<Url> ResolveReference(const Url& base, std::string_view ref) {
  if (std::any_of(ref.begin(), ref.end(), badByte)) return Fail("Location malformed");
  // An absolute reference has a scheme: letters, digits, "+-." before ':'.
  size_t colon = ref.find(':');
  size_t stop = ref.find_first_of("/?#");
  // Only the first character is checked to be a letter. The colon must come before any '/', '?' or
  // '#', so "/a:b" and "?x=a:b" stay relative.
  if (colon != std::string_view::npos && colon > 0 && (stop == std::string_view::npos || colon < stop) &&
      std::isalpha(static_cast<unsigned char>(ref.front()))) {
    std::string scheme = lower(ref.substr(0, colon));
    if (scheme != "http" && scheme != "https") return Fail("Redirect to unsupported protocol \"{}\"", scheme);
    return ParseUrl(ref);
  }
  // The base scheme is prefixed and the whole URL parsed again, so host and port come from ref.
  if (ref.starts_with("//")) return ParseUrl(base.scheme + ":" + std::string(ref));
  if (size_t hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);

  Url u = base;
  std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
  // An empty reference, or one holding only a fragment, returns the base as it is, query included.
  if (ref.empty()) return u;
  if (ref.front() == '?') {
    u.target = std::string(basePath) + std::string(ref);
    return u;
  }
  std::string_view refPath = ref.substr(0, ref.find('?'));
  std::string_view query = ref.substr(refPath.size());
  std::string merged;
  if (refPath.starts_with('/')) {
    merged = std::string(refPath);
  } else {
    // Merges with the base directory: base "/a/b/c?q" and ref "../d?x" give "/a/b/" plus "../d".
    // removeDots turns that into "/a/d", so the target is "/a/d?x".
    merged = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(refPath);
  }
  u.target = removeDots(merged) + std::string(query);
  return u;
}

}  // namespace quorlan::httpclient
