// The upload slot of imported profile files: one upload at a time, sent as
// numbered chunks into memory, dropped when a newer upload begins or when it
// has been idle for ten minutes.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpapi/endpoints/expiry_timer.h"

namespace quorlan::httpapi {

inline constexpr int64_t kUploadChunkMax = 128 * 1024;

struct uploadSession {
  std::string id;       // 48 hex characters
  int64_t size = 0;     // declared size of what is sent (compressed, with gzip)
  bool gzip = false;    // the bytes are a gzip stream
  std::string buf;      // received so far, room reserved for `size`
  Clock::time_point lastUsed;  // creation or the last accepted chunk
};

// A refused chunk or finish; `received` goes into the reply when set.
struct UploadRefusal {
  Error err;
  std::optional<int64_t> received;
};

class UploadSlot {
 public:
  explicit UploadSlot(SlotTimes times = {});
  UploadSlot(const UploadSlot&) = delete;
  UploadSlot& operator=(const UploadSlot&) = delete;

  // Opens an upload of `size` bytes ("" or "gzip" encoding), replacing any
  // pending one; returns its id. `limit` is the profile size limit.
  Result<std::string> begin(int64_t size, std::string_view encoding, int64_t limit);
  // Appends a chunk at `offset`; returns the bytes received so far.
  std::expected<int64_t, UploadRefusal> chunk(const std::string& id, int64_t offset, std::string_view data);
  // Hands over a complete upload and empties the slot; an incomplete one
  // stays.
  std::expected<uploadSession, UploadRefusal> takeUpload(const std::string& id);
  // Puts a taken upload back when the slot is still empty.
  void restoreUpload(uploadSession session);

  // The id of the pending upload, "" when none (for tests).
  std::string pendingID() const;

 private:
  bool liveUploadLocked(const std::string& id, Clock::time_point now);
  void expire(const std::string& id);

  SlotTimes times_;
  mutable std::mutex upMu_;
  std::optional<uploadSession> slot_;
  ExpiryTimer timer_;  // last: joined before the slot goes
};

// The bytes of a complete upload as the import takes them: gzip decoded
// through a limit of `limit` + 1 bytes.
Result<std::string> uploadPayload(const uploadSession& session, int64_t limit);

// An id `finish` may replace: the built-in "quorlan" or "p" and 8 lowercase
// hexadecimal digits.
bool validTarget(std::string_view id);

}  // namespace quorlan::httpapi
