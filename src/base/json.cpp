#include "base/json.h"

#include <sstream>

namespace quorlan {

namespace {

// Outside JSON strings the dumped text holds none of these characters, so the
// escape can run over the whole text.
std::string escapeHTML(std::string text) {
  // Most replies hold none of these: then the dumped text is the answer.
  size_t i = 0;
  while (i < text.size() && text[i] != '<' && text[i] != '>' && text[i] != '&' && text[i] != '\xe2') ++i;
  if (i == text.size()) return text;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, i);
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string JsonText(const Json& value, JsonStyle style) {
  std::string text = value.dump(style.indent, ' ', false, Json::error_handler_t::replace);
  return style.escapeHTML ? escapeHTML(std::move(text)) : text;
}

Result<Json> ParseFirstJson(std::string_view text) {
  try {
    // A stream parse stops after the first complete value.
    std::istringstream in{std::string(text)};
    Json value;
    in >> value;
    return value;
  } catch (const Json::exception& e) {
    return Fail("invalid JSON: {}", e.what());
  }
}

}  // namespace quorlan
