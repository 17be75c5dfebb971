// Decoder of the built-in tables that ship scrambled in the executable.
#pragma once

#include <string>
#include <string_view>

namespace quorlan::codec {

// Standard padded Base64, then each byte XORed with the build's 24-byte key
// (byte i with key[i % 24]). Text that is not valid Base64 decodes to "".
std::string Decode(std::string_view text);
// The inverse, used to produce the tables.
std::string Encode(std::string_view plain);

}  // namespace quorlan::codec
