// Functions over the text that nft, iptables and ip print. All rule upkeep
// reads the system's state through these, never through the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace quorlan::fw {

// Splits at any white space; empty fields are dropped.
// The text cut into lines (without the line ends).
std::vector<std::string_view> Lines(std::string_view text);
std::string_view Trim(std::string_view text);

// True when `line` holds `tokens` as whole words: both are normalised to
// single blanks and compared with a blank at each end, so "jump quorlan"
// matches "... jump quorlan" but not "jump quorlan_dns".
bool hasTokens(std::string_view line, std::string_view tokens);
// Number of lines of `listing` for which hasTokens holds.
int countLines(std::string_view listing, std::string_view tokens);
// False when no line holds `tokens`; true when no flow-offload rule exists or
// the first line with the tokens comes before the first offload rule
// ("flow add @", or "FLOWOFFLOAD" in any case).
bool jumpBeforeFlow(std::string_view listing, std::string_view tokens);
// The rule handle after the last "# handle ", when it is an integer.
std::optional<int64_t> parseHandle(std::string_view line);
// hasTokens of the first rule line of an `nft list chain` listing.
bool firstNftRuleIs(std::string_view listing, std::string_view tokens);
// hasTokens of the first "-A " line of an `iptables -S` listing.
bool firstIptAppendIs(std::string_view listing, std::string_view tokens);
// Number of `ip rule` lines that start with "<pref>:".
int countRulePref(std::string_view listing, int pref);
// The first `ip rule` line that starts with "<pref>:" (empty when none).
std::string_view rulePrefLine(std::string_view listing, int pref);
// An answer that reads like a usage message of the tool.
bool looksLikeUsageError(std::string_view text);

// Sum of every "packets N" counter of an nft listing.
uint64_t sumNftPackets(std::string_view listing);
// Sum of the first field of every line that starts with a number (an
// `iptables -L -vnx` listing); with `target`, only lines whose third field
// is that target.
uint64_t sumIptPackets(std::string_view listing, std::string_view target = {});

// Number of lines that contain every one of `parts` as plain substrings and
// none of `without`.
int countContaining(std::string_view listing, const std::vector<std::string_view>& parts,
                    const std::vector<std::string_view>& without = {});

}  // namespace quorlan::fw
