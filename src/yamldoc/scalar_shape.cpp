// Scalar analysis and style selection, as libyaml's emitter does them.
#include "yamldoc/scalar_shape.h"

#include <array>

namespace quorlan::yamldoc::emit {
namespace {

// ASCII bytes that play no part in the analysis beyond "an ordinary
// character": letters, digits and the punctuation without a role in YAML's
// syntax.
constexpr std::array<bool, 128> ordinaryTable() {
  std::array<bool, 128> t{};
  for (int c = 0x21; c < 0x7F; c++) t[c] = true;
  for (char c : std::string_view("#,[]{}&*!|>'\"%@`?:-")) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 128> kOrdinary = ordinaryTable();

bool isOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Valid by libyaml's rule: complete sequences without overlong forms
// (surrogates and code points past U+10FFFF pass).
bool validChar(std::string_view s, size_t i, size_t width) {
  if (width == 0 || i + width > s.size()) return false;
  auto lead = static_cast<unsigned char>(s[i]);
  uint32_t value = width == 1 ? lead : width == 2 ? (lead & 0x1F) : width == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t k = 1; k < width; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    value = (value << 6) | (c & 0x3F);
  }
  return width == 1 || (width == 2 && value >= 0x80) || (width == 3 && value >= 0x800) ||
         (width == 4 && value >= 0x10000);
}

struct Findings {
  bool blockIndicators = false, flowIndicators = false, lineBreaks = false, special = false;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false;
};

// Indicators a character makes: at the start, `c` may begin a YAML token;
// inside, only flow punctuation, ": " and " #" count.
void noteIndicators(std::string_view s, size_t i, size_t width, bool precededByBlank, Findings& f) {
  char c = s[i];
  bool followedByBlank = IsBlankOrEnd(s, i + width);
  if (i == 0) {
    if (isOneOf(c, "#,[]{}&*!|>'\"%@`")) f.flowIndicators = f.blockIndicators = true;
    if (c == '?' || c == ':') {
      f.flowIndicators = true;
      if (followedByBlank) f.blockIndicators = true;
    }
    if (c == '-' && followedByBlank) f.flowIndicators = f.blockIndicators = true;
    return;
  }
  if (isOneOf(c, ",?[]{}")) f.flowIndicators = true;
  if (c == ':') {
    f.flowIndicators = true;
    if (followedByBlank) f.blockIndicators = true;
  }
  if (c == '#' && precededByBlank) f.flowIndicators = f.blockIndicators = true;
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t width = CharWidth(static_cast<unsigned char>(s[i]));
    if (!validChar(s, i, width)) return false;
    i += width;
  }
  return true;
}

std::optional<ScalarShape> AnalyzeScalar(std::string_view s) {
  if (s.empty()) return ScalarShape{.multiline = false, .flowPlain = false, .blockPlain = true, .single = true,
                                    .block = false};
  Findings f;
  if (s.starts_with("---") || s.starts_with("...")) f.blockIndicators = f.flowIndicators = true;
  bool precededByBlank = true, previousSpace = false, previousBreak = false;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return k < n ? static_cast<unsigned char>(s[k]) : 0; };
  for (size_t i = 0; i < n;) {
    unsigned char c = byte(i);
    if (c < 0x80 && kOrdinary[c] && i != 0) {
      // The common case: nothing to note but that it is neither blank nor
      // break.
      previousSpace = previousBreak = precededByBlank = false;
      i++;
      continue;
    }
    size_t width = CharWidth(c);
    if (!validChar(s, i, width)) return std::nullopt;
    noteIndicators(s, i, width, precededByBlank, f);
    if (!IsPrintable(c, byte(i + 1), byte(i + 2))) f.special = true;
    bool isBreak = IsBreakAt(s, i);
    if (isBreak) f.lineBreaks = true;
    if (c == ' ') {
      if (i == 0) f.leadingSpace = true;
      if (i + width == n) f.trailingSpace = true;
      if (previousBreak) f.breakSpace = true;
      previousSpace = true;
      previousBreak = false;
    } else if (isBreak) {
      if (i == 0) f.leadingBreak = true;
      if (i + width == n) f.trailingBreak = true;
      if (previousSpace) f.spaceBreak = true;
      previousSpace = false;
      previousBreak = true;
    } else {
      previousSpace = previousBreak = false;
    }
    precededByBlank = IsBlankOrEnd(s, i);
    i += width;
  }

  ScalarShape shape{.multiline = f.lineBreaks, .flowPlain = true, .blockPlain = true, .single = true, .block = true};
  if (f.leadingSpace || f.leadingBreak || f.trailingSpace || f.trailingBreak) shape.flowPlain = shape.blockPlain = false;
  if (f.trailingSpace) shape.block = false;
  if (f.breakSpace) shape.flowPlain = shape.blockPlain = shape.single = false;
  if (f.spaceBreak || f.special) shape.flowPlain = shape.blockPlain = shape.single = shape.block = false;
  if (f.lineBreaks) shape.flowPlain = shape.blockPlain = false;
  if (f.flowIndicators) shape.flowPlain = false;
  if (f.blockIndicators) shape.blockPlain = false;
  return shape;
}

Style SelectStyle(Style style, const ScalarShape& shape, size_t length, ScalarPlace place) {
  if (place.simpleKey && shape.multiline) style = Style::Double;
  if (style == Style::Plain) {
    if (place.flow ? !shape.flowPlain : !shape.blockPlain) style = Style::Single;
    if (length == 0 && (place.flow || place.simpleKey)) style = Style::Single;
  }
  if (style == Style::Single && !shape.single) style = Style::Double;
  if ((style == Style::Literal || style == Style::Folded) && (!shape.block || place.flow || place.simpleKey)) {
    style = Style::Double;
  }
  return style;
}

}  // namespace quorlan::yamldoc::emit
