// The override endpoints' memory: the one pending chunked download of an
// override text and the last check or save report per profile.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "httpapi/endpoints/expiry_timer.h"

namespace quorlan::httpapi {

inline constexpr size_t kOverrideChunk = 196608;
inline constexpr size_t kKeptReports = 20;
inline constexpr size_t kKeptIssues = 500;

struct DownloadChunk {
  std::string data;
  int64_t offset = 0;
  int64_t size = 0;
  bool done = false;
};

// The one pending download of an override text. A download idle for
// `SlotTimes::idle` is dropped when next touched, and by its timer when
// nobody comes back for it.
class OverrideDownloads {
 public:
  explicit OverrideDownloads(SlotTimes times = {});

  // A new download replaces a pending one; returns its token.
  std::string Open(std::string data);
  // The chunk at `offset` (clamped to the end). Fails with the text the page
  // shows when the token is not the pending download's (or it has been idle
  // too long) and when the offset is negative; a refused offset keeps the
  // download and counts as a use. The chunk that reaches the end consumes
  // the download.
  Result<DownloadChunk> Read(const std::string& token, int64_t offset);

  // Whether a download is pending (for tests).
  bool Pending() const;

 private:
  void dropLocked();
  void expire(const std::string& token);

  SlotTimes times_;
  mutable std::mutex mu_;
  std::string token_;
  std::string data_;
  Clock::time_point lastUsed_;
  ExpiryTimer timer_;  // last: joined before the slot goes
};

class OverrideReports {
 public:
  // Keeps a trimmed copy (500 issues, long messages cut), the id moved to
  // the end of the order; the oldest goes beyond 20.
  void Keep(const std::string& id, Json report);
  void Drop(const std::string& id);
  // {} when none is kept.
  Json Get(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Json> reports_;
  std::deque<std::string> order_;
};

// A message longer than 512 bytes cut at a character boundary at or before
// byte 509 and ended with "…".
std::string trimReportText(const std::string& text);

}  // namespace quorlan::httpapi
