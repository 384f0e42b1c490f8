// The runtime's number conversions against the host's C library.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "rt_stdlib.h"

namespace {

TEST(DosNumbers, ConvertAsTheCLibraryDoes) {
  const char* texts[] = {"0", "42", "  -17xyz", "+9", "\t\n 123 ", "-", "+", "", "abc", "0x1F", "0X", "0xg", "-0x10",
                         "077", "08", "0", "2147483647", "2147483648", "-2147483648", "-2147483649",
                         "4294967295", "4294967296", "99999999999999999999999", "-99999999999999999999999",
                         "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                         "18446744073709551615", "18446744073709551616", "zz", "Zz!", "1010", "-1"};
  // Base 0 takes the base from the prefix: "077" gives 63 there but 77 in base 10, and "08" stops
  // before the 8 and gives 0.
  for (const char* t : texts)
    for (int base : {0, 2, 8, 10, 16, 36}) {
      char* mine_end = nullptr;
      char* host_end = nullptr;
      long mine = qbx_rt_strtol(t, &mine_end, base);
      long host = std::strtol(t, &host_end, base);
      EXPECT_EQ(mine, host) << '"' << t << "\" base " << base;
      // Offsets show how much text was taken. Without digits, as in "-", the end is the start of
      // the text, blanks and sign included.
      EXPECT_EQ(mine_end - t, host_end - t) << '"' << t << "\" base " << base;
      // A minus sign is valid here too: "-1" wraps to ULONG_MAX.
      unsigned long umine = qbx_rt_strtoul(t, &mine_end, base);
      unsigned long uhost = std::strtoul(t, &host_end, base);
      EXPECT_EQ(umine, uhost) << "strtoul \"" << t << "\" base " << base;
      EXPECT_EQ(mine_end - t, host_end - t) << "strtoul \"" << t << "\" base " << base;
    }
}

TEST(DosNumbers, RefusesBadBasesAndTakesNoEnd) {
  const char* t = "123";
  for (int base : {-1, 1, 37, 100}) {
    // Starting from null proves that a refused base still stores the start of the text as the end.
    char* end = nullptr;
    EXPECT_EQ(qbx_rt_strtol(t, &end, base), 0);
    EXPECT_EQ(end, t);
  }
  EXPECT_EQ(qbx_rt_strtol("77", nullptr, 8), 63);
}

TEST(DosNumbers, AtoiAndAbs) {
  for (const char* t : {"0", "-5", " 12abc", "x", "2147483647", "-2147483648"}) EXPECT_EQ(qbx_rt_atoi(t), std::atoi(t)) << t;
  // INT_MIN itself is left out because its absolute value does not fit an int, so the host's
  // result is undefined.
  for (int v : {0, 1, -1, INT_MAX, INT_MIN + 1}) EXPECT_EQ(qbx_rt_abs(v), std::abs(v));
  for (long v : {0L, -7L, LONG_MAX, LONG_MIN + 1}) EXPECT_EQ(qbx_rt_labs(v), std::labs(v));
}

}  // namespace
