// Number conversions of the C library, as the "C" locale has them. The
// runtime has no errno: a value out of range comes back clamped, as the C
// library returns it (LONG_MAX, LONG_MIN, ULONG_MAX).
#include "rt_stdlib.h"

#define LONG_MAX __LONG_MAX__
#define LONG_MIN (-__LONG_MAX__ - 1L)
#define ULONG_MAX (__LONG_MAX__ * 2UL + 1UL)

namespace {

bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The common part of strtol and strtoul: the magnitude in *value, the sign
// in *negative; false when the magnitude does not fit in an unsigned long.
// *end is set to the first character not taken, or to s when no digit was.
bool parse(const char* s, char** end, int base, unsigned long* value, bool* negative) {
  const char* p = s;
  *value = 0;
  *negative = false;
  if (end) *end = (char*)s;
  if (base < 0 || base == 1 || base > 36) return true;  // no conversion
  while (space(*p)) ++p;
  if (*p == '+' || *p == '-') *negative = *p++ == '-';
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }
  bool fits = true;
  const char* first = p;
  for (int d; (d = digit(*p)) < base; ++p) {
    if (*value > (ULONG_MAX - (unsigned long)d) / (unsigned long)base) fits = false;
    if (fits) *value = *value * (unsigned long)base + (unsigned long)d;
  }
  if (p != first && end) *end = (char*)p;
  if (p == first) *negative = false;
  return fits;
}

}  // namespace

extern "C" {

int QBX_RT(abs)(int v) { return v < 0 ? -v : v; }
long QBX_RT(labs)(long v) { return v < 0 ? -v : v; }

long QBX_RT(strtol)(const char* s, char** end, int base) {
  unsigned long m;
  bool negative;
  bool fits = parse(s, end, base, &m, &negative);
  if (negative) {
    if (!fits || m > (unsigned long)LONG_MAX + 1) return LONG_MIN;
    return m == (unsigned long)LONG_MAX + 1 ? LONG_MIN : -(long)m;
  }
  if (!fits || m > (unsigned long)LONG_MAX) return LONG_MAX;
  return (long)m;
}

unsigned long QBX_RT(strtoul)(const char* s, char** end, int base) {
  unsigned long m;
  bool negative;
  if (!parse(s, end, base, &m, &negative)) return ULONG_MAX;
  return negative ? (unsigned long)0 - m : m;
}

int QBX_RT(atoi)(const char* s) { return (int)QBX_RT(strtol)(s, nullptr, 10); }

}  // extern "C"
