// 64-bit division for i386, which the compiler calls by these names: the
// firmware's clock arithmetic divides 64-bit values. Shift and subtract,
// with the 32-bit division whenever both sides fit 32 bits.
#include <stdint.h>

#include "rt_name.h"

namespace {

uint64_t divmod(uint64_t n, uint64_t d, uint64_t* rem) {
  if (d == 0) {
    // As the processor's DIV: a division by zero raises the divide error.
    volatile uint32_t zero = 0;
    uint32_t q = (uint32_t)n / zero;
    if (rem) *rem = 0;
    return q;
  }
  if ((n >> 32) == 0 && (d >> 32) == 0) {
    uint32_t a = (uint32_t)n, b = (uint32_t)d;
    if (rem) *rem = a % b;
    return a / b;
  }
  uint64_t q = 0, r = 0;
  int bits = 64;
  while (bits > 0 && (n >> 63) == 0) {  // skip the leading zeros of n
    n <<= 1;
    --bits;
  }
  for (; bits > 0; --bits) {
    bool carry = (r >> 63) != 0;  // the shifted remainder passes 2^64, so it exceeds d
    r = (r << 1) | (n >> 63);
    n <<= 1;
    q <<= 1;
    if (carry || r >= d) {
      r -= d;
      q |= 1;
    }
  }
  if (rem) *rem = r;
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
