/*
 * Converts Unix seconds to DOS's packed date and time and back, through a day count split into
 * 400-year eras of 146097 days. Years are counted from March, so the leap day falls last in its
 * year.
 */
#include "sim/dos/dos_time.h"

#include <algorithm>

namespace sim::emu {

void civil_from_days(int64_t days, int* y, unsigned* m, unsigned* d) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = unsigned(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = int64_t(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int(year + (*m <= 2));
}

int64_t days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = unsigned(y - era * 400);
  // Days before the month, counted from March: April gives (153 + 2) / 5 = 31.
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void to_dos_time(int64_t t, uint16_t* date, uint16_t* time) {
  // Rounds down, so that secs stays within 0 to 86399: t = -1 gives day -1 and second 86399.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  int y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  // Only the year is raised: 1969-12-31 becomes 1980-12-31.
  int year = std::max(y, 1980);
  *date = uint16_t((year - 1980) << 9 | m << 5 | d);
  *time = uint16_t((secs / 3600) << 11 | (secs / 60 % 60) << 5 | (secs % 60) / 2);
}

std::optional<int64_t> from_dos_time(uint16_t date, uint16_t time) {
  const unsigned m = (date >> 5) & 0xF, d = date & 0x1F;
  const unsigned h = time >> 11, mi = (time >> 5) & 0x3F, s = (time & 0x1F) * 2;
  // Seconds fields 30 and 31 come out as 60 and 62 and are refused.
  if (m < 1 || m > 12 || d == 0 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // A day past its month's end runs on into the next month.
  return (days_from_civil(1980 + (date >> 9), m, 1) + int64_t(d - 1)) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace sim::emu
