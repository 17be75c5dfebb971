// Text for the terminal: column widths of wide characters, names cleaned of
// control and direction-override characters, byte counts, dates, and the
// short texts the status and the panel share.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quorlan::agent::server {

// The character at byte `i` of UTF-8 text, `i` advanced past it; an invalid
// or truncated sequence yields U+FFFD for its first byte.
char32_t decodeRune(std::string_view s, size_t& i);
// Columns one character takes on a terminal: 0, 1 or 2.
int runeCols(char32_t r);
// Columns of a UTF-8 text (an invalid byte counts as one replacement character).
int textCols(std::string_view text);
// `text` followed by spaces up to `n` columns; wider text is left alone.
std::string padCols(std::string_view text, int n);
// The longest prefix of at most n-1 columns and "…" when `text` is wider
// than n > 0 columns; else unchanged.
std::string truncCols(std::string_view text, int n);
// `text` without control characters and direction overrides, invalid UTF-8
// replaced by U+FFFD; every name from a subscription passes through it.
std::string printable(std::string_view text);

std::string fmtBytes(int64_t n);

// A subscription's traffic and expiry, as the status reports them.
struct SubInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;      // Unix seconds; 0 = none
  int64_t updatedAt = 0;   // Unix seconds
};
std::optional<SubInfo> subInfoFrom(const Json& doc);  // from a `sub_info` object

// "used … · expires …", or "" when there is nothing to say.
std::string planLine(const std::optional<SubInfo>& info, std::time_t now);

// Local date "2026-01-31" and local date and time "2026-01-31 08:05".
std::string localDate(std::time_t t);
std::string localDateTime(std::time_t t);

std::string lineName(std::string_view value);
std::string autoUpdateText(int64_t hours);
// The web UI's state from the status's `server.webui` object.
std::string webUIStatusText(const Json& webui);

// Quoted as a string literal: "a\"b".
std::string quotedText(std::string_view text);

// Small readers of optional JSON members.
int64_t jsonInt(const Json& doc, const char* key);
std::string jsonStr(const Json& doc, const char* key);
bool jsonBool(const Json& doc, const char* key);

}  // namespace quorlan::agent::server
