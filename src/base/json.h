// The one JSON writer: invalid UTF-8 from outside text is replaced instead of
// failing, and the HTML-sensitive characters are escaped where replies need it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quorlan {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  int indent = -1;         // -1: compact; n: n spaces per level
  bool escapeHTML = true;  // write <, >, & (and U+2028/9) as \u escapes
};

std::string JsonText(const Json& value, JsonStyle style = {});

// Parses the first JSON value of `text`; whatever follows it is ignored.
Result<Json> ParseFirstJson(std::string_view text);

}  // namespace quorlan
