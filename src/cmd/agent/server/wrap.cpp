#include "cmd/agent/server/wrap.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "cmd/agent/server/display.h"
#include "cmd/agent/server/term_input.h"

namespace quorlan::agent::server {

namespace {

constexpr size_t npos = std::string_view::npos;

// Punctuation that never starts a line, and brackets that never end one.
bool noBreakBefore(char32_t r) {
  return r == U'，' || r == U'。' || r == U'、' || r == U'；' || r == U'：' || r == U'！' || r == U'？' ||
         r == U'）' || r == U'」' || r == U'』' || r == U'》';
}
bool noBreakAfter(char32_t r) { return r == U'（' || r == U'「' || r == U'『' || r == U'《'; }

// Columns a continuation line is indented by: the line's own indentation,
// and under the text after a "⚠ " or "- " marker; at most half the width.
int hangOf(std::string_view line, int width) {
  const size_t indent = line.find_first_not_of(' ');
  if (indent == npos) return 0;
  int hang = static_cast<int>(indent);
  for (std::string_view marker : {"⚠ ", "- "}) {
    if (line.substr(indent).starts_with(marker)) hang += textCols(marker);
  }
  return std::min(hang, width / 2);
}

// A break: this line ends at byte `end`, the next one's text starts at `next`.
struct Break {
  size_t end;
  size_t next;
};

// The last break in `line` after byte `from` that keeps the line within
// `width` columns and wider than `least` (a marker is never left alone);
// without one, the first break after a word wider than that; nullopt when
// the line cannot be broken at all.
std::optional<Break> breakIn(std::string_view line, size_t from, int least, int width) {
  int cols = textCols(line.substr(0, from));
  std::optional<Break> fitting, first;
  char32_t prev = 0;
  for (size_t i = from; i < line.size();) {
    const size_t at = i;
    const char32_t r = decodeRune(line, i);
    std::optional<Break> here;
    if (r == ' ' && at > from && prev != ' ') {
      size_t next = line.find_first_not_of(' ', at);
      if (next != npos) here = Break{at, next};
    } else if (r != ' ' && at > from && prev != ' ' && (runeCols(r) == 2 || runeCols(prev) == 2) &&
               !noBreakBefore(r) && !noBreakAfter(prev)) {
      here = Break{at, at};
    }
    if (here && cols > least) {
      if (cols <= width) {
        fitting = here;
      } else if (!first) {
        first = here;
      }
    }
    if (cols > width && (fitting || first)) break;
    cols += runeCols(r);
    prev = r;
  }
  return fitting ? fitting : first;
}

// A line of prose broken to the width: its pieces, each but the first
// indented by `hang` columns.
struct Wrapped {
  std::vector<std::string> pieces;
  int hang = 0;
};

Wrapped wrapProse(std::string_view line, int width) {
  Wrapped w;
  w.hang = hangOf(line, width);
  const std::string hang(static_cast<size_t>(w.hang), ' ');
  std::string current(line);
  size_t from = line.find_first_not_of(' ');
  while (textCols(current) > width) {
    auto cut = breakIn(current, from, w.hang, width);
    if (!cut) break;
    w.pieces.push_back(current.substr(0, cut->end));
    current = hang + current.substr(cut->next);
    from = hang.size();
  }
  w.pieces.push_back(std::move(current));
  return w;
}

// Where a command starts: a command word after two spaces.
size_t commandStart(std::string_view line) {
  size_t start = npos;
  for (std::string_view word : {"sudo ", "ssh ", "curl ", "eval "}) {
    for (size_t at = line.find(word); at != npos && at < start; at = line.find(word, at + 1)) {
      if (at >= 2 && line[at - 1] == ' ' && line[at - 2] == ' ') {
        start = at;
        break;
      }
    }
  }
  return start;
}

// The words of a command with the spaces before each and whether those
// spaces stand inside quotes.
struct Word {
  std::string_view spaces;
  bool quoted = false;
  std::string_view text;
};

std::vector<Word> commandWords(std::string_view command) {
  std::vector<Word> words;
  char quote = 0;
  for (size_t i = 0; i < command.size();) {
    Word w;
    const size_t spacesStart = i;
    while (i < command.size() && command[i] == ' ') ++i;
    w.spaces = command.substr(spacesStart, i - spacesStart);
    w.quoted = quote != 0;
    const size_t textStart = i;
    while (i < command.size() && command[i] != ' ') {
      const char c = command[i];
      if (c == '\\' && quote != '\'' && i + 1 < command.size()) {
        i += 2;  // an escaped character, a space too
        continue;
      }
      if (quote == 0 && (c == '\'' || c == '"')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      }
      ++i;
    }
    w.text = command.substr(textStart, i - textStart);
    if (!w.text.empty()) words.push_back(w);
  }
  return words;
}

std::string wrapCommand(std::string_view label, std::string_view command, int width) {
  const auto words = commandWords(command);
  if (words.empty()) return std::string(label) + std::string(command);
  const std::string hang(static_cast<size_t>(std::min(textCols(label), width / 2) + 2), ' ');
  std::string out;
  std::string current = std::string(label) + std::string(words[0].text);
  for (size_t k = 1; k < words.size(); ++k) {
    const Word& w = words[k];
    // Room for the " \" that a break after this word would need.
    const int reserve = k + 1 < words.size() && !words[k + 1].quoted ? 2 : 0;
    if (textCols(current) + textCols(w.spaces) + textCols(w.text) + reserve <= width) {
      current += std::string(w.spaces) + std::string(w.text);
      continue;
    }
    out += current + (w.quoted ? "\n" : " \\\n");
    current = hang + std::string(w.text);
  }
  return out + current;
}

// A line that goes on with the text of the paragraph above, indented as the
// continuation of its broken last line: no marker of its own, no command.
bool continues(std::string_view line, int hang) {
  const size_t indent = line.find_first_not_of(' ');
  if (indent == npos || indent != static_cast<size_t>(hang)) return false;
  const std::string_view text = line.substr(indent);
  return !text.starts_with("⚠ ") && !text.starts_with("- ") && commandStart(line) == npos;
}

// `before` and `after` as one text: with a space between words, without one
// next to a wide character.
std::string joined(std::string_view before, std::string_view after) {
  char32_t last = 0;
  for (size_t i = 0; i < before.size();) last = decodeRune(before, i);
  size_t i = 0;
  const char32_t first = after.empty() ? 0 : decodeRune(after, i);
  const bool wide = runeCols(last) == 2 || runeCols(first) == 2;
  return std::string(before) + (wide ? "" : " ") + std::string(after);
}

}  // namespace

std::string fitCols(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == npos ? npos : nl - pos));
    if (nl == npos) break;
    pos = nl + 1;
  }
  std::vector<std::string> out;
  // The last piece of a broken line, which the next line may carry on.
  std::optional<std::string> open;
  int openHang = 0;
  for (std::string_view line : lines) {
    std::string current(line);
    if (open) {
      if (continues(line, openHang)) {
        current = joined(*open, line.substr(static_cast<size_t>(openHang)));
      } else {
        out.push_back(std::move(*open));
      }
      open.reset();
    }
    if (textCols(current) <= width) {
      out.push_back(std::move(current));
    } else if (size_t start = commandStart(current); start != npos) {
      const std::string_view whole = current;
      out.push_back(wrapCommand(whole.substr(0, start), whole.substr(start), width));
    } else {
      Wrapped w = wrapProse(current, width);
      if (w.pieces.size() > 1) {
        open = std::move(w.pieces.back());
        openHang = w.hang;
        w.pieces.pop_back();
      }
      for (auto& piece : w.pieces) out.push_back(std::move(piece));
    }
  }
  if (open) out.push_back(std::move(*open));
  std::string result;
  for (size_t i = 0; i < out.size(); ++i) result += (i ? "\n" : "") + out[i];
  return result;
}

std::string fitTerminal(std::string_view text) { return fitCols(text, termSize().first); }

}  // namespace quorlan::agent::server
