// Override records and the custom lists of the service plan: their ids,
// JSON forms and the sentinels of their failures. The file operations are
// members of Store (store.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "mihomo/mihomo.h"
#include "store/profiles.h"

namespace quorlan::store {

// An override's JSON (uncompressed) may not be larger than this.
inline constexpr size_t kMaxOverrideJSON = 8u * 1024 * 1024 + 64 * 1024;

// No override is stored for the id.
extern const Sentinel ErrOverrideNotStored;  // "override not stored"
// The stored override does not open, decompress or parse.
extern const Sentinel ErrOverrideUnreadable;  // "override unreadable"

struct StoredOverride {
  bool enabled = false;
  std::string yaml;
  int64_t updatedAt = 0;
};

// The stored JSON forms of the custom-list entries (keys in their order,
// empty fields left out) and their readers (a wrong type is an error).
Json ToJson(const mihomo::CustomRule& r);
Json ToJson(const mihomo::CustomGroup& g);
Json ToJson(const mihomo::CustomProvider& p);
Result<mihomo::CustomRule> CustomRuleFromJson(const Json& v);
Result<mihomo::CustomGroup> CustomGroupFromJson(const Json& v);
Result<mihomo::CustomProvider> CustomProviderFromJson(const Json& v);

}  // namespace quorlan::store
