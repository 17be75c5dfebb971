// Reply bodies the transport tests send: gzip members and chunked framing.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "support/gzip.h"

namespace quorlan::httpclient::testing {

using quorlan::testing::Gzipped;

// A 200 reply whose chunked body holds `parts` as its chunks.
inline std::string Chunked(const std::vector<std::string>& parts, const std::string& extra = "") {
  std::string out = "HTTP/1.1 200 OK\r\n" + extra + "Transfer-Encoding: chunked\r\n\r\n";
  for (const auto& p : parts) out += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
  return out + "0\r\n\r\n";
}

}  // namespace quorlan::httpclient::testing
