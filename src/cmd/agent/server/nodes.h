// Proxy groups and nodes as the daemon lists them: their order, the main
// group, the node chain, fuzzy name matching and the delay list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorlan::agent::server {

struct Node {
  std::string name;
  std::string type;
  std::string now;               // a group's current member
  std::vector<std::string> all;  // a group's members, in order
  int lastDelay = 0;             // the most recent history point's delay (ms), 0 = none
  bool tested = false;           // the record has a history point
};
using Proxies = std::map<std::string, Node>;

// The records of a /api/nodes reply; entries that are not objects are skipped.
Proxies parseProxies(const Json& doc);

bool isGroup(const Node& node);
// "select", "url-test", ... in the language of this process; others as received.
std::string typeName(std::string_view type);

// Groups in the order of GLOBAL's members, then the others by name; never GLOBAL.
std::vector<std::string> groupOrder(const Proxies& proxies);
// GLOBAL in global mode, else the first Selector in group order, else the
// first group; "" when there is none.
std::string mainGroup(const Proxies& proxies, std::string_view mode);

// "A → B → C (12 ms)": the current members from `start`, at most 8 steps,
// stopping at a missing record, an empty `now` or a name already visited.
std::string nodeChain(const Proxies& proxies, const std::string& start);

// Lower-cased, white space and - _ | dropped, full-width ASCII made plain.
std::string normName(std::string_view name);

struct FuzzyResult {
  std::optional<std::string> name;     // the one match
  std::vector<std::string> ambiguous;  // the candidates of an undecided test
};
FuzzyResult fuzzyMatch(std::string_view query, const std::vector<std::string>& candidates);
// The match as a name, or the error that tells the user why there is none;
// `kind` is kKindGroup or kKindNode's text.
Result<std::string> matchName(std::string_view query, const std::vector<std::string>& candidates, bool groups);

// Members with a delay first (fastest first, ties in list order), then the others.
std::string formatDelays(const Node& group, const std::map<std::string, int>& delays);
// The list of groups, and the members of one group.
std::string formatGroups(const Proxies& proxies, std::string_view mode);
std::string formatGroup(const Proxies& proxies, const Node& group);

}  // namespace quorlan::agent::server
