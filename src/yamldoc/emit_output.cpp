// Writing indicators, tags and scalars the way libyaml's emitter lays them
// out (no line width limit, LF breaks).
#include "yamldoc/emit_output.h"

#include <algorithm>

#include "yamldoc/scalar_shape.h"

namespace quorlan::yamldoc::emit {
namespace {

bool isTagChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return c != 0 && std::string_view(";/?:@&=+$,_.~*'()[]-").find(static_cast<char>(c)) != std::string_view::npos;
}

char hexDigit(unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10); }

unsigned char byteAt(std::string_view s, size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }

// Start of the character that ends just before `end`.
size_t charBefore(std::string_view s, size_t end) {
  size_t i = end;
  do {
    i--;
  } while (i > 0 && (byteAt(s, i) & 0xC0) == 0x80);
  return i;
}

// A character written as is inside double quotes.
bool plainInDoubleQuotes(std::string_view s, size_t i) {
  unsigned char c = byteAt(s, i);
  if (c == '"' || c == '\\') return false;
  if (!IsPrintable(c, byteAt(s, i + 1), byteAt(s, i + 2))) return false;
  if (c == 0xEF && byteAt(s, i + 1) == 0xBB && byteAt(s, i + 2) == 0xBF) return false;  // byte order mark
  return !IsBreakAt(s, i);
}

// Breaks and single quotes end a run of a single-quoted scalar's text.
bool endsSingleQuotedRun(unsigned char c) { return c == '\'' || c == '\n' || c == '\r' || c == 0xC2 || c == 0xE2; }

}  // namespace

void Output::grow(size_t n) {
  // Half again as much room each time rather than twice: the copy made while
  // growing costs less at the peak. Past the size limit the writer stops
  // after the scalar at hand, so growing stops there too.
  size_t want = out_.size() + n;
  size_t next = std::max(want, out_.capacity() + out_.capacity() / 2);
  if (limit_ != 0) next = std::max(want, std::min(next, limit_ + 1));
  // std::string::reserve would round a step below twice up to twice: a new
  // string takes the size asked for.
  std::string bigger;
  bigger.reserve(next);
  bigger.append(out_);
  out_.swap(bigger);
}

void Output::IncreaseIndent(bool flow, bool indentless) {
  if (indent < 0) {
    indent = flow ? bestIndent_ : 0;
  } else if (!indentless) {
    indent += bestIndent_;
  }
}

void Output::WriteIndent() {
  size_t target = static_cast<size_t>(std::max(indent, 0));
  size_t column = out_.size() - lineStart_;
  if (!indention || column > target || (column == target && !whitespace)) {
    putBreak();
    column = 0;
  }
  if (column < target) append(target - column, ' ');
  whitespace = true;
  indention = true;
}

void Output::WriteIndicator(std::string_view text, bool needWhitespace, bool isWhitespace, bool isIndention) {
  if (needWhitespace && !whitespace) put(' ');
  append(text);
  whitespace = isWhitespace;
  indention = indention && isIndention;
}

void Output::writeTagContent(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t width = std::max<size_t>(CharWidth(c), 1);
    if (isTagChar(c)) {
      put(static_cast<char>(c));
    } else {
      for (size_t k = 0; k < width && i + k < text.size(); k++) {
        auto b = static_cast<unsigned char>(text[i + k]);
        put('%');
        put(hexDigit(b >> 4));
        put(hexDigit(b & 15));
      }
    }
    i += width;
  }
  whitespace = false;
  indention = false;
}

void Output::WriteTag(std::string_view handle, std::string_view suffix) {
  if (!handle.empty()) {
    if (!whitespace) put(' ');
    append(handle);
    whitespace = false;
    indention = false;
    writeTagContent(suffix);
    return;
  }
  WriteIndicator("!<", true, false, false);
  writeTagContent(suffix);
  WriteIndicator(">", false, false, false);
}

size_t Output::writeBreak(std::string_view text, size_t i) {
  if (text[i] == '\n') {
    putBreak();
    return 1;
  }
  size_t width = CharWidth(static_cast<unsigned char>(text[i]));
  append(text.substr(i, width));
  lineStart_ = out_.size();
  return width;
}

void Output::WritePlain(std::string_view text) {
  // A plain scalar has no line breaks (the style rules see to that), and
  // without a width limit its spaces never turn into breaks.
  if (!whitespace && (!text.empty() || flowLevel > 0)) put(' ');
  append(text);
  whitespace = false;
  indention = false;
}

void Output::WriteSingleQuoted(std::string_view text) {
  WriteIndicator("'", true, false, false);
  bool breaks = false;
  for (size_t i = 0; i < text.size();) {
    if (IsBreakAt(text, i)) {
      // One break folds into a space when read: a first break is doubled.
      if (!breaks && text[i] == '\n') putBreak();
      i += writeBreak(text, i);
      indention = true;
      breaks = true;
      continue;
    }
    if (breaks) WriteIndent();
    size_t end = i + 1;
    if (text[i] == '\'') {
      put('\'');
    } else {
      // Up to the next quote or possible break (a run that stops at a
      // lead byte of some other character goes on in the next round).
      while (end < text.size() && !endsSingleQuotedRun(static_cast<unsigned char>(text[end]))) end++;
    }
    append(text.substr(i, end - i));
    i = end;
    indention = false;
    breaks = false;
  }
  if (breaks) WriteIndent();
  WriteIndicator("'", false, false, false);
  whitespace = false;
  indention = false;
}

