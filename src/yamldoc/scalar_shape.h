// What a scalar's text allows (plain in block or flow context, single
// quotes, a block scalar) and the style the writer takes from the one asked
// for: the rules of libyaml's emitter, so that the direct writer chooses as
// it does.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "yamldoc/yamldoc.h"

namespace quorlan::yamldoc::emit {

struct ScalarShape {
  bool multiline = false;  // holds a line break
  bool flowPlain = false;
  bool blockPlain = false;
  bool single = false;
  bool block = false;
};

// std::nullopt when the text is not valid UTF-8 (libyaml refuses it).
std::optional<ScalarShape> AnalyzeScalar(std::string_view text);

// UTF-8 as libyaml checks it: complete sequences, no overlong forms.
bool ValidUtf8(std::string_view text);

// Where the scalar stands: inside a flow collection, as a simple key.
struct ScalarPlace {
  bool flow = false;
  bool simpleKey = false;
};

Style SelectStyle(Style requested, const ScalarShape& shape, size_t length, ScalarPlace place);

// Code points libyaml writes as they are (inside double quotes, the others
// are escaped; in a scalar, any of them rules out plain, single-quoted and
// block styles). `at` points at a character's first byte; `next1`/`next2`
// are the bytes after it (0 past the end).
inline bool IsPrintable(unsigned char at, unsigned char next1, unsigned char next2) {
  if (at == 0x0A || (at >= 0x20 && at <= 0x7E)) return true;
  if (at == 0xC2) return next1 >= 0xA0;
  if (at > 0xC2 && at < 0xED) return true;
  if (at == 0xED) return next1 < 0xA0;
  if (at == 0xEE) return true;
  if (at == 0xEF) return !(next1 == 0xBB && next2 == 0xBF) && !(next1 == 0xBF && (next2 == 0xBE || next2 == 0xBF));
  return false;
}

// Bytes of the UTF-8 character a lead byte starts (0: not a lead byte).
inline size_t CharWidth(unsigned char lead) {
  if ((lead & 0x80) == 0) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Line breaks: CR, LF, NEL (C2 85), LS (E2 80 A8), PS (E2 80 A9).
inline bool IsBreakAt(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = b(0);
  if (c == '\r' || c == '\n') return true;
  if (c == 0xC2) return b(1) == 0x85;
  if (c == 0xE2) return b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9);
  return false;
}

// Space, tab, a line break, or the end of the text (NUL counts as an end).
inline bool IsBlankOrEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return true;
  char c = s[i];
  return c == ' ' || c == '\t' || c == '\0' || IsBreakAt(s, i);
}

}  // namespace quorlan::yamldoc::emit
