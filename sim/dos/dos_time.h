// DOS's packed date and time (the form of file times in INT 21h 57h and in
// a found file's entry) from Unix seconds and back; the board's clock is UTC.
#pragma once

#include <cstdint>
#include <optional>

namespace sim::emu {

// The board's one calendar (proleptic Gregorian): days since 1970-01-01
// to a date and back.
void civil_from_days(int64_t days, int* y, unsigned* m, unsigned* d);
int64_t days_from_civil(int y, unsigned m, unsigned d);

// Times before 1980, the first DOS date, give 1980's date.
void to_dos_time(int64_t unix_seconds, uint16_t* date, uint16_t* time);
// Nothing when the date or the time is not one.
std::optional<int64_t> from_dos_time(uint16_t date, uint16_t time);

}  // namespace sim::emu
