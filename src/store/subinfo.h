// Usage figures of a subscription: kept in subinfo.json for the service's
// plan and inside each imported profile's record.
#pragma once

#include <cstdint>

namespace quorlan::store {

struct SubInfo {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  int64_t expire = 0;
  int64_t updated_at = 0;
  bool operator==(const SubInfo&) const = default;
};

}  // namespace quorlan::store
