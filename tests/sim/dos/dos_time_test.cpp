// The board's calendar and DOS's packed date and time.
#include <gtest/gtest.h>

#include "sim/dos/dos_time.h"

namespace {

using sim::emu::from_dos_time;
using sim::emu::to_dos_time;

// Years from 1980 go in bits 9 to 15, the month in bits 5 to 8, the day below: 2026-01-01 is 46 <<
// 9 | 1 << 5 | 1 = 0x5C21. No field is checked, so the tests can pack month 0 or 13.
constexpr uint16_t dos_date(int y, int m, int d) { return uint16_t((y - 1980) << 9 | m << 5 | d); }
// Seconds are stored halved, so 58 and 59 both pack as 29; hence an odd second such as 951782399
// comes back as 58.
constexpr uint16_t dos_time(int h, int mi, int s) { return uint16_t(h << 11 | mi << 5 | s / 2); }

TEST(DosTime, UnixSecondsToDosDateAndTime) {
  struct Case {
    int64_t seconds;
    uint16_t date, time;
  };
  // Years before 1980 keep their month, day and time but take 1980 as the year: -1 is 1969-12-31
  // 23:59:59.
  const Case cases[] = {
      {1767225600, dos_date(2026, 1, 1), dos_time(0, 0, 0)},             // the board's power-on
      {315532800, dos_date(1980, 1, 1), dos_time(0, 0, 0)},              // DOS's first day
      {951782399, dos_date(2000, 2, 28), dos_time(23, 59, 58)},          // before a leap day
      {951868800, dos_date(2000, 3, 1), dos_time(0, 0, 0)},              // after it
      {4102444799, dos_date(2099, 12, 31), dos_time(23, 59, 58)},
      {173000000, dos_date(1980, 6, 26), dos_time(7, 33, 20)},           // 1975: 1980's year
      {-1, dos_date(1980, 12, 31), dos_time(23, 59, 58)},                // before 1970
  };
  for (const Case& c : cases) {
    uint16_t date = 0, time = 0;
    to_dos_time(c.seconds, &date, &time);
    EXPECT_EQ(date, c.date) << c.seconds;
    EXPECT_EQ(time, c.time) << c.seconds;
  }
}

TEST(DosTime, DosDateAndTimeToUnixSeconds) {
  EXPECT_EQ(from_dos_time(dos_date(2026, 1, 1), dos_time(0, 0, 0)), 1767225600);
  EXPECT_EQ(from_dos_time(dos_date(2000, 2, 29), dos_time(12, 0, 0)), 951825600);
  // February 2001 has 28 days, so day 30 lands two days on, on 2 March.
  EXPECT_EQ(from_dos_time(dos_date(2001, 2, 30), 0), from_dos_time(dos_date(2001, 3, 2), 0))
      << "a day past its month's end runs on";
  for (uint16_t date : {uint16_t(dos_date(2026, 0, 1)), uint16_t(dos_date(2026, 13, 1)), uint16_t(dos_date(2026, 1, 0))})
    EXPECT_FALSE(from_dos_time(date, 0)) << date;
  // Hour 24 fits the five-bit field, so the value itself must be refused.
  EXPECT_FALSE(from_dos_time(dos_date(2026, 1, 1), uint16_t(24 << 11)));
  EXPECT_FALSE(from_dos_time(dos_date(2026, 1, 1), uint16_t(60 << 5)));
  EXPECT_FALSE(from_dos_time(dos_date(2026, 1, 1), uint16_t(30)));  // 60 seconds
}

}  // namespace
