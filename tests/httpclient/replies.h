// Reply bodies the transport tests send: gzip members and chunked framing.
#pragma once

#include <fmt/format.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace quorlan::httpclient::testing {

// `data` as one gzip member.
inline std::string Gzipped(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A 200 reply whose chunked body holds `parts` as its chunks.
inline std::string Chunked(const std::vector<std::string>& parts, const std::string& extra = "") {
  std::string out = "HTTP/1.1 200 OK\r\n" + extra + "Transfer-Encoding: chunked\r\n\r\n";
  for (const auto& p : parts) out += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
  return out + "0\r\n\r\n";
}

}  // namespace quorlan::httpclient::testing
