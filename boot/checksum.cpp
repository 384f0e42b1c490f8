#include "qbxboot.h"

extern "C" unsigned char Cal_checksum(unsigned char* data, uint32_t len) {
  unsigned char sum = 0;
  for (uint32_t i = 0; i + 1 < len; ++i) sum = (unsigned char)(sum + data[i]);
  return (unsigned char)(sum ^ 0xFF);
}
