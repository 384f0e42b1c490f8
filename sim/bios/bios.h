// The board's BIOS as the firmware finds it: the default protected-mode
// handlers of the sixteen IRQ vectors, which acknowledge the interrupt
// controllers as a BIOS handler would and count what they saw. IRQ 0's
// handler keeps the BIOS tick count at 0040:006C, which DOS's clock and a
// program's uclock read beside the 8254.
#pragma once

#include <array>
#include <cstdint>

#include "sim/machine/machine.h"

namespace sim {

class Bios {
 public:
  explicit Bios(Machine& m);
  ~Bios();
  // Interrupts of IRQ `irq` that reached the default handler.
  uint64_t default_count(int irq) const { return counts_.at(irq); }
  // Of those, spurious IRQ 7 / 15 (nothing was in service).
  uint64_t spurious_count() const { return spurious_; }
  static int vector_of(int irq) { return irq < 8 ? 0x08 + irq : 0x68 + irq; }

  // The BIOS data area's timer fields.
  static constexpr uint32_t kTickCount = 0x46C;      // dword: ticks since midnight
  static constexpr uint32_t kMidnight = 0x470;       // byte: set when the count passed midnight
  static constexpr uint32_t kTicksPerDay = 0x1800B0;  // 65536-count ticks in 24 hours
  uint32_t ticks() const;

  void handle(int irq);  // the default handler's work (EOI, count)

 private:
  Machine& m_;
  std::array<uint64_t, 16> counts_{};
  uint64_t spurious_ = 0;
};

}  // namespace sim
