/*
 * Undoes and applies a fixed scrambling of stored text: Decode Base64-decodes and then XORs byte i
 * with key byte i mod 24, and Encode XORs first and Base64-encodes last, so each one inverts the
 * other. Because XOR is its own inverse, xorKey serves both directions.
 */
#include "codec/codec.h"

#include <array>
#include <cstdint>

#include "base/base64.h"

namespace quorlan::codec {

namespace {

constexpr std::array<uint8_t, 24> kKey = {0x5a, 0x13, 0xc7, 0x2e, 0x91, 0x4b, 0xe8, 0x06, 0x7d, 0xb2, 0x39, 0xf4,
                                          0x18, 0xa6, 0x63, 0xcd, 0x0f, 0x84, 0x57, 0xea, 0x2b, 0x9e, 0x70, 0xc1};

std::string xorKey(std::string text) {
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ kKey[i % kKey.size()]);
  return text;
}

}  // namespace

std::string Decode(std::string_view text) {
  auto raw = Base64Decode(text);
  return raw ? xorKey(std::move(*raw)) : "";
}

std::string Encode(std::string_view plain) { return Base64Encode(xorKey(std::string(plain))); }

}  // namespace quorlan::codec
