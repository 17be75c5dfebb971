// Source keys, connection slots and the repeated-message notice of the
// listeners that face the LAN.
#include <gtest/gtest.h>

#include "httpapi/frame/conn_limits.h"

namespace quorlan::httpapi {
namespace {

using namespace std::chrono_literals;

// Every 127/8 address, ::1 and mapped IPv4 loopback share the key 127.0.0.1. Other mapped IPv4
// addresses are unwrapped. IPv6 addresses reduce to their /64 with any zone dropped, and an
// unparsable or empty input gives "".
TEST(SourceKey, LoopbackSharesOneKeyAndIPv6CountsByItsPrefix) {
  struct Case {
    const char* ip;
    const char* key;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.8.9.10", "127.0.0.1"},
      {"::1", "127.0.0.1"},
      {"::ffff:127.0.0.2", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"fd00:1:2:3:4:5:6:7", "fd00:1:2:3::/64"},
      {"fd00:1:2:3:ffff::1", "fd00:1:2:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"not-an-address", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceKey(c.ip), c.key) << c.ip;
}

TEST(ConnSlots, BoundsInTotalAndPerSource) {
  // The arguments are the limit in total (5) and the limit per source (2).
  ConnSlots slots(5, 2);
  EXPECT_TRUE(slots.Take("a"));
  EXPECT_TRUE(slots.Take("a"));
  EXPECT_FALSE(slots.Take("a")) << "per source";
  EXPECT_TRUE(slots.Take("b"));
  EXPECT_TRUE(slots.Take("b"));
  EXPECT_TRUE(slots.Take("c"));
  EXPECT_FALSE(slots.Take("d")) << "in total";
  EXPECT_EQ(slots.Open(), 5u);
  // Releasing one of a's slots frees one in total, but b is still at its own limit of 2, so d gets
  // the slot.
  slots.Release("a");
  EXPECT_FALSE(slots.Take("b")) << "a's slot is not b's";
  EXPECT_TRUE(slots.Take("d"));
  slots.Release("unknown");
  EXPECT_EQ(slots.Open(), 5u) << "a slot never taken is not given back";
  // After these releases every slot is back, and a can take its full 2 again.
  for (const char* k : {"a", "b", "b", "c", "d"}) slots.Release(k);
  EXPECT_EQ(slots.Open(), 0u);
  EXPECT_TRUE(slots.Take("a"));
  EXPECT_TRUE(slots.Take("a"));

  // Limits of 0 mean no limit at all.
  ConnSlots unbounded(0, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unbounded.Take("x"));
}

TEST(HeldSlot, GivenBackOnceByWhoeverHoldsItLast) {
  // There is no total limit and 2 slots per source. A HeldSlot gives its slot back when it is
  // destroyed or overwritten, but an empty holder gives nothing back.
  auto slots = std::make_shared<ConnSlots>(0, 2);
  {
    HeldSlot a = HeldSlot::Take(slots, "a");
    HeldSlot b = HeldSlot::Take(slots, "a");
    EXPECT_TRUE(a.Held());
    EXPECT_FALSE(HeldSlot::Take(slots, "a").Held()) << "the source is full";
    HeldSlot moved = std::move(a);  // a connection handing its slot to a relay
    EXPECT_FALSE(a.Held());
    a = HeldSlot();
    EXPECT_EQ(slots->Open(), 2u) << "an empty holder gives nothing back";
    b = std::move(moved);
    EXPECT_EQ(slots->Open(), 1u) << "the overwritten holder gave its slot back";
    EXPECT_TRUE(HeldSlot::Take(slots, "a").Held());
    EXPECT_EQ(slots->Open(), 1u) << "a temporary gives its slot back at once";
  }
  EXPECT_EQ(slots->Open(), 0u);
  // Without a ConnSlots, Take returns an empty holder.
  EXPECT_FALSE(HeldSlot::Take(nullptr, "a").Held());
}

TEST(RepeatNotice, FirstAtOnceThenOncePerIntervalWithACount) {
  // The interval is one minute. Notes 1 to 249 fall 100 ms apart, inside the minute from t0, and
  // are swallowed.
  RepeatNotice notice(1min);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(notice.Note("Too many open files", t0), "Too many open files");
  for (int i = 1; i <= 249; ++i) {
    EXPECT_EQ(notice.Note("Too many open files", t0 + i * 100ms), std::nullopt) << i;
  }
  // The first one past the minute tells how many came since the line at t0,
  // itself included.
  EXPECT_EQ(notice.Note("Too many open files", t0 + 61s), "Too many open files (250 more since 1m1s ago)");
  // The line at t0+61s starts a new interval, so a note one second later is swallowed again.
  EXPECT_EQ(notice.Note("Too many open files", t0 + 62s), std::nullopt);
  // Another error is told at once.
  EXPECT_EQ(notice.Note("Connection aborted", t0 + 63s), "Connection aborted");
}

}  // namespace
}  // namespace quorlan::httpapi
