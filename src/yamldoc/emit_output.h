// The direct writer's output: the text so far and the layout state libyaml's
// emitter keeps (current indentation, whether the line holds only
// indentation and indicators, whether the last thing written was blank),
// with the writers of indicators, tags and scalars in every style.
#pragma once

#include <string>
#include <string_view>

#include "yamldoc/yamldoc.h"

namespace quorlan::yamldoc::emit {

class Output {
 public:
  // `limit`: the size past which the output is given up (0: none).
  Output(std::string& out, int bestIndent, size_t limit) : out_(out), bestIndent_(bestIndent), limit_(limit) {}

  int indent = -1;          // -1 before the first collection
  int flowLevel = 0;
  // 2 after a block scalar that keeps its trailing line breaks: the stream
  // then ends with "...".
  int openEnded = 0;
  bool indention = true;    // the line holds only indentation and indicators
  bool whitespace = true;   // the last thing written was blank

  size_t size() const { return out_.size(); }
  int bestIndent() const { return bestIndent_; }

  // Increases the indentation for a collection's items or a scalar's lines.
  void IncreaseIndent(bool flow, bool indentless);
  // Starts a new line at the current indentation unless the line holds
  // nothing but indentation already.
  void WriteIndent();
  void WriteIndicator(std::string_view text, bool needWhitespace, bool isWhitespace, bool isIndention);
  // A tag: "!handle" + suffix, or "!<suffix>" without a handle.
  void WriteTag(std::string_view handle, std::string_view suffix);

  void WritePlain(std::string_view text);
  void WriteSingleQuoted(std::string_view text);
  void WriteDoubleQuoted(std::string_view text);
  void WriteLiteral(std::string_view text);
  void WriteFolded(std::string_view text);

 private:
  // Every byte goes through these, so the output grows in bounded steps.
  void room(size_t n) {
    if (out_.capacity() - out_.size() < n) grow(n);
  }
  void grow(size_t n);
  void append(std::string_view text) {
    room(text.size());
    out_.append(text);
  }
  void append(size_t count, char c) {
    room(count);
    out_.append(count, c);
  }
  void put(char c) {
    room(1);
    out_.push_back(c);
  }
  void putBreak() {
    put('\n');
    lineStart_ = out_.size();
  }
  // Copies a line break of the text (one character at `i`), returning its width.
  size_t writeBreak(std::string_view text, size_t i);
  void writeTagContent(std::string_view text);
  void writeBlockHints(std::string_view text);
  void writeEscaped(std::string_view text, size_t& i);

  std::string& out_;
  const int bestIndent_;
  const size_t limit_;
  // Where the current line starts. While `indention` holds, the line has
  // only ASCII in it, so its column is its length in bytes.
  size_t lineStart_ = 0;
};

}  // namespace quorlan::yamldoc::emit
