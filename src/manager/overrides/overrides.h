// The manager's records of override documents: the status of the last
// rendering per profile, the cached header of a stored override, and the
// replies of info, text and check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mihomo/mihomo.h"

namespace quorlan::manager {

// "覆写未通过检测，未保存": an enabled save of a text that failed its checks.
extern const Sentinel ErrOverrideRejected;

struct OverrideStatus {
  bool applied = false;
  std::string reason;
  int warnings = 0;
  int64_t at = 0;
};

// A cache of the stored override's header.
struct OverrideMeta {
  bool saved = false;
  bool enabled = false;
  bool corrupt = false;
  int64_t bytes = 0;
  int64_t updatedAt = 0;
};

struct OverrideInfo {
  std::string id, name, kind;
  bool active = false, enabled = false, saved = false;
  int64_t bytes = 0, updatedAt = 0;
  std::optional<OverrideStatus> status;
  bool unreadable = false;
  std::vector<std::string> nodes;  // the first 2,000
  size_t nodeCount = 0;
  std::vector<std::string> proxyProviders;
  std::optional<std::string> ruleSource;  // the service plan only
};

struct OverrideText {
  std::string text;
  bool isDefault = false;
  int hidden = 0;
  bool unreadable = false;
};

struct OverrideCheck {
  bool ok = false;
  std::vector<mihomo::OverrideIssue> issues;
  mihomo::OverrideStats stats;
  bool coreOK = false;
  std::string coreMsg;
  bool coreSkipped = false;
};

// Which override a rendering uses: by default the profile's enabled one;
// `skip` renders without; `strict` renders with `text` and fails when it is
// not applied.
struct RenderOverride {
  bool skip = false;
  bool strict = false;
  std::optional<std::string> text;
};

Json ToJson(const OverrideStatus& s);
Json ToJson(const OverrideInfo& info);
Json ToJson(const mihomo::OverrideIssue& issue);
Json ToJson(const OverrideCheck& check);

// An error text cut for a one-line status: at most 300 bytes, at a UTF-8
// character boundary, ended with "…" when cut.
std::string shortError(std::string_view text);

}  // namespace quorlan::manager
