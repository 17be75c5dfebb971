// Scalar analysis and style selection, as libyaml's emitter does them.
#include "yamldoc/scalar_shape.h"

#include <array>

namespace quorlan::yamldoc::emit {
namespace {

// What an ASCII character after the first one means to the analysis.
enum class Inner : uint8_t {
  Ordinary,       // printable, no role past the start
  FlowIndicator,  // , ? [ ] { }
  Colon,
  Hash,
  Space,
  LineFeed,
  Return,         // a break that is not printable
  BlankControl,   // tab, NUL: blank and not printable
  Control,        // other control characters and DEL
};

constexpr std::array<Inner, 128> innerTable() {
  std::array<Inner, 128> t{};
  for (int c = 0; c < 0x20; c++) t[c] = Inner::Control;
  t[0x7F] = Inner::Control;
  for (char c : std::string_view(",?[]{}")) t[static_cast<unsigned char>(c)] = Inner::FlowIndicator;
  t[':'] = Inner::Colon;
  t['#'] = Inner::Hash;
  t[' '] = Inner::Space;
  t['\n'] = Inner::LineFeed;
  t['\r'] = Inner::Return;
  t['\t'] = Inner::BlankControl;
  t[0] = Inner::BlankControl;
  return t;
}
constexpr std::array<Inner, 128> kInner = innerTable();

// Bytes that are Ordinary characters on their own.
constexpr std::array<bool, 256> ordinaryBytes() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 128; c++) t[c] = kInner[c] == Inner::Ordinary;
  return t;
}
constexpr std::array<bool, 256> kOrdinaryByte = ordinaryBytes();

// The same for a first character, where more of them may begin a token.
constexpr std::array<bool, 256> ordinaryFirstBytes() {
  std::array<bool, 256> t = ordinaryBytes();
  for (char c : std::string_view("&*!|>'\"%@`-.")) t[static_cast<unsigned char>(c)] = false;
  return t;
}
constexpr std::array<bool, 256> kOrdinaryFirstByte = ordinaryFirstBytes();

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

namespace {

// Walks a scalar's characters and notes what libyaml's analysis notes. The
// first character goes the general way; after it, ASCII and the common
// multi-byte characters take short cuts with the same outcome.
class Analysis {
 public:
  explicit Analysis(std::string_view s) : s_(s) {}

  bool Run() {
    if (s_.starts_with("---") || s_.starts_with("...")) f.blockIndicators = f.flowIndicators = true;
    for (size_t i = 0; i < s_.size();) {
      auto c = static_cast<unsigned char>(s_[i]);
      if (i > 0 ? kOrdinaryByte[c] : kOrdinaryFirstByte[c]) {
        // A run of ordinary characters changes nothing but the state its
        // last one leaves.
        while (++i < s_.size() && kOrdinaryByte[static_cast<unsigned char>(s_[i])]) {
        }
        other();
        continue;
      }
      if (i > 0 && c < 0x80) {
        inner(i, kInner[c]);
        i++;
        continue;
      }
      size_t width = CharWidth(c);
      if (!validChar(s_, i, width)) return false;
      if (i > 0 && c >= 0xC3 && c <= 0xEC && c != 0xE2) {
        // Printable, neither blank nor a break.
        other();
      } else {
        general(i, width);
      }
      i += width;
    }
    return true;
  }

  Findings f;

 private:
  void other() { previousSpace_ = previousBreak_ = precededByBlank_ = false; }

  void space(size_t i, size_t width) {
    if (i == 0) f.leadingSpace = true;
    if (i + width == s_.size()) f.trailingSpace = true;
    if (previousBreak_) f.breakSpace = true;
    previousSpace_ = true;
    previousBreak_ = false;
    precededByBlank_ = true;
  }

  void lineBreak(size_t i, size_t width) {
    f.lineBreaks = true;
    if (i == 0) f.leadingBreak = true;
    if (i + width == s_.size()) f.trailingBreak = true;
    if (previousSpace_) f.spaceBreak = true;
    previousSpace_ = false;
    previousBreak_ = true;
    precededByBlank_ = true;
  }

  void inner(size_t i, Inner kind) {
    switch (kind) {
      case Inner::Ordinary: other(); return;
      case Inner::FlowIndicator: f.flowIndicators = true; other(); return;
      case Inner::Colon:
        f.flowIndicators = true;
        if (IsBlankOrEnd(s_, i + 1)) f.blockIndicators = true;
        other();
        return;
      case Inner::Hash:
        if (precededByBlank_) f.flowIndicators = f.blockIndicators = true;
        other();
        return;
      case Inner::Space: space(i, 1); return;
      case Inner::LineFeed: lineBreak(i, 1); return;
      case Inner::Return: f.special = true; lineBreak(i, 1); return;
      case Inner::BlankControl:
        f.special = true;
        previousSpace_ = previousBreak_ = false;
        precededByBlank_ = true;
        return;
      case Inner::Control: f.special = true; other(); return;
    }
  }

  void general(size_t i, size_t width) {
    auto c = static_cast<unsigned char>(s_[i]);
    auto byte = [&](size_t k) { return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0; };
    noteIndicators(s_, i, width, precededByBlank_, f);
    if (!IsPrintable(c, byte(i + 1), byte(i + 2))) f.special = true;
    if (c == ' ') {
      space(i, width);
    } else if (IsBreakAt(s_, i)) {
      lineBreak(i, width);
    } else {
      previousSpace_ = previousBreak_ = false;
      precededByBlank_ = IsBlankOrEnd(s_, i);
    }
  }

  std::string_view s_;
  bool precededByBlank_ = true, previousSpace_ = false, previousBreak_ = false;
};

}  // namespace

std::optional<ScalarShape> AnalyzeScalar(std::string_view s) {
  if (s.empty()) return ScalarShape{.multiline = false, .flowPlain = false, .blockPlain = true, .single = true,
                                    .block = false};
  Analysis a(s);
  if (!a.Run()) return std::nullopt;
  const Findings& f = a.f;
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
