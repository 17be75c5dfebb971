// The numbered-menu panel: a line-based full-screen front end over the
// same commands, for people who do not want to learn them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/server/commands.h"
#include "cmd/agent/server/nodes.h"

namespace quorlan::agent::server {

// Empty input, b, q, back, 返回 (after normName).
bool isBackWord(std::string_view answer);
// The zero-based index of a 1-based number typed in ASCII or full-width
// digits, when it lies in 1..count.
std::optional<size_t> parseIndex(std::string_view text, size_t count);

struct NodeCmd {
  enum Kind { Filter, Back, Sort, Test, Next, Prev, Pick, Unknown } kind = Unknown;
  std::string filter;  // Filter: the new filter ("" clears)
  size_t index = 0;    // Pick
};
NodeCmd parseNodeCmd(std::string_view answer, size_t count);

// One member of a group as the panel lists it: a known delay above 0, a
// known failure (-1), or no known result (nullopt).
struct MemberRow {
  std::string name;
  std::optional<int> result;
};
std::vector<MemberRow> memberList(const Node& group, const Proxies& proxies, const std::map<std::string, int>& delays,
                                  std::string_view filter, bool sorted);
std::string delayText(const std::optional<int>& result);
// Rows numbered from `first` + 1, each cut to `width` columns.
std::string formatMemberRows(const std::vector<MemberRow>& rows, size_t first, const Node& group,
                             const Proxies& proxies, int width);
// Rows per page for a terminal of `rows` lines.
size_t memberPageSize(int rows);

// The groups the node picker offers: GLOBAL alone in global mode, else the
// Selector, URLTest and Fallback groups with members, in group order.
std::vector<std::string> pickableGroups(const Proxies& proxies, std::string_view mode);
// The home menu; `mode` the proxy mode, `connected` whether to offer
// Disconnect; without a stored account its first entry is the sign-in.
std::string panelMenu(std::string_view mode, bool connected, bool accountStored = true);
// The daemon holds an account or its subscription: connecting can work.
bool accountStored(const Json& status);
std::string uiMenuLabel(const Json& webui, const std::string& server);

}  // namespace quorlan::agent::server
