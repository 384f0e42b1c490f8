// 64-bit division for i386, which the compiler calls by these names: the
// firmware's clock arithmetic divides 64-bit values. A 32-bit divisor takes
// one or two of the processor's 64-by-32 divisions; a wider one is
// normalised so that one division estimates the quotient to within one.
#include <stdint.h>

#include "rt_name.h"

namespace {

// (hi:lo) / d for hi < d, so that the quotient fits 32 bits: one DIV.
uint32_t div64by32(uint32_t hi, uint32_t lo, uint32_t d, uint32_t* rem) {
#if defined(__i386__)
  uint32_t q, r;
  __asm__("divl %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
  *rem = r;
  return q;
#else
  uint64_t n = (uint64_t)hi << 32 | lo;
  *rem = (uint32_t)(n % d);
  return (uint32_t)(n / d);
#endif
}

int leading_zeros32(uint32_t v) {
  int n = 0;
  while (!(v & 0x80000000u)) {
    v <<= 1;
    ++n;
  }
  return n;
}

uint64_t divmod(uint64_t n, uint64_t d, uint64_t* rem) {
  if (d == 0) {
    // As the processor's DIV: a division by zero raises the divide error.
    volatile uint32_t zero = 0;
    uint32_t q = (uint32_t)n / zero;
    if (rem) *rem = 0;
    return q;
  }
  uint32_t n_hi = (uint32_t)(n >> 32), n_lo = (uint32_t)n;
  uint32_t d_hi = (uint32_t)(d >> 32), d_lo = (uint32_t)d;
  if (d_hi == 0) {
    uint32_t r;
    if (n_hi < d_lo) {
      uint32_t q = div64by32(n_hi, n_lo, d_lo, &r);
      if (rem) *rem = r;
      return q;
    }
    // The high word first; its remainder leads the low word's division.
    uint32_t q_hi = n_hi / d_lo;
    uint32_t q_lo = div64by32(n_hi % d_lo, n_lo, d_lo, &r);
    if (rem) *rem = r;
    return (uint64_t)q_hi << 32 | q_lo;
  }
  // A divisor of 33 bits or more: shifted so that its top bit is set, its
  // high word divides half the dividend (that quotient fits 32 bits); the
  // estimate, scaled back, is the quotient or one more than it after the
  // decrement, which one comparison settles.
  int s = leading_zeros32(d_hi);
  uint32_t d_top = (uint32_t)((d << s) >> 32);
  uint64_t half = n >> 1;
  uint32_t r;
  uint32_t estimate = div64by32((uint32_t)(half >> 32), (uint32_t)half, d_top, &r);
  uint64_t q = ((uint64_t)estimate << s) >> 31;
  if (q != 0) --q;
  uint64_t left = n - q * d;
  if (left >= d) {
    ++q;
    left -= d;
  }
  if (rem) *rem = left;
  return q;
}

uint64_t magnitude(int64_t v) { return v < 0 ? 0 - (uint64_t)v : (uint64_t)v; }

}  // namespace

extern "C" {

uint64_t QBX_RT(__udivdi3)(uint64_t n, uint64_t d) { return divmod(n, d, nullptr); }

uint64_t QBX_RT(__umoddi3)(uint64_t n, uint64_t d) {
  uint64_t r;
  divmod(n, d, &r);
  return r;
}

uint64_t QBX_RT(__udivmoddi4)(uint64_t n, uint64_t d, uint64_t* rem) { return divmod(n, d, rem); }

// Signed forms truncate toward zero; the remainder takes the dividend's sign.
int64_t QBX_RT(__divdi3)(int64_t n, int64_t d) {
  uint64_t q = divmod(magnitude(n), magnitude(d), nullptr);
  return (n < 0) != (d < 0) ? (int64_t)(0 - q) : (int64_t)q;
}

int64_t QBX_RT(__moddi3)(int64_t n, int64_t d) {
  uint64_t r;
  divmod(magnitude(n), magnitude(d), &r);
  return n < 0 ? (int64_t)(0 - r) : (int64_t)r;
}

int64_t QBX_RT(__divmoddi4)(int64_t n, int64_t d, int64_t* rem) {
  uint64_t r;
  uint64_t q = divmod(magnitude(n), magnitude(d), &r);
  if (rem) *rem = n < 0 ? (int64_t)(0 - r) : (int64_t)r;
  return (n < 0) != (d < 0) ? (int64_t)(0 - q) : (int64_t)q;
}

}  // extern "C"
