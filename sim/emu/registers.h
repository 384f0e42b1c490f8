// The registers of the emulator instance that runs now (the engine keeps
// one for real mode and one for protected mode; a mode switch binds the
// other): one at a time, several in one call, and the general registers
// in and out of a real-mode call record.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/dos/real_mode_call.h"

namespace sim::emu {

class Registers {
 public:
  void bind(uc_engine* uc) { uc_ = uc; }
  uc_engine* bound() const { return uc_; }

  uint32_t get(int id) const {
    uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
  }
  void set(int id, uint32_t v) { uc_reg_write(uc_, id, &v); }
  // False when the CPU refuses the selector.
  bool set_seg(int id, uint16_t sel) { return uc_reg_write(uc_, id, &sel) == UC_ERR_OK; }
  // The low 16 bits of a register; the upper half stays.
  void set16(int id, uint16_t v) { set(id, (get(id) & 0xFFFF0000u) | v); }
  uint16_t ax() const { return uint16_t(get(UC_X86_REG_EAX)); }
  void set_ax(uint16_t v) { set16(UC_X86_REG_EAX, v); }
  void set_carry(bool on);

  // Several registers in one call into the emulator.
  template <size_t N>
  std::array<uint32_t, N> read(const std::array<int, N>& ids) const {
    std::array<uint32_t, N> out{};
    std::array<void*, N> to;
    for (size_t i = 0; i < N; ++i) to[i] = &out[i];
    uc_reg_read_batch(uc_, const_cast<int*>(ids.data()), to.data(), int(N));
    return out;
  }
  template <size_t N>
  void write(const std::array<int, N>& ids, const std::array<uint32_t, N>& values) {
    std::array<void*, N> from;
    for (size_t i = 0; i < N; ++i) from[i] = const_cast<uint32_t*>(&values[i]);
    uc_reg_write_batch(uc_, const_cast<int*>(ids.data()), from.data(), int(N));
  }

  // EAX, EBX, ECX, EDX, ESI, EDI and EBP, to and from a real-mode call
  // record (its segments, flags and stack are the caller's business).
  static constexpr std::array<int, 7> kGeneral = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                                  UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP};
  void to_call(RealModeCall& r) const;
  void from_call(const RealModeCall& r);
  // The general registers into another instance (a mode switch).
  void copy_general(uc_engine* target) const;

 private:
  uc_engine* uc_ = nullptr;
};

}  // namespace sim::emu
