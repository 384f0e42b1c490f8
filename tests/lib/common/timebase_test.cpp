// The millisecond time base, the time-stamp counter and the busy-wait
// delays, on the virtual board's clock (virtual time: the TSC counts one
// tick per nanosecond, the runtime clock at 1193180 Hz).
#include <gtest/gtest.h>

#include "lib/common.h"
#include "sim/board/board.h"

namespace {

class TimeBase : public ::testing::Test {
 protected:
  sim::Board board;
  sim::Machine& m = board.machine();
};

TEST_F(TimeBase, MillisecondsFollowTheRuntimeClock) {
  EXPECT_EQ(timer_nowtime(), 0u);  // the first call starts the time base
  uint32_t t0 = timer_nowtime();
  m.run_for(sim::kSecond);  // 1193180 units of the runtime clock
  EXPECT_EQ(timer_nowtime() - t0, 1000u);
  m.run_for(1500 * sim::kMicro);
  EXPECT_EQ(timer_nowtime() - t0, 1001u);  // truncated, not rounded
}

TEST_F(TimeBase, MillisecondCountWrapsAfter2To32) {
  timer_nowtime();
  m.run_for(uint64_t(0xFFFFFFFFu) * sim::kMilli + 500 * sim::kMicro);
  EXPECT_EQ(timer_nowtime(), 0xFFFFFFFFu);
  m.run_for(2 * sim::kMilli);
  EXPECT_EQ(timer_nowtime(), 1u);
}

TEST_F(TimeBase, DelayMsWaitsAtLeastTheTime) {
  for (uint32_t ms : {0u, 1u, 7u, 250u}) {
    timer_nowtime();
    sim::Nanos start = m.now();
    delay_ms(ms);
    sim::Nanos waited = m.now() - start;
    EXPECT_GE(waited + sim::kMilli, ms * sim::kMilli) << ms;  // the first ms may be partly gone
    EXPECT_LE(waited, (ms + 1) * sim::kMilli) << ms;
  }
}

TEST_F(TimeBase, DelayMsZeroReturnsAtOnce) {
  timer_nowtime();
  m.run_for(sim::kMilli / 2);
  sim::Nanos start = m.now();
  delay_ms(0);
  EXPECT_LT(m.now() - start, 10 * sim::kMicro);
}

TEST_F(TimeBase, DelayMsAcrossTheWrapWaitsForTheWrapThenTheTarget) {
  timer_nowtime();
  m.run_for(uint64_t(0xFFFFFFFFu - 100) * sim::kMilli);  // 100 ms before the wrap
  sim::Nanos start = m.now();
  delay_ms(300);  // the target wraps to about 200
  sim::Nanos waited = m.now() - start;
  EXPECT_GE(waited, 299 * sim::kMilli);
  EXPECT_LE(waited, 301 * sim::kMilli);
  EXPECT_LT(timer_nowtime(), 0x80000000u);
}

TEST_F(TimeBase, ClocksAreTheTimeStampCounter) {
  m.run_for(5 * sim::kSecond + 123);  // past 2^32 ticks
  uint64_t full = getclocks64();
  uint32_t low = getclocks();
  EXPECT_GE(full >> 32, 1u);
  // getclocks is one platform call later, a few ticks on.
  EXPECT_LT(uint32_t(low - uint32_t(full)), 1000u);
}

TEST_F(TimeBase, DelayUsCounts999TicksPerMicrosecond) {
  for (uint32_t us : {0u, 1u, 10u, 1000u, 20000u}) {
    sim::Nanos start = m.now();
    delay_us(us);
    sim::Nanos waited = m.now() - start;
    EXPECT_GE(waited, us * 999ull) << us;
    EXPECT_LE(waited, us * 999ull + 20 * sim::kMicro) << us;
  }
}

TEST_F(TimeBase, DelayUsAbsorbsAWrapOfTheLowHalf) {
  m.run_for(0xFFFFFFFFull - 50 * sim::kMicro);  // the low half wraps during the wait
  sim::Nanos start = m.now();
  delay_us(200);
  sim::Nanos waited = m.now() - start;
  EXPECT_GE(waited, 200 * 999ull);
  EXPECT_LE(waited, 200 * 999ull + 20 * sim::kMicro);
}

}  // namespace
