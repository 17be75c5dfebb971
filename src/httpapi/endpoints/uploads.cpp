/*
 * Holds at most one profile upload in memory behind a mutex. begin checks the request and replaces
 * the slot, chunk appends bytes strictly in order, takeUpload hands out a complete session, and
 * restoreUpload can put it back. The idle rule is applied on each access and by an ExpiryTimer
 * whose callback reschedules itself until the session has been idle long enough. uploadPayload
 * then turns a taken session into the import bytes, inflating gzip under the profile size limit.
 */
#include "httpapi/endpoints/uploads.h"

#include <algorithm>

#include "base/random.h"
#include "httpclient/gzip.h"
#include "logx/log.h"
#include "manager/profiles/profiles.h"
#include "store/profiles.h"

namespace quorlan::httpapi {

namespace {

const char* const kExpired = "上传会话已失效（超时或已被新的上传替换），请重新上传";

// Builds the refusal that chunk and takeUpload return. The received count is optional.
UploadRefusal refusal(std::string text, std::optional<int64_t> received = std::nullopt) {
  return UploadRefusal{Error(std::move(text)), received};
}

}  // namespace

UploadSlot::UploadSlot(SlotTimes times)
    : times_(std::move(times)), timer_([this](const std::string& id) { expire(id); }) {}

Result<std::string> UploadSlot::begin(int64_t size, std::string_view encoding, int64_t limit) {
  // All checks run before the lock, so a refused begin leaves any pending upload untouched.
  if (!encoding.empty() && encoding != "gzip") return Fail("不支持的上传编码 \"{}\"", encoding);
  if (size <= 0) return Fail("配置内容为空");
  // With gzip, `size` is the compressed size, so the inflated size is limited again in
  // uploadPayload.
  if (size > limit) return Fail(Error(manager::profileTooBig(limit)));
  uploadSession session;
  session.id = randToken();
  session.size = size;
  session.gzip = encoding == "gzip";
  // Reserving the declared size up front, which is at most `limit`, keeps the appends from
  // reallocating.
  session.buf.reserve(static_cast<size_t>(size));
  std::string id = session.id;
  {
    std::lock_guard lock(upMu_);
    session.lastUsed = times_.now();
    slot_ = std::move(session);  // a pending upload's bytes go with it
  }
  timer_.schedule(id, times_.timer);
  return id;
}

bool UploadSlot::liveUploadLocked(const std::string& id, Clock::time_point now) {
  if (!slot_ || slot_->id != id) return false;
  // An upload idle for `idle` or longer is dropped on this access, and the caller sees it as
  // expired.
  if (now - slot_->lastUsed >= times_.idle) {
    slot_.reset();
    return false;
  }
  return true;
}

std::expected<int64_t, UploadRefusal> UploadSlot::chunk(const std::string& id, int64_t offset, std::string_view data) {
  std::lock_guard lock(upMu_);
  const auto now = times_.now();
  if (!liveUploadLocked(id, now)) return std::unexpected(refusal(kExpired));
  const auto received = static_cast<int64_t>(slot_->buf.size());
  // Chunks must arrive in order. With 131072 bytes received, a resent chunk at offset 0 is refused
  // and the reply carries 131072, so the page can resume from there.
  if (offset != received) {
    return std::unexpected(refusal(fmt::format("上传偏移不一致（已收到 {} 字节）", received), received));
  }
  if (static_cast<int64_t>(data.size()) > kUploadChunkMax) return std::unexpected(refusal("上传分片过大", received));
  // For example, with 200000 bytes declared and 131072 received, a chunk of 131072 bytes would
  // reach 262144 and is refused.
  if (received + static_cast<int64_t>(data.size()) > slot_->size) {
    return std::unexpected(refusal("上传数据超过声明的大小", received));
  }
  slot_->buf.append(data);
  slot_->lastUsed = now;
  return static_cast<int64_t>(slot_->buf.size());
}

std::expected<uploadSession, UploadRefusal> UploadSlot::takeUpload(const std::string& id) {
  std::lock_guard lock(upMu_);
  if (!liveUploadLocked(id, times_.now())) return std::unexpected(refusal(kExpired));
  const auto received = static_cast<int64_t>(slot_->buf.size());
  // An incomplete upload stays in the slot, so the page can still send the missing chunks and call
  // finish again.
  if (received < slot_->size) {
    return std::unexpected(refusal(fmt::format("上传不完整（已收到 {} / {} 字节）", received, slot_->size), received));
  }
  uploadSession taken = std::move(*slot_);
  slot_.reset();
  return taken;
}

void UploadSlot::restoreUpload(uploadSession session) {
  std::string id = session.id;
  {
    std::lock_guard lock(upMu_);
    // When the slot is already occupied, the returned session is discarded.
    if (slot_) return;  // a newer upload began meanwhile
    // The restored upload gets a full idle period again, along with a new timer.
    session.lastUsed = times_.now();
    slot_ = std::move(session);
  }
  timer_.schedule(id, times_.timer);
}

std::string UploadSlot::pendingID() const {
  std::lock_guard lock(upMu_);
  return slot_ ? slot_->id : "";
}

void UploadSlot::expire(const std::string& id) {
  std::optional<Clock::duration> again;
  {
    std::lock_guard lock(upMu_);
    // An id that no longer matches belongs to an upload that was replaced or taken, so its timer
    // is ignored.
    if (!slot_ || slot_->id != id) return;
    again = times_.recheckAfter(slot_->lastUsed);
    if (!again) slot_.reset();
  }
  if (again) {
    timer_.schedule(id, *again);
  } else {
    logx::Infof("profile upload abandoned; buffer dropped");
  }
}

Result<std::string> uploadPayload(const uploadSession& session, int64_t limit) {
  if (!session.gzip) return session.buf;
  std::string out;
  bool tooBig = false;
  bool stopped = false;
  httpclient::Inflater inflater;
  // Returning false stops the inflater as soon as the output would pass `limit`. tooBig marks that
  // case so it is not reported as corrupt data.
  auto keep = [&](std::string_view piece) {
    if (static_cast<int64_t>(out.size() + piece.size()) > limit) {
      tooBig = true;
      return false;
    }
    out.append(piece);
    return true;
  };
  if (auto fed = inflater.Feed(session.buf, keep, &stopped); !fed) {
    return Fail("上传的压缩数据损坏：{}", fed.error().what());
  }
  if (tooBig) return Fail(Error(manager::profileTooBig(limit)));
  // A stream that ends before the gzip end is refused as truncated.
  if (!inflater.Finished()) return Fail("上传的压缩数据损坏：unexpected EOF");
  return out;
}

bool validTarget(std::string_view id) { return store::ValidOverrideID(id); }

}  // namespace quorlan::httpapi
