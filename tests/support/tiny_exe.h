// A minimal MZ program for tests that need one to start: a header of two
// paragraphs, SP 100h, and `module` (by default MOV AX,4C00h; INT 21h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace emutest {

inline std::vector<uint8_t> tiny_exe(const std::vector<uint8_t>& module = {0xB8, 0x00, 0x4C, 0xCD, 0x21}) {
  const uint32_t size = uint32_t(32 + module.size());
  std::vector<uint8_t> f(size, 0);  // sized at once: GCC 12 warns wrongly of an insert past 32 bytes
  f[0] = 'M';
  f[1] = 'Z';
  f[2] = uint8_t(size % 512);
  f[4] = uint8_t((size + 511) / 512);
  f[8] = 2;        // header paragraphs
  f[0x0A] = 0x10;  // min_alloc
  f[0x0C] = 0x20;  // max_alloc
  f[0x11] = 0x01;  // SP 0x100
  f[0x18] = 0x1C;  // relocation table offset (none)
  std::copy(module.begin(), module.end(), f.begin() + 32);
  return f;
}

}  // namespace emutest
