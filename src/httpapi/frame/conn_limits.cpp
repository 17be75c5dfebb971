/*
 * Turns client addresses into per-source keys and counts open connections per key and in total
 * under one mutex. HeldSlot owns one taken slot and gives it back when it is destroyed or assigned
 * over. RepeatNotice limits how often a repeated message is returned. Every loopback address maps
 * to a single key, and IPv6 clients are grouped by their /64 prefix.
 */
#include "httpapi/frame/conn_limits.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/duration.h"

namespace quorlan::httpapi {

std::string SourceKey(std::string_view ip) {
  std::string text(ip);
  if (size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127 ? "127.0.0.1" : text;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return "127.0.0.1";
  char buf[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    if (v6.s6_addr[12] == 127) return "127.0.0.1";
    return ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  return std::string(::inet_ntop(AF_INET6, &v6, buf, sizeof buf)) + "/64";
}

bool ConnSlots::Take(const std::string& key) {
  std::lock_guard lock(mu_);
  // A limit of zero means no limit. The total limit is checked before the per-source count.
  if (maxTotal_ > 0 && open_ >= maxTotal_) return false;
  size_t& mine = perSource_[key];
  if (maxPerSource_ > 0 && mine >= maxPerSource_) return false;
  ++mine;
  ++open_;
  return true;
}

void ConnSlots::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = perSource_.find(key);
  if (it == perSource_.end()) return;
  // A source's entry is erased when its count reaches zero. Releasing an unknown key changes
  // nothing.
  if (--it->second == 0) perSource_.erase(it);
  --open_;
}

size_t ConnSlots::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

HeldSlot HeldSlot::Take(std::shared_ptr<ConnSlots> slots, std::string key) {
  // Without a ConnSlots, or when Take refuses, the result is an empty HeldSlot that releases
  // nothing.
  if (!slots || !slots->Take(key)) return HeldSlot();
  return HeldSlot(std::move(slots), std::move(key));
}

HeldSlot::~HeldSlot() { release(); }

// The moved-from slot is left with a null ConnSlots, so only one of the two releases the key.
HeldSlot::HeldSlot(HeldSlot&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), key_(std::move(other.key_)) {}

HeldSlot& HeldSlot::operator=(HeldSlot&& other) noexcept {
  if (this != &other) {
    // The slot this object already holds is given back before it takes over the other's slot.
    release();
    slots_ = std::exchange(other.slots_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void HeldSlot::release() {
  if (slots_) std::exchange(slots_, nullptr)->Release(key_);
}

std::optional<std::string> RepeatNotice::Note(std::string_view text, Clock::time_point now) {
  // A new text, or the first call (told_ still at its zero value), is returned at once. With a 60s
  // interval, the same text noted at 0s, 10s, 20s and 65s is returned at 0s, silenced twice, and
  // at 65s returned as a summary with 3 more.
  if (text != last_ || told_ == Clock::time_point{}) {
    last_ = std::string(text);
    told_ = now;
    since_ = 0;
    return last_;
  }
  ++since_;
  if (now - told_ < interval_) return std::nullopt;
  std::string line = fmt::format("{} ({} more since {} ago)", last_, since_,
                                 DurationText(std::chrono::duration_cast<std::chrono::seconds>(now - told_)));
  told_ = now;
  since_ = 0;
  return line;
}

}  // namespace quorlan::httpapi
