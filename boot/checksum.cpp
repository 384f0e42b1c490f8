#include "qbxboot.h"

extern "C" unsigned char Cal_checksum(unsigned char* data, uint32_t len) {
  if (len == 0) return 0xFF;
  // Four bytes a step into a 32-bit sum, cut to 8 bits at the end: the low
  // byte of a sum does not depend on the carries above it.
  const unsigned char* p = data;
  const unsigned char* const end = data + len - 1;
  uint32_t sum = 0;
  for (; end - p >= 4; p += 4) sum += (uint32_t)p[0] + p[1] + p[2] + p[3];
  for (; p != end; ++p) sum += *p;
  return (unsigned char)~sum;
}
