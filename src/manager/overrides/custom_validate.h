// Checks of the service plan's custom lists as the forms send them. Each
// normalises its record in place (trimmed, cases folded where stored so) and
// fails with the text the form shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mihomo/mihomo.h"

namespace quorlan::manager {

inline constexpr size_t kMaxCustomGroups = 50;
inline constexpr size_t kMaxCustomProviders = 50;
inline constexpr size_t kMaxCustomRules = 500;
inline constexpr size_t kMaxFakeIPEntries = 200;

// `label` is "策略组" or "provider".
Result<void> validName(std::string_view label, std::string_view name);
Result<void> validHTTPURL(std::string_view url);

Result<void> validateCustomGroup(mihomo::CustomGroup& g, const std::vector<mihomo::CustomProvider>& providers);
Result<void> validateCustomProvider(mihomo::CustomProvider& p);
Result<void> validateCustomRule(mihomo::CustomRule& r);

// The first cycle among the groups' members that name other groups of the
// list ("a -> b -> a"), or "" when there is none.
std::string groupCycle(const std::vector<mihomo::CustomGroup>& groups);

// A fake-IP filter entry: "geosite:"/"rule-set:" names, or a domain pattern
// with an optional "+." or "*." prefix.
bool validFakeIPPattern(std::string_view entry);

// One core rule line: "MATCH,<target>" or "<type>,<value>,<target>".
std::string formatCustomRule(const mihomo::CustomRule& r);

}  // namespace quorlan::manager
