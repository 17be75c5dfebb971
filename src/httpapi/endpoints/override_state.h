// The override endpoints' memory: the one pending chunked download of an
// override text and the last check or save report per profile.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace quorlan::httpapi {

inline constexpr size_t kOverrideChunk = 196608;
inline constexpr int64_t kDownloadIdle = 600;
inline constexpr size_t kKeptReports = 20;
inline constexpr size_t kKeptIssues = 500;

struct DownloadChunk {
  std::string data;
  int64_t offset = 0;
  int64_t size = 0;
  bool done = false;
};

class OverrideDownloads {
 public:
  // A new download replaces a pending one; returns its token.
  std::string Open(std::string data, int64_t now);
  // The chunk at `offset` (clamped to the end); nullopt when the token is
  // not the pending download's or it has been idle too long. The chunk that
  // reaches the end consumes the download.
  std::optional<DownloadChunk> Read(const std::string& token, int64_t offset, int64_t now);

 private:
  std::mutex mu_;
  std::string token_;
  std::string data_;
  int64_t lastUsed_ = 0;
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
