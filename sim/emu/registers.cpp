/*
 * Changes the carry flag alone and moves the seven general registers in bulk, with kGeneral fixing
 * the order that arrays and record fields must share.
 */
#include "sim/emu/registers.h"

namespace sim::emu {

void Registers::set_carry(bool on) {
  uint32_t f = get(UC_X86_REG_EFLAGS);
  set(UC_X86_REG_EFLAGS, on ? f | kFlagCarry : f & ~uint32_t(kFlagCarry));
}

void Registers::to_call(RealModeCall& r) const {
  auto v = read(kGeneral);
  r.eax = v[0], r.ebx = v[1], r.ecx = v[2], r.edx = v[3], r.esi = v[4], r.edi = v[5], r.ebp = v[6];
}

void Registers::from_call(const RealModeCall& r) {
  write(kGeneral, std::array<uint32_t, 7>{r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp});
}

// Reads the bound instance and writes target; ESP, EIP, flags and segments are not carried over.
void Registers::copy_general(uc_engine* target) const {
  auto v = read(kGeneral);
  std::array<void*, 7> from;
  for (size_t i = 0; i < v.size(); ++i) from[i] = &v[i];
  uc_reg_write_batch(target, const_cast<int*>(kGeneral.data()), from.data(), int(v.size()));
}

}  // namespace sim::emu
