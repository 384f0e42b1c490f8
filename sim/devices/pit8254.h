// The 8254 programmable interval timer: three 16-bit down counters clocked
// at 1193180 Hz, reached through ports 0x40-0x42 (counters) and 0x43
// (control word). Counter 0's output drives IRQ 0; the BIOS leaves it in
// mode 3 with a count of 65536, the 18.2 Hz tick of DOS's clock.
//
// The counters follow virtual time: nothing is stepped. A counter's value
// and output are worked out from the time its count was loaded; counter
// 0's output edges are events of the machine's queue. Modes 0, 2, 3 and 4
// count as on the chip; 1 and 5 wait for a gate edge, which counter 0
// (gate tied high) never sees. Counter latch and read-back commands freeze
// the count (and the status) until it is read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/machine/machine.h"

namespace sim {

namespace pit_reg {
constexpr uint16_t kBase = 0x40;
constexpr unsigned kCounter0 = 0, kCounter1 = 1, kCounter2 = 2, kControl = 3;
}  // namespace pit_reg

namespace pit_bit {
constexpr uint8_t kSelect = 0xC0;     // control word: counter, or 3 = read-back
constexpr uint8_t kAccess = 0x30;     // 0 latch, 1 LSB, 2 MSB, 3 LSB then MSB
constexpr uint8_t kMode = 0x0E;
constexpr uint8_t kBcd = 0x01;
constexpr uint8_t kReadBackNoCount = 0x20;   // read-back: do not latch the count
constexpr uint8_t kReadBackNoStatus = 0x10;  // read-back: do not latch the status
constexpr uint8_t kStatusOut = 0x80;
constexpr uint8_t kStatusNullCount = 0x40;   // a count was written but not loaded yet
}  // namespace pit_bit

class Pit8254 {
 public:
  static constexpr uint64_t kInputHz = 1193180;

  // `irq0`: the line counter 0's output drives (may be null).
  Pit8254(Machine& m, IrqLine* irq0);
  ~Pit8254();
  Pit8254(const Pit8254&) = delete;
  Pit8254& operator=(const Pit8254&) = delete;

  // What the BIOS programs at power-on: counter 0 in mode 3 with count
  // 65536 (IRQ 0 at 18.2 Hz), counter 1 in mode 2 with 18 (refresh).
  void bios_init();

  uint8_t read(unsigned offset);
  void write(unsigned offset, uint8_t value);

  // The value counting down now and the output, for tests and the board.
  uint16_t count(int counter) const;
  bool out(int counter) const;

 private:
  struct Counter {
    uint8_t mode = 0;
    uint8_t access = 3;
    bool bcd = false;
    uint32_t reload = 0x10000;  // the count in clock pulses (0 written = 65536 or 10000 in BCD)
    bool counting = false;
    Nanos loaded_at = 0;
    bool write_msb = false;     // the next count byte is the MSB (access 3)
    uint8_t low = 0;            // the LSB written so far
    bool read_msb = false;      // the next read gives the MSB (access 3)
    std::optional<uint16_t> latched;
    bool latch_msb = false;
    std::optional<uint8_t> status;
    bool null_count = false;
  };
  uint64_t ticks(const Counter& c) const;  // clock pulses since the count was loaded
  uint16_t value(const Counter& c) const;
  bool output(const Counter& c) const;
  uint8_t status_of(const Counter& c) const;
  void control(uint8_t value);
  void load(int index, uint32_t count);
  // The next tick at or after `from` at which counter 0's output changes.
  std::optional<uint64_t> next_edge(const Counter& c, uint64_t from) const;
  void schedule_irq();
  void update_irq();

  Machine& m_;
  std::array<Counter, 3> c_{};
  IrqPin irq_;
  EventId edge_event_ = 0;
  int map_ = 0;
};

}  // namespace sim
