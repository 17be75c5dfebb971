/*
 * Makes text from the daemon fit for a terminal and formats values for display. decodeRune reads
 * one UTF-8 code point, turning each bad byte into U+FFFD, and the column, padding, truncation,
 * printable and quoting helpers all walk text with it. runeCols gives each code point zero, one or
 * two columns. The json* readers return 0, "" or false for anything absent or of another type, and
 * the status texts built on them rely on those defaults.
 */
#include "cmd/agent/server/display.h"

#include <fmt/format.h>

#include "cmd/agent/server/texts.h"

namespace quorlan::agent::server {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Encodes a code point as UTF-8 in one to four bytes; e.g. U+00E9 gives C3 A9, and kReplacement
// gives EF BF BD.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// C0 controls, DEL and the C1 range, plus the bidirectional embedding, override and isolate
// controls that can reorder how a line reads.
bool hidden(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

// Precondition: i < s.size(). On success i moves past the whole sequence. On a bad lead byte,
// truncation, bad continuation or invalid value only one byte is consumed, so the next call starts
// again at the following byte. Lead bytes C0, C1 and F5–FF are rejected at once.
char32_t decodeRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return kReplacement;
  }
  // 0x7F >> len keeps the lead byte's payload bits: 5 for two bytes, 4 for three, 3 for four. E.g.
  // for C3 A9, 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 = U+00E9.
  char32_t r = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // E.g. E0 80 80 decodes to 0, below kMin[3] = 0x800, so it is rejected as overlong.
  if (r < kMin[len] || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
    ++i;
    return kReplacement;
  }
  i += static_cast<size_t>(len);
  return r;
}

int runeCols(char32_t r) {
  // The zero-width joiner and the two variation selectors take no column; any other code point
  // outside the listed ranges counts one.
  if (r == 0x200D || r == 0xFE0E || r == 0xFE0F) return 0;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kWide[] = {{0x1100, 0x115F}, {0x2E80, 0xA4CF},  {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
                                    {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},  {0xFFE0, 0xFFE6},   {0x1F300, 0x1FAFF},
                                    {0x20000, 0x3FFFD}};
  for (const Range& w : kWide) {
    if (r >= w.lo && r <= w.hi) return 2;
  }
  return 1;
}

int textCols(std::string_view text) {
  int cols = 0;
  // An invalid byte decodes to U+FFFD and so counts one column.
  for (size_t i = 0; i < text.size();) cols += runeCols(decodeRune(text, i));
  return cols;
}

// Only pads: text already n columns or wider comes back unchanged.
std::string padCols(std::string_view text, int n) {
  std::string out(text);
  int cols = textCols(text);
  if (cols < n) out.append(static_cast<size_t>(n - cols), ' ');
  return out;
}

// Keeps whole code points up to n - 1 columns and adds "…" as the last one, so the result is at
// most n columns. When n <= 0 or the text already fits, it is returned as is. E.g. with n = 4,
// three wide CJK letters (6 columns) keep one letter, since 2 + 2 > 3 stops the loop, for 3
// columns in all.
std::string truncCols(std::string_view text, int n) {
  if (n <= 0 || textCols(text) <= n) return std::string(text);
  std::string out;
  int cols = 0;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t r = decodeRune(text, i);
    int w = runeCols(r);
    if (cols + w > n - 1) break;
    cols += w;
    // A lone bad byte is written as U+FFFD so the cut text stays valid UTF-8; a real U+FFFD in the
    // input spans three bytes and is copied as it is.
    if (r == kReplacement && i - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      appendRune(out, r);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out + "…";
}

// Drops hidden code points; invalid bytes come out as U+FFFD.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r = decodeRune(text, i);
    if (!hidden(r)) appendRune(out, r);
  }
  return out;
}

// Uses binary units. Below 1 MiB the KB count is truncated, so 1536 gives "1 KB" and 1023 gives "0
// KB", while 1.5 MiB gives "1.5 MB".
std::string fmtBytes(int64_t n) {
  constexpr int64_t kMB = int64_t{1} << 20, kGB = int64_t{1} << 30, kTB = int64_t{1} << 40;
  if (n >= kTB) return fmt::format("{:.2f} TB", static_cast<double>(n) / static_cast<double>(kTB));
  if (n >= kGB) return fmt::format("{:.2f} GB", static_cast<double>(n) / static_cast<double>(kGB));
  if (n < kMB) return fmt::format("{} KB", n / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / static_cast<double>(kMB));
}

