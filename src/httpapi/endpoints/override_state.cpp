// The override download slot and the kept reports.
#include "httpapi/endpoints/override_state.h"

#include <algorithm>

#include "base/random.h"

namespace quorlan::httpapi {

namespace {

// The text the page shows when a token is unknown, replaced, idle too long or already consumed.
const char* const kDownloadGone = "下载会话已失效，请重新打开";

}  // namespace

OverrideDownloads::OverrideDownloads(SlotTimes times)
    : times_(std::move(times)), timer_([this](const std::string& token) { expire(token); }) {}

// Each Open draws a new random token and replaces any pending download. The old token's timer
// still fires later, but expire ignores it because the token no longer matches.
std::string OverrideDownloads::Open(std::string data) {
  std::string token = randToken();
  {
    std::lock_guard lock(mu_);
    token_ = token;
    data_ = std::move(data);
    lastUsed_ = times_.now();
  }
  timer_.schedule(token, times_.timer);
  return token;
}

Result<DownloadChunk> OverrideDownloads::Read(const std::string& token, int64_t offset) {
  std::lock_guard lock(mu_);
  const auto now = times_.now();
  // Idleness is checked on every read as well as by the timer, so a late read fails even when the
  // timer has not fired yet.
  if (!token_.empty() && now - lastUsed_ > times_.idle) dropLocked();
  if (token_.empty() || token != token_) return Fail(Error(kDownloadGone));
  lastUsed_ = now;
  if (offset < 0) return Fail("下载偏移无效");
  DownloadChunk chunk;
  chunk.size = static_cast<int64_t>(data_.size());
  // An offset past the end is clamped. For 1000 bytes at offset 5000, the offset becomes 1000, the
  // data is empty, done is true and the download is dropped.
  chunk.offset = std::min(offset, chunk.size);
  const size_t from = static_cast<size_t>(chunk.offset);
  // For example, with 400000 bytes, offset 196608 returns 196608 bytes and ends at 393216, so done
  // is false. Offset 393216 then returns the last 6784 bytes with done true.
  const size_t n = std::min(kOverrideChunk, data_.size() - from);
  chunk.data = data_.substr(from, n);
  chunk.done = from + n >= data_.size();
  if (chunk.done) dropLocked();
  return chunk;
}

bool OverrideDownloads::Pending() const {
  std::lock_guard lock(mu_);
  return !token_.empty();
}

void OverrideDownloads::dropLocked() {
  token_.clear();
  data_.clear();
  // shrink_to_fit asks for the buffer's memory to be released, not only emptied.
  data_.shrink_to_fit();
}

// Dropped silently: unlike an upload, an abandoned download lost nothing.
void OverrideDownloads::expire(const std::string& token) {
  std::optional<Clock::duration> again;
  {
    std::lock_guard lock(mu_);
    if (token_ != token) return;  // consumed or replaced meanwhile
    // With idle 600s and timer 601s, a download last used 200s ago is checked again after 401s
    // instead of being dropped.
    again = times_.recheckAfter(lastUsed_);
    if (!again) dropLocked();
  }
  if (again) timer_.schedule(token, *again);
}

std::string trimReportText(const std::string& text) {
  if (text.size() <= 512) return text;
  // The cut steps back over UTF-8 continuation bytes (10xxxxxx) so that no character is split. For
  // a 600-byte ASCII text, 509 bytes plus the 3-byte "…" make exactly 512.
  size_t cut = 509;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return text.substr(0, cut) + "…";
}

void OverrideReports::Keep(const std::string& id, Json report) {
  // Trimming happens on the caller's copy before the lock is taken, so the lock is held only for
  // the map and order updates.
  if (report.contains("issues") && report["issues"].is_array()) {
    Json& issues = report["issues"];
    if (issues.size() > kKeptIssues) issues.erase(issues.begin() + kKeptIssues, issues.end());
    for (auto& issue : issues) {
      if (issue.contains("msg") && issue["msg"].is_string()) issue["msg"] = trimReportText(issue["msg"].get<std::string>());
    }
  }
  if (report.contains("core_msg") && report["core_msg"].is_string()) {
    report["core_msg"] = trimReportText(report["core_msg"].get<std::string>());
  }
  std::lock_guard lock(mu_);
  reports_[id] = std::move(report);
  // Keeping an existing id moves it to the back. Once more than 20 ids are kept, the front
  // (oldest) ones are evicted from both containers.
  std::erase(order_, id);
  order_.push_back(id);
  while (order_.size() > kKeptReports) {
    reports_.erase(order_.front());
    order_.pop_front();
  }
}

void OverrideReports::Drop(const std::string& id) {
  std::lock_guard lock(mu_);
  reports_.erase(id);
  std::erase(order_, id);
}

Json OverrideReports::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  if (auto it = reports_.find(id); it != reports_.end()) return it->second;
  return Json::object();
}

}  // namespace quorlan::httpapi
