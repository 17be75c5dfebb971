/*
 * Implements the helpers behind the Request and Response records: a header list searched
 * case-insensitively in arrival order, query and cookie parsing, percent escaping, lexical path
 * cleaning and reason phrases. Every query lookup walks the raw query text through eachQueryPair,
 * which decodes each pair with unescape. Header lookups compare names with EqualFold, so
 * "content-type" finds "Content-Type" without any name being rewritten.
 */
#include "httpapi/frame/http.h"

#include <algorithm>
#include <cctype>

namespace quorlan::httpapi {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' needs two hex digits after it, or the whole text fails: "%4" at the end or "%zz" gives
// nullopt. With plusIsSpace, "a%2Fb+c" decodes to "a/b c".
std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%00" puts a NUL byte into the result; callers get it as part of the string.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Calls fn(name, value) for each "name=value" pair of a query, decoded.
template <class Fn>
void eachQueryPair(std::string_view query, Fn&& fn) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped, and so is any pair holding ';'. A name without
    // '=' gets an empty value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto n = unescape(name, true);
    auto v = unescape(value, true);
    // A pair with a bad escape in its name or value is dropped whole, not kept raw.
    if (!n || !v) continue;
    // The callback returns false to stop the walk; Query uses this to stop at the first match.
    if (!fn(*n, *v)) return;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

namespace {

// ASCII only, whatever the locale; header names and hosts are ASCII.
constexpr char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// ASCII folding only, with the length compared first, so a byte outside ASCII must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// Returns the first match in arrival order, so a repeated header yields only its earliest value.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Del runs first, so the new value goes to the end of the order, not to where the old value stood.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { items_.emplace_back(std::string(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

// Returns "" both when the parameter is absent and when it is present with an empty value.
std::string Request::Query(std::string_view name) const {
  std::string found;
  eachQueryPair(query, [&](const std::string& n, const std::string& v) {
    if (n != name) return true;
    found = v;
    return false;
  });
  return found;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  eachQueryPair(query, [&](const std::string& n, const std::string& v) {
    if (n == name) out.push_back(v);
    return true;
  });
  return out;
}

// Scans every Cookie header and splits each on ';'. The first part whose trimmed name matches
// exactly wins; parts without '=' are skipped. One pair of surrounding quotes is stripped, and the
// value is not percent-decoded.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Prefers rawPath, so the URI keeps the escapes as received unless a wrapper rewrote the path.
std::string Request::URI() const {
  std::string uri = rawPath.empty() ? path : rawPath;
  if (!query.empty()) uri += "?" + query;
  return uri;
}

// An empty contentType leaves any Content-Type already set in place.
void Response::Write(int code, std::string contentType, std::string text) {
  status = code;
  if (!contentType.empty()) headers.Set("Content-Type", std::move(contentType));
  body = std::move(text);
}

std::optional<std::string> PathUnescape(std::string_view text) { return unescape(text, false); }

std::string QueryUnescape(std::string_view text) {
  auto out = unescape(text, true);
  // A bad escape anywhere returns the whole input undecoded, not a partly decoded string.
  return out ? *out : std::string(text);
}

// Keeps unreserved characters, turns a space into '+' and writes every other byte as uppercase
// %XX: "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop runs while i <= size, so the segment after the last slash is still read.
  // "a//b/./../c/" yields parts a, b, pop, c and gives "/a/c". A trailing slash is therefore
  // always lost.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the top is dropped rather than kept, which is what stops the path from climbing
      // above '/'.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// Unlisted codes give "", not a generic phrase.
const char* StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace quorlan::httpapi
