// Scalar type resolution: how the proxy core's reader types a plain scalar,
// and which strings must be quoted so that no reader types them otherwise.
#include <algorithm>
#include <array>
#include <string_view>

#include "yamldoc/yamldoc.h"

namespace quorlan::yamldoc {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// An integer for a reader that drops "_" and then parses with an optional
// sign and a base prefix (0x, 0o, 0b, or a leading 0 for octal).
// The text without "_": the text itself when it has none.
std::string_view withoutUnderscores(std::string_view in, std::string& buf) {
  if (in.find('_') == std::string_view::npos) return in;
  buf.clear();
  for (char c : in) {
    if (c != '_') buf.push_back(c);
  }
  return buf;
}

bool isInt(std::string_view in) {
  std::string buf;
  std::string_view v = withoutUnderscores(in, buf);
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.empty()) return false;
  if (v.size() > 2 && v[0] == '0') {
    char p = v[1];
    std::string_view rest = v.substr(2);
    if (p == 'x' || p == 'X') return allOf(rest, isHex);
    if (p == 'o' || p == 'O') return allOf(rest, [](char c) { return c >= '0' && c <= '7'; });
    if (p == 'b' || p == 'B') return allOf(rest, [](char c) { return c == '0' || c == '1'; });
  }
  if (v.size() > 1 && v[0] == '0') return allOf(v, [](char c) { return c >= '0' && c <= '7'; });
  // Values beyond 64 bits fail to parse as integers; they may still be floats.
  if (!allOf(v, isDigit)) return false;
  std::string_view digits = v;
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  return digits.size() < 20 || (digits.size() == 20 && digits <= "18446744073709551615");
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$ after dropping "_".
bool isYamlFloat(std::string_view in) {
  std::string buf;
  std::string_view s = withoutUnderscores(in, buf);
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  size_t intStart = i;
  while (i < n && isDigit(s[i])) i++;
  bool intDigits = i > intStart;
  if (i < n && s[i] == '.') {
    i++;
    size_t fracStart = i;
    while (i < n && isDigit(s[i])) i++;
    if (!intDigits && i == fracStart) return false;
  } else if (!intDigits) {
    return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t expStart = i;
    while (i < n && isDigit(s[i])) i++;
    if (i == expStart) return false;
  }
  return i == n;
}

// A float written with a leading dot (".5", ".5e3").
bool isDotFloat(std::string_view s) {
  if (s.size() < 2 || s[0] != '.') return false;
  size_t i = 1;
  while (i < s.size() && isDigit(s[i])) i++;
  if (i == 1) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t e = i;
    while (i < s.size() && isDigit(s[i])) i++;
    if (i == e) return false;
  }
  return i == s.size();
}

