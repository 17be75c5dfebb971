// Random values from the system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace quorlan {

// Fills `buf` from the kernel's random source.
Result<void> RandomBytes(void* buf, size_t len);
// `bytes` random bytes as 2*bytes lowercase hexadecimal characters.
Result<std::string> RandomHex(size_t bytes);
// 24 random bytes as 48 lowercase hexadecimal characters: API session
// tokens, the local API key and web UI tokens.
std::string randToken();

std::string HexEncode(const void* data, size_t len);

}  // namespace quorlan
