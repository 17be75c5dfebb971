/*
 * Fills buffers from the kernel's getrandom source and encodes them as lowercase hex; RandomHex
 * joins RandomBytes and HexEncode, and randToken aborts the process when random bytes cannot be
 * had.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quorlan {

Result<void> RandomBytes(void* buf, size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < len) {
    // getrandom may return fewer bytes than asked, so the loop continues from `done`; EINTR is
    // retried.
    ssize_t n = getrandom(out + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("random source: {}", ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string HexEncode(const void* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    // High nibble first: byte 0xa5 becomes "a5".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return text;
}

Result<std::string> RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (auto r = RandomBytes(buf.data(), buf.size()); !r) return std::unexpected(r.error());
  return HexEncode(buf.data(), buf.size());
}

std::string randToken() {
  // A kernel without a working random source cannot run the agent safely.
  auto token = RandomHex(24);
  // Aborts instead of returning a weak token.
  if (!token) std::abort();
  return *token;
}

}  // namespace quorlan