// YYYY-MM-DD, optionally followed by a time part.
bool isTimestamp(std::string_view s) {
  if (s.size() < 8) return false;
  size_t i = 0;
  for (; i < 4; i++) {
    if (!isDigit(s[i])) return false;
  }
  if (s[i++] != '-') return false;
  size_t d = i;
  while (i < s.size() && isDigit(s[i])) i++;
  if (i - d < 1 || i - d > 2 || i >= s.size() || s[i] != '-') return false;
  i++;
  d = i;
  while (i < s.size() && isDigit(s[i])) i++;
  if (i - d < 1 || i - d > 2) return false;
  if (i == s.size()) return true;
  return s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

constexpr std::array<std::string_view, 5> kNulls = {"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 6> kBools = {"true", "True", "TRUE", "false", "False", "FALSE"};
constexpr std::array<std::string_view, 12> kSpecialFloats = {
    ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
// Words a YAML 1.1 reader takes for booleans, beyond the ones above.
constexpr std::array<std::string_view, 20> kOldBools = {"yes", "Yes", "YES", "no",  "No",  "NO", "on",
                                                         "On",  "ON",  "off", "Off", "OFF", "y",  "Y",
                                                         "n",   "N",   "=",   "<<",  "-",   "?"};

template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace

Type ResolvePlain(std::string_view s) {
  if (s.empty()) return Type::Null;
  char c = s[0];
  // Every word below is at most 6 bytes: longer texts, most of a plan, skip
  // the lists, and the first byte picks the one list that may hold it.
  if (s.size() <= 6) {
    switch (c) {
      case '~': case 'n': case 'N':
        if (oneOf(s, kNulls)) return Type::Null;
        break;
      case 't': case 'T': case 'f': case 'F':
        if (oneOf(s, kBools)) return Type::Bool;
        break;
      case '.': case '+': case '-':
        if (oneOf(s, kSpecialFloats)) return Type::Float;
        break;
      case '<':
        if (s == "<<") return Type::Merge;
        break;
      default: break;
    }
  }
  if (c == '.') return isDotFloat(s) ? Type::Float : Type::Str;
  if (!isDigit(c) && c != '+' && c != '-') return Type::Str;
  if (isDigit(c) && isTimestamp(s)) return Type::Timestamp;
  if (isInt(s)) return Type::Int;
  if (isYamlFloat(s)) return Type::Float;
  return Type::Str;
}

namespace {

// A YAML 1.1 reader's int and float forms (sexagesimal included).
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool end() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  }
  size_t run(bool (*pred)(char)) {
    size_t start = i;
    while (i < s.size() && pred(s[i])) i++;
    return i - start;
  }
};

bool digitOr_(char c) { return isDigit(c) || c == '_'; }

// (":" [0-5]?[0-9])+
bool sexagesimal(Scan& sc) {
  bool any = false;
  while (sc.eat(':')) {
    size_t n = sc.run(isDigit);
    if (n < 1 || n > 2 || (n == 2 && sc.s[sc.i - 2] > '5')) return false;
    any = true;
  }
  return any;
}

// ([eE][-+][0-9]+)?
bool exponent11(Scan& sc) {
  if (!sc.eat('e') && !sc.eat('E')) return true;
  if (!sc.eat('-') && !sc.eat('+')) return false;
  return sc.run(isDigit) > 0;
}

bool isOldNumber(std::string_view s) {
  Scan sc{s};
  if (sc.eat('.')) {  // .5, .5e+3
    if (sc.run(isDigit) == 0) return false;
    sc.run(digitOr_);
    return exponent11(sc) && sc.end();
  }
  sc.eat('-') || sc.eat('+');
  size_t body = sc.i;
  if (sc.i >= s.size() || !isDigit(s[sc.i])) return false;
  if (s[sc.i] == '0' && sc.i + 1 < s.size() && (s[sc.i + 1] == 'b' || s[sc.i + 1] == 'x')) {
    bool hex = s[sc.i + 1] == 'x';
    sc.i += 2;
    size_t n = sc.run(hex ? +[](char c) { return isHex(c) || c == '_'; }
                          : +[](char c) { return c == '0' || c == '1' || c == '_'; });
    return n > 0 && sc.end();
  }
  sc.run(digitOr_);
  if (sc.end()) return true;  // decimal or octal-looking integers
  Scan dot = sc;
  if (dot.eat('.')) {
    dot.run(digitOr_);
    if (exponent11(dot) && dot.end()) return true;
  }
  sc.i = body;
  sc.run(digitOr_);
  if (!sexagesimal(sc)) return false;
  if (sc.end()) return true;
  if (!sc.eat('.')) return false;
  sc.run(digitOr_);
  return sc.end();
}

}  // namespace

bool StringNeedsQuotes(std::string_view s) {
  if (ResolvePlain(s) != Type::Str) return true;
  if (s.size() <= 3 && oneOf(s, kOldBools)) return true;  // none is longer
  char c = s[0];
  if (!isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return isOldNumber(s) || (isDigit(c) && isTimestamp(s));
}

}  // namespace quorlan::yamldoc
