/*
 * Parses the text printed by firewall and routing tools so callers can check and count rules
 * without running more commands. Most checks split a listing with Lines and compare tokens through
 * hasTokens, which matches whole blank-separated words rather than raw substrings. Other helpers
 * find a rule by its position, by its "# handle" or by its "pref:" prefix, or add up packet
 * counters. Every function reads only its arguments and keeps no state.
 */
#include "fw/listing.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorlan::fw {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Joins the fields with single blanks and pads both ends, so "-j  X" becomes " -j X ". A find on
// two such strings then matches only at token boundaries.
std::string normalised(std::string_view text) {
  std::string out = " ";
  for (const auto& f : Fields(text)) {
    out += f;
    out += ' ';
  }
  return out;
}

template <class T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, trailing characters ("12a") and values that do not fit in T.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Strips one trailing '\r' per line. A final newline adds no empty line, so "a\nb\n" gives {"a",
// "b"}, while "a\n\nb" keeps the empty middle line and empty text gives no lines.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool hasTokens(std::string_view line, std::string_view tokens) {
  std::string want = normalised(tokens);
  // Blank tokens would match every line, so they match none.
  if (want == " ") return false;
  return normalised(line).find(want) != std::string::npos;
}

int countLines(std::string_view listing, std::string_view tokens) {
  int n = 0;
  for (auto line : Lines(listing)) n += hasTokens(line, tokens) ? 1 : 0;
  return n;
}

// Compares the first line with the tokens against the first nft "flow add @" line or FLOWOFFLOAD
// line (in any case). The result is false when the jump is missing or sits on the same line as the
// flow rule or after it.
bool jumpBeforeFlow(std::string_view listing, std::string_view tokens) {
  long jump = -1, flow = -1, i = 0;
  for (auto line : Lines(listing)) {
    if (jump < 0 && hasTokens(line, tokens)) jump = i;
    if (flow < 0 && (line.find("flow add @") != std::string_view::npos ||
                     upper(line).find("FLOWOFFLOAD") != std::string::npos)) {
      flow = i;
    }
    ++i;
  }
  if (jump < 0) return false;
  return flow < 0 || jump < flow;
}

std::optional<int64_t> parseHandle(std::string_view line) {
  constexpr std::string_view mark = "# handle ";
  // Uses the last "# handle " in the line. The trimmed rest must be a whole number, so "... #
  // handle 42" gives 42.
  size_t at = line.rfind(mark);
  if (at == std::string_view::npos) return std::nullopt;
  return parseNumber<int64_t>(Trim(line.substr(at + mark.size())));
}

bool firstNftRuleIs(std::string_view listing, std::string_view tokens) {
  for (auto raw : Lines(listing)) {
    auto line = Trim(raw);
    // Skips blank lines, closing braces and table, chain and type header lines, so the first real
    // rule decides the result.
    if (line.empty() || line == "}" || line.starts_with("table ") || line.starts_with("chain ") ||
        line.starts_with("type ")) {
      continue;
    }
    return hasTokens(line, tokens);
  }
  return false;
}

bool firstIptAppendIs(std::string_view listing, std::string_view tokens) {
  for (auto line : Lines(listing)) {
    // Policy and -N lines are passed over, and only the first -A line is tested.
    if (line.starts_with("-A ")) return hasTokens(line, tokens);
  }
  return false;
}

std::string_view rulePrefLine(std::string_view listing, int pref) {
  // The colon stops pref 10 from matching a line that starts with "100:".
  std::string head = std::to_string(pref) + ":";
  for (auto line : Lines(listing)) {
    if (Trim(line).starts_with(head)) return Trim(line);
  }
  return {};
}

int countRulePref(std::string_view listing, int pref) {
  std::string head = std::to_string(pref) + ":";
  int n = 0;
  for (auto line : Lines(listing)) n += Trim(line).starts_with(head) ? 1 : 0;
  return n;
}

// Case-insensitive substring search for any of the four words.
bool looksLikeUsageError(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"usage", "invalid", "wrong", "unknown"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

uint64_t sumNftPackets(std::string_view listing) {
  // Every match of \bpackets\s+([0-9]+)\b.
  constexpr std::string_view word = "packets";
  uint64_t sum = 0;
  size_t at = 0;
  while ((at = listing.find(word, at)) != std::string_view::npos) {
    size_t i = at + word.size();
    bool boundary = at == 0 || !isWord(listing[at - 1]);
    // The search moves past this match before the checks below, so a rejected match does not loop.
    at = i;
    if (!boundary || i >= listing.size() || !isSpace(listing[i])) continue;
    while (i < listing.size() && isSpace(listing[i])) ++i;
    size_t start = i;
    while (i < listing.size() && std::isdigit(static_cast<unsigned char>(listing[i]))) ++i;
    // Requires at least one digit and a non-word character after the digits. In "counter packets
    // 12 bytes 900" this adds 12, while "packets 12x" adds nothing.
    if (i == start || (i < listing.size() && isWord(listing[i]))) continue;
    // A number too large for uint64_t is skipped.
    if (auto n = parseNumber<uint64_t>(listing.substr(start, i - start))) sum += *n;
  }
  return sum;
}

uint64_t sumIptPackets(std::string_view listing, std::string_view target) {
  uint64_t sum = 0;
  for (auto line : Lines(listing)) {
    auto f = Fields(line);
    if (f.empty()) continue;
    // Lines whose first field is not a number, such as headers, are skipped.
    auto n = parseNumber<uint64_t>(f[0]);
    if (!n) continue;
    // With a target, the third field must equal it. "5 300 ACCEPT all" adds 5 for target "ACCEPT".
    if (!target.empty() && (f.size() < 3 || f[2] != target)) continue;
    sum += *n;
  }
  return sum;
}

// Uses plain substring tests, not token tests. With no parts, every line that contains none of the
// without strings is counted.
int countContaining(std::string_view listing, const std::vector<std::string_view>& parts,
                    const std::vector<std::string_view>& without) {
  int n = 0;
  for (auto line : Lines(listing)) {
    bool all = std::all_of(parts.begin(), parts.end(),
                           [&](std::string_view p) { return line.find(p) != std::string_view::npos; });
    bool none = std::none_of(without.begin(), without.end(),
                             [&](std::string_view p) { return line.find(p) != std::string_view::npos; });
    n += all && none ? 1 : 0;
  }
  return n;
}

}  // namespace quorlan::fw
