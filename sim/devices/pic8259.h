// The two cascaded 8259A interrupt controllers of the PC (master at
// 0x20/0x21, slave at 0xA0/0xA1, slave INT on master IR2) and the chipset's
// edge/level control registers (ELCR, ports 0x4D0/0x4D1).
#pragma once

#include <cstdint>

#include "sim/machine/machine.h"

namespace sim {

// One 8259A. Register semantics follow the chip: ICW1-ICW4 initialisation,
// OCW1 (mask), OCW2 (EOI and rotation), OCW3 (read select, poll, special
// mask). Fixed or rotating priority; edge or level sensing per line.
class Pic8259 {
 public:
  explicit Pic8259(bool master) : master_(master) {}

  // Port offset 0 (A0 = 0) and 1 (A0 = 1).
  uint8_t read(uint32_t offset);
  void write(uint32_t offset, uint8_t value);

  // The level of input IRn.
  void set_input(int line, bool level);
  // Lines sensed by level (ELCR bits, or LTIM of ICW1 for every line).
  void set_level_mask(uint8_t mask);

  // INT output: an unmasked request of higher priority than every line in
  // service is pending. Kept up to date by every change of the inputs and
  // registers, so reading it (at every interrupt point) costs nothing.
  bool int_output() const { return out_; }
  // The first INTA cycle: the line the chip puts in service, or -1 when no
  // request is left (the chip then answers with IR7, a spurious interrupt,
  // and sets no ISR bit).
  int acknowledge();
  // The vector of line `line` in the second INTA cycle.
  uint8_t vector(int line) const { return uint8_t((icw2_ & 0xF8) | (line & 7)); }

  // The state the board's BIOS leaves: initialised in 8086 mode with vector
  // base `base`, cascade byte `icw3` and mask `imr`.
  void bios_init(uint8_t base, uint8_t icw3, uint8_t imr);

  uint8_t irr() const { return irr_; }
  uint8_t isr() const { return isr_; }
  uint8_t imr() const { return imr_; }
  bool auto_eoi() const { return auto_eoi_; }
  bool initialised() const { return init_step_ == 0 && ready_; }
  const bool* int_output_flag() const { return &out_; }

  // Called whenever the INT output may have changed (for the cascade).
  void on_output(std::function<void(bool)> fn) { output_ = std::move(fn); }

 private:
  int priority_of(uint8_t mask) const;  // highest-priority line in mask, or -1
  int pending_line() const;             // the line that would be acknowledged, or -1
  bool compute_output() const;          // what int_output() must read now
  void eoi(int line, bool rotate);
  void update();

  uint8_t irr_ = 0, isr_ = 0, imr_ = 0xFF;
  uint8_t input_ = 0;        // levels of IR0-IR7
  uint8_t level_mask_ = 0;   // ELCR bits
  bool ltim_ = false;        // ICW1 bit 3: every line level sensed
  uint8_t icw2_ = 0, icw3_ = 0;
  uint8_t lowest_ = 7;       // line of lowest priority (rotation)
  int init_step_ = 0;        // 0: operating; 2, 3, 4: expecting that ICW
  bool need_icw4_ = false, single_ = false;
  bool ready_ = false;       // an ICW1 sequence has completed
  bool auto_eoi_ = false, rotate_on_aeoi_ = false, sfnm_ = false;
  bool read_isr_ = false, poll_ = false, special_mask_ = false;
  bool out_ = false;
  bool master_;              // ICW3 names slave lines (master) or the slave's ID
  std::function<void(bool)> output_;
};

// The pair as the board wires it: IRQ lines 0, 1, 3-7 to the master, 8-15 to
// the slave; master IR2 is the slave's INT (line 2 carries nothing else).
class PicPair {
 public:
  static constexpr uint16_t kMasterPort = 0x20;
  static constexpr uint16_t kSlavePort = 0xA0;
  static constexpr uint16_t kElcrPort = 0x4D0;
  static constexpr int kCascadeLine = 2;
  // ELCR bits of IRQ 0, 1, 2, 8 and 13 are fixed at edge by the chipset.
  static constexpr uint8_t kElcrMask[2] = {0xF8, 0xDE};

  explicit PicPair(Machine& m);
  ~PicPair();
  PicPair(const PicPair&) = delete;
  PicPair& operator=(const PicPair&) = delete;

  Pic8259& master() { return master_; }
  Pic8259& slave() { return slave_; }
  uint8_t elcr(int n) const { return elcr_[n & 1]; }
  void set_elcr(int n, uint8_t value);

  // Both chips programmed again as the BIOS leaves them (a machine reset);
  // the ELCR keeps its lines.
  void reset_to_bios();

  // The CPU's view: INTR, and the INTA sequence giving the vector.
  bool intr() const { return master_.int_output(); }
  // The master's INT output as a flag the CPU can read without a call.
  const bool* intr_flag() const { return master_.int_output_flag(); }
  int acknowledge();

 private:
  Machine& m_;
  Pic8259 master_, slave_;
  uint8_t elcr_[2] = {0, 0};
  int maps_[3] = {0, 0, 0};
};

}  // namespace sim
