// The 64-bit division helpers of i386 against the host's own division.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rt_name.h"

extern "C" {
uint64_t qbx_rt___udivdi3(uint64_t n, uint64_t d);
uint64_t qbx_rt___umoddi3(uint64_t n, uint64_t d);
uint64_t qbx_rt___udivmoddi4(uint64_t n, uint64_t d, uint64_t* rem);
int64_t qbx_rt___divdi3(int64_t n, int64_t d);
int64_t qbx_rt___moddi3(int64_t n, int64_t d);
int64_t qbx_rt___divmoddi4(int64_t n, int64_t d, int64_t* rem);
}

namespace {

std::vector<uint64_t> operands() {
  std::vector<uint64_t> v = {1, 2, 3, 7, 10, 999, 1000, 1193180, 0xFFFFFFFFull, 0x100000000ull, 0x100000001ull,
                             0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull,
                             0xFFFFFFFFFFFFFFFEull, 0x123456789ABCDEFull,
                             // 32-bit divisors below and above the dividend's high word (one or
                             // two 64-by-32 divisions), the clock's product after an hour and a
                             // year, and wide divisors whose quotient estimate is off by one.
                             0x80000000ull, 0x80000001ull, 0x1FFFFFFFFull, 0xFFFFFFFF00000000ull,
                             0xFFFFFFFE00000001ull, 1193180ull * 1000 * 3600, 1193180ull * 1000 * 86400 * 365,
                             0x8000000000000001ull, 0x00000001FFFFFFFEull * 0x7FFFFFFFull};
  std::mt19937_64 rng(15);
  for (int i = 0; i < 200; ++i) v.push_back((rng() >> (rng() % 64)) | 1);  // never 0: a divisor
  return v;
}

TEST(DosDivide, UnsignedMatchesTheHost) {
  auto ops = operands();
  for (uint64_t n : ops)
    for (uint64_t d : ops) {
      uint64_t r = 0;
      ASSERT_EQ(qbx_rt___udivdi3(n, d), n / d) << n << "/" << d;
      ASSERT_EQ(qbx_rt___umoddi3(n, d), n % d) << n << "%" << d;
      ASSERT_EQ(qbx_rt___udivmoddi4(n, d, &r), n / d);
      ASSERT_EQ(r, n % d);
    }
}

TEST(DosDivide, SignedTruncatesTowardZero) {
  auto ops = operands();
  for (uint64_t un : ops)
    for (uint64_t ud : ops)
      for (int signs = 0; signs < 4; ++signs) {
        int64_t n = int64_t(un), d = int64_t(ud);
        if (signs & 1) n = int64_t(0 - un);
        if (signs & 2) d = int64_t(0 - ud);
        if (n == INT64_MIN && d == -1) continue;  // overflows in C as on the processor
        int64_t r = 0;
        ASSERT_EQ(qbx_rt___divdi3(n, d), n / d) << n << "/" << d;
        ASSERT_EQ(qbx_rt___moddi3(n, d), n % d) << n << "%" << d;
        ASSERT_EQ(qbx_rt___divmoddi4(n, d, &r), n / d);
        ASSERT_EQ(r, n % d);
      }
}

// The time base's own division: (d * 1000) / 1193180 over a day of ticks.
TEST(DosDivide, TimeBaseQuotients) {
  for (int64_t d : {int64_t(0), int64_t(1193180), int64_t(1193180) * 86400, int64_t(1) << 52})
    EXPECT_EQ(qbx_rt___divdi3(d * 1000, 1193180), d * 1000 / 1193180);
}

}  // namespace
