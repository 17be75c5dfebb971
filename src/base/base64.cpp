/*
 * Encodes and decodes standard Base64 through a bit accumulator. Each byte adds eight bits and
 * each full six bits become one alphabet character; decoding runs the same steps in reverse. The
 * padded forms wrap the raw ones, appending or stripping the '=' characters.
 */
#include "base/base64.h"

#include <cstdint>

namespace quorlan {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64RawEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  // Leftover bits go into the top of one last character, with zero bits below them, so 1 byte
  // gives 2 characters and 2 bytes give 3.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out = Base64RawEncode(bytes);
  // Pads to a multiple of four: 2 characters get "==" and 3 get "=".
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::string> Base64RawDecode(std::string_view text) {
  // A lone character after whole groups of four cannot carry a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Bits left over under eight are dropped, so three characters (18 bits) give two bytes.
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Any other '=' is refused by the unpadded decoder.
  return Base64RawDecode(text.substr(0, text.size() - pad));
}

}  // namespace quorlan
