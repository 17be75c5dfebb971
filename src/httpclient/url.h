// Absolute http/https URLs: parsing, the Host header, and the references a
// Location header may hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorlan::httpclient {

struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6 literals
  uint16_t port = 0;   // given or the scheme's default
  std::string target;  // path and query as sent on the request line, at least "/"

  bool Tls() const { return scheme == "https"; }
  uint16_t DefaultPort() const { return Tls() ? 443 : 80; }
  // host[:port] for the Host header: brackets around IPv6, no default port.
  std::string HostHeader() const;
  // scheme://host:port, the identity of the origin.
  std::string Origin() const;
};

// Parses an absolute http or https URL. Userinfo, blanks and control bytes
// are refused; a fragment is dropped.
Result<Url> ParseUrl(std::string_view text);

// Resolves a redirect's Location against the URL it came from: absolute,
// scheme-relative, absolute-path and relative references. The scheme of an
// absolute reference is not checked here (see Url::scheme).
Result<Url> ResolveReference(const Url& base, std::string_view ref);

// True when `host` is an IPv4 or IPv6 literal (IPv6 with or without brackets).
bool IsIPLiteral(std::string_view host);

// Splits "host:port" or "[v6]:port"; false when it is not of that form.
bool SplitHostPort(std::string_view text, std::string& host, uint16_t& port);

}  // namespace quorlan::httpclient
