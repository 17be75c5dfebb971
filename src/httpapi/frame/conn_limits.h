// Bounds of a listener that faces the LAN: how many connections each source
// and all sources together may hold open, and how often a repeated accept
// failure is told in the log.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"

namespace quorlan::httpapi {

// The key under which a source's connections are counted: every loopback
// address shares 127.0.0.1, an IPv6 address counts as its /64 prefix, an
// IPv4 address (also IPv4-mapped IPv6) as itself. "" when `ip` is no address.
std::string SourceKey(std::string_view ip);

// Open-connection slots: at most `maxTotal` in all and `maxPerSource` per
// source key (0 = no bound of that kind).
class ConnSlots {
 public:
  ConnSlots(size_t maxTotal, size_t maxPerSource) : maxTotal_(maxTotal), maxPerSource_(maxPerSource) {}

  // Takes a slot for `key`; false when the total or the source is full.
  bool Take(const std::string& key);
  // Gives back a slot taken for `key`.
  void Release(const std::string& key);
  size_t Open() const;

 private:
  const size_t maxTotal_;
  const size_t maxPerSource_;
  mutable std::mutex mu_;
  size_t open_ = 0;
  std::unordered_map<std::string, size_t> perSource_;
};

// A slot taken for one connection, given back exactly once when its holder
// ends. It moves with the connection: a connection taken over by a relay
// hands its slot to the relay, so a source cannot leave the caps by turning
// its connections into relays.
class HeldSlot {
 public:
  HeldSlot() = default;
  // Takes a slot for `key`; holds none when `slots` is full.
  static HeldSlot Take(std::shared_ptr<ConnSlots> slots, std::string key);
  ~HeldSlot();
  HeldSlot(HeldSlot&& other) noexcept;
  HeldSlot& operator=(HeldSlot&& other) noexcept;
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;

  bool Held() const { return slots_ != nullptr; }

 private:
  HeldSlot(std::shared_ptr<ConnSlots> slots, std::string key) : slots_(std::move(slots)), key_(std::move(key)) {}
  void release();

  std::shared_ptr<ConnSlots> slots_;  // null: holds no slot
  std::string key_;
};

// Thins out a message that repeats (an accept error while descriptors run
// out comes every retry): the first occurrence is told at once, later ones
// at most once per interval, with how often it came meanwhile.
class RepeatNotice {
 public:
  explicit RepeatNotice(Clock::duration interval) : interval_(interval) {}

  // The line to log for this occurrence, or nothing.
  std::optional<std::string> Note(std::string_view text, Clock::time_point now);

 private:
  const Clock::duration interval_;
  std::string last_;
  Clock::time_point told_{};
  size_t since_ = 0;  // occurrences not told since `told_`
};

}  // namespace quorlan::httpapi
