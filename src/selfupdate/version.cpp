/*
 * Orders version strings in a semver-like way. parse strips a leading v, drops +build text, splits
 * off the -pre-release part and reads up to 8 dot-separated numbers. CompareVersions compares the
 * numbers with missing parts counted as zero, ranks a release above a pre-release of the same
 * numbers, and then orders pre-releases with comparePre. IsNewer requires the latest version to
 * parse and treats an unparsable current version as older.
 */
#include "selfupdate/version.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace quorlan::selfupdate {

namespace {

struct Version {
  std::vector<uint64_t> release;
  // Views into the caller's text, so a Version must not outlive the string it came from.
  std::string_view pre;  // "" for a release
};

std::optional<uint64_t> number(std::string_view text) {
  // Bounded so that from_chars never overflows silently.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Signs, spaces and trailing characters fail: "+1" and "1a" give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<Version> parse(std::string_view text) {
  // "v1.2.3-rc.1+abc" becomes "1.2.3-rc.1", then pre "rc.1" and release [1,2,3].
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  // Splits at the first dash, so "1.0-a-b" has pre "a-b"; a trailing dash, as in "1.0-", fails.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (v.pre.empty()) return std::nullopt;
  }
  while (true) {
    const auto dot = text.find('.');
    auto part = number(text.substr(0, dot));
    // An empty part fails, as in "1..2" or "1.", and so does a ninth part.
    if (!part || v.release.size() >= 8) return std::nullopt;
    v.release.push_back(*part);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

// Pre-release texts compare part by part (split at dots): numbers as
// numbers and before words, words by their bytes; more parts come later.
std::strong_ordering comparePre(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    // With equal leading parts, the shorter text is lower: "rc.1" comes before "rc.1.1".
    if (a.empty()) return std::strong_ordering::less;
    if (b.empty()) return std::strong_ordering::greater;
    const auto da = a.find('.');
    const auto db = b.find('.');
    const std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    const auto na = number(pa), nb = number(pb);
    std::strong_ordering order = std::strong_ordering::equal;
    if (na && nb) {
      order = *na <=> *nb;
    } else if (na || nb) {
      // Numbers come before words: "1" is below "alpha".
      order = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = pa.compare(pb) <=> 0;
    }
    if (order != 0) return order;
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
  }
  return std::strong_ordering::equal;
}

}  // namespace

std::optional<std::strong_ordering> CompareVersions(std::string_view a, std::string_view b) {
  auto va = parse(a), vb = parse(b);
  if (!va || !vb) return std::nullopt;
  // Missing parts count as 0: "1.2" is "1.2.0".
  const size_t n = std::max(va->release.size(), vb->release.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < va->release.size() ? va->release[i] : 0;
    const uint64_t y = i < vb->release.size() ? vb->release[i] : 0;
    if (x != y) return x <=> y;
  }
  // If either side has no pre-release, "1.0" against "1.0-rc" gives true <=> false, which is
  // greater, so the release wins; two releases compare equal.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() <=> vb->pre.empty();
  return comparePre(va->pre, vb->pre);
}

bool IsNewer(std::string_view latest, std::string_view current) {
  if (!parse(latest)) return false;
  auto order = CompareVersions(latest, current);
  // An unparsable current version gives nullopt, which counts as newer here.
  return !order || *order > 0;
}

}  // namespace quorlan::selfupdate