// Absent, non-numeric or non-object input gives 0; a floating value is truncated toward zero, so
// 3.9 gives 3.
int64_t jsonInt(const Json& doc, const char* key) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(key);
  if (it == doc.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

std::string jsonStr(const Json& doc, const char* key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

bool jsonBool(const Json& doc, const char* key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// Returns nullopt only when doc is no object; missing fields become 0.
std::optional<SubInfo> subInfoFrom(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  SubInfo info;
  info.upload = jsonInt(doc, "upload");
  info.download = jsonInt(doc, "download");
  info.total = jsonInt(doc, "total");
  info.expire = jsonInt(doc, "expire");
  info.updatedAt = jsonInt(doc, "updated_at");
  return info;
}

// Dates follow the local time zone of the machine running the command.
std::string localDate(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string localDateTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// Empty when there is no info, or when total, expiry and traffic are all zero. A total <= 0 shows
// usage with no limit. Days left use integer division, so an expiry 36 hours away shows 1.
std::string planLine(const std::optional<SubInfo>& info, std::time_t now) {
  if (!info) return "";
  const int64_t used = info->upload + info->download;
  if (info->total == 0 && info->expire == 0 && used == 0) return "";
  std::string usage =
      info->total <= 0 ? trf(kUsed, fmtBytes(used)) : trf(kUsedOf, fmtBytes(used), fmtBytes(info->total));
  std::string expiry;
  if (info->expire <= 0) {
    expiry = tr(kNoExpiry);
  } else if (info->expire < now) {
    expiry = trf(kExpiredOn, localDate(info->expire));
  } else {
    expiry = trf(kExpiresIn, localDate(info->expire), static_cast<int>((info->expire - now) / 86400));
  }
  return usage + " · " + expiry;
}

// Any value not in the table, an empty one included, reads as the automatic line.
std::string lineName(std::string_view value) {
  static constexpr std::pair<const char*, const Text*> kNames[] = {
      {"telecom", &kLineTelecom},   {"unicom", &kLineUnicom},     {"mobile", &kLineMobile},
      {"cernet", &kLineCernet},     {"overseas", &kLineOverseas}, {"special1", &kLineSpecial1},
      {"special2", &kLineSpecial2}, {"special3", &kLineSpecial3},
  };
  for (const auto& [stored, text] : kNames) {
    if (value == stored) return tr(*text);
  }
  return tr(kLineAuto);
}

std::string autoUpdateText(int64_t hours) {
  return hours <= 0 ? std::string(tr(kOff)) : trf(kEveryHours, static_cast<int>(hours));
}

std::string webUIStatusText(const Json& webui) {
  if (!jsonBool(webui, "enabled")) return tr(kWebUIOff);
  std::vector<std::string> urls;
  if (auto it = webui.find("urls"); it != webui.end() && it->is_array()) {
    for (const auto& u : *it) {
      if (u.is_string()) urls.push_back(printable(u.get<std::string>()));
    }
  }
  if (jsonBool(webui, "listening")) {
    if (urls.size() == 1) return urls[0];
    // The English text counts the other addresses, the Chinese one all of them.
    if (urls.size() > 1) return trf(kWebUIMore, urls[0], static_cast<int>(En() ? urls.size() - 1 : urls.size()));
    // With no URLs the port is read straight from the JSON, with no default applied.
    return trf(kWebUINoLAN, static_cast<int>(jsonInt(webui, "port")));
  }
  std::string error = printable(jsonStr(webui, "error"));
  return error.empty() ? std::string(tr(kWebUINotListening)) : trf(kWebUINotListeningErr, error);
}

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t r = decodeRune(text, i);
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (r == kReplacement && i - start == 1) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (hidden(r)) {
          out += r > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(r)) : fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  return out + "\"";
}

}  // namespace quorlan::agent::server