void Output::writeEscaped(std::string_view text, size_t& i) {
  auto lead = static_cast<unsigned char>(text[i]);
  size_t width = CharWidth(lead);
  uint32_t value = width == 1 ? lead : width == 2 ? (lead & 0x1F) : width == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t k = 1; k < width; k++) value = (value << 6) | (byteAt(text, i + k) & 0x3F);
  i += width;
  put('\\');
  char shortForm = 0;
  switch (value) {
    case 0x00: shortForm = '0'; break;
    case 0x07: shortForm = 'a'; break;
    case 0x08: shortForm = 'b'; break;
    case 0x09: shortForm = 't'; break;
    case 0x0A: shortForm = 'n'; break;
    case 0x0B: shortForm = 'v'; break;
    case 0x0C: shortForm = 'f'; break;
    case 0x0D: shortForm = 'r'; break;
    case 0x1B: shortForm = 'e'; break;
    case 0x22: shortForm = '"'; break;
    case 0x5C: shortForm = '\\'; break;
    case 0x85: shortForm = 'N'; break;
    case 0xA0: shortForm = '_'; break;
    case 0x2028: shortForm = 'L'; break;
    case 0x2029: shortForm = 'P'; break;
    default: break;
  }
  if (shortForm != 0) {
    put(shortForm);
    return;
  }
  int digits = value <= 0xFF ? 2 : value <= 0xFFFF ? 4 : 8;
  put(digits == 2 ? 'x' : digits == 4 ? 'u' : 'U');
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put(hexDigit((value >> shift) & 15));
}

void Output::WriteDoubleQuoted(std::string_view text) {
  WriteIndicator("\"", true, false, false);
  for (size_t i = 0; i < text.size();) {
    size_t end = i;
    while (end < text.size()) {
      auto c = static_cast<unsigned char>(text[end]);
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
        end++;
      } else if (c >= 0x80 && plainInDoubleQuotes(text, end)) {
        end += CharWidth(c);
      } else {
        break;
      }
    }
    append(text.substr(i, end - i));
    i = end;
    if (i < text.size()) writeEscaped(text, i);
  }
  WriteIndicator("\"", false, false, false);
  whitespace = false;
  indention = false;
}

void Output::writeBlockHints(std::string_view text) {
  if (byteAt(text, 0) == ' ' || IsBreakAt(text, 0)) {
    char hint[2] = {static_cast<char>('0' + bestIndent_), 0};
    WriteIndicator(hint, false, false, false);
  }
  openEnded = 0;
  std::string_view chomp;
  if (text.empty()) {
    chomp = "-";
  } else {
    size_t last = charBefore(text, text.size());
    if (!IsBreakAt(text, last)) {
      chomp = "-";
    } else if (last == 0) {
      chomp = "+";
      openEnded = 2;
    } else if (IsBreakAt(text, charBefore(text, last))) {
      chomp = "+";
      openEnded = 2;
    }
  }
  if (!chomp.empty()) WriteIndicator(chomp, false, false, false);
}

void Output::WriteLiteral(std::string_view text) {
  WriteIndicator("|", true, false, false);
  writeBlockHints(text);
  putBreak();
  indention = true;
  whitespace = true;
  bool breaks = true;
  for (size_t i = 0; i < text.size();) {
    if (IsBreakAt(text, i)) {
      i += writeBreak(text, i);
      indention = true;
      breaks = true;
      continue;
    }
    if (breaks) WriteIndent();
    size_t end = i + 1;
    while (end < text.size() && !IsBreakAt(text, end)) end++;
    append(text.substr(i, end - i));
    i = end;
    indention = false;
    breaks = false;
  }
}

void Output::WriteFolded(std::string_view text) {
  WriteIndicator(">", true, false, false);
  writeBlockHints(text);
  putBreak();
  indention = true;
  whitespace = true;
  bool breaks = true;
  bool leadingSpaces = true;
  for (size_t i = 0; i < text.size();) {
    if (IsBreakAt(text, i)) {
      // A single break between two lines of text would fold into a space:
      // it is written twice.
      if (!breaks && !leadingSpaces && text[i] == '\n') {
        size_t k = i;
        while (IsBreakAt(text, k)) k += CharWidth(static_cast<unsigned char>(text[k]));
        if (!IsBlankOrEnd(text, k)) putBreak();
      }
      i += writeBreak(text, i);
      indention = true;
      breaks = true;
      continue;
    }
    if (breaks) {
      WriteIndent();
      leadingSpaces = text[i] == ' ' || text[i] == '\t';
    }
    size_t end = i + 1;
    while (end < text.size() && !IsBreakAt(text, end)) end++;
    append(text.substr(i, end - i));
    i = end;
    indention = false;
    breaks = false;
  }
}

}  // namespace quorlan::yamldoc::emit
