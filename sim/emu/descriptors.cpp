/*
 * Converts segment descriptors between the i386's scattered 8-byte form and a plain struct whose
 * limit is always in bytes, the granular flag deciding the scaling.
 */
#include "sim/emu/descriptors.h"

namespace sim::emu {

uint64_t encode(const Descriptor& d) {
  uint32_t limit = d.limit;
  // The low 12 bits are lost here: 0x100000 is stored as 0x100 and decodes as 0x100FFF.
  if (d.flags & kFlagGranular) limit >>= 12;
  return uint64_t(limit & 0xFFFF) | uint64_t(d.base & 0xFFFFFF) << 16 | uint64_t(d.access) << 40 |
         uint64_t((limit >> 16) & 0xF) << 48 | uint64_t(d.flags & 0xF) << 52 | uint64_t(d.base >> 24) << 56;
}

Descriptor decode(uint64_t raw) {
  Descriptor d;
  d.base = uint32_t((raw >> 16) & 0xFFFFFF) | uint32_t(raw >> 56) << 24;
  d.limit = uint32_t(raw & 0xFFFF) | uint32_t((raw >> 48) & 0xF) << 16;
  d.access = uint8_t(raw >> 40);
  d.flags = uint8_t((raw >> 52) & 0xF);
  // The limit is the last valid offset, so a raw 0 still spans one page, up to 0xFFF.
  if (d.flags & kFlagGranular) d.limit = d.limit << 12 | 0xFFF;
  return d;
}

Descriptor make_segment(uint32_t base, uint32_t limit, uint8_t access, bool big) {
  Descriptor d;
  d.base = base;
  d.limit = limit;
  d.access = access;
  d.flags = big ? kFlagBig : 0;
  if (limit > 0xFFFFF) d.flags |= kFlagGranular;
  return d;
}

}  // namespace sim::emu
