// The request line and header fields of an HTTP/1.1 request head, as the
// tests' small servers read them (the head without its blank line).
#pragma once

#include <cctype>
#include <map>
#include <string>

namespace quorlan::testing {

struct RequestHead {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
};

// False when the request line is not "METHOD target VERSION".
inline bool ParseRequestHead(const std::string& head, RequestHead& out) {
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string field = head.substr(pos, e - pos);
    size_t colon = field.find(':');
    if (colon != std::string::npos) {
      std::string name = field.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t v = field.find_first_not_of(' ', colon + 1);
      out.headers[name] = v == std::string::npos ? "" : field.substr(v);
    }
    pos = e + 2;
  }
  return true;
}

}  // namespace quorlan::testing
