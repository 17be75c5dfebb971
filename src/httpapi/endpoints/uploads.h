// The upload slot of imported profile files: one upload at a time, sent as
// numbered chunks into memory, dropped when a newer upload begins or when it
// has been idle for ten minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace quorlan::httpapi {

inline constexpr int64_t kUploadChunkMax = 128 * 1024;

struct uploadSession {
  std::string id;       // 48 hex characters
  int64_t size = 0;     // declared size of what is sent (compressed, with gzip)
  bool gzip = false;    // the bytes are a gzip stream
  std::string buf;      // received so far, room reserved for `size`
  Clock::time_point lastUsed;  // creation or the last accepted chunk
};

// Times of the slot; tests shorten them and move the clock.
struct UploadTimes {
  Clock::duration idle = std::chrono::seconds(600);   // an upload idle this long is dead
  Clock::duration timer = std::chrono::seconds(601);  // expiry timer after each scheduling
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// A refused chunk or finish; `received` goes into the reply when set.
struct UploadRefusal {
  Error err;
  std::optional<int64_t> received;
};

class UploadSlot {
 public:
  explicit UploadSlot(UploadTimes times = {});
  ~UploadSlot();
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
  void scheduleUploadExpiry(const std::string& id, Clock::duration delay);
  void expire(const std::string& id);
  void timerLoop(std::stop_token stop);

  UploadTimes times_;
  mutable std::mutex upMu_;
  std::optional<uploadSession> slot_;

  std::mutex timerMu_;
  std::condition_variable_any timerCv_;
  std::multimap<Clock::time_point, std::string> timers_;  // when, upload id
  std::jthread timerThread_;
};

// The bytes of a complete upload as the import takes them: gzip decoded
// through a limit of `limit` + 1 bytes.
Result<std::string> uploadPayload(const uploadSession& session, int64_t limit);

// An id `finish` may replace: the built-in "quorlan" or "p" and 8 lowercase
// hexadecimal digits.
bool validTarget(std::string_view id);

}  // namespace quorlan::httpapi
