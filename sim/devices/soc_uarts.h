// The chip's UARTs on the board: one 16550 model per UART of the SoC model,
// placed, routed, clocked and FIFO-sized by the chip's configuration
// registers (south bridge, or the I/O block of configuration words on
// model 51), and following every configuration write that moves a port.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/machine/machine.h"
#include "presets.h"
#include "soc_bridges.h"
#include "uart16550.h"

namespace sim {

class SocUarts {
 public:
  // Bits of a UART configuration word (UARTs 1..8, and every word of the
  // model-51 block).
  static constexpr uint32_t kBase = 0x0000FFFF;
  static constexpr unsigned kRouteShift = 16;  // bits 19..16
  static constexpr uint32_t kHcs = 1u << 20;
  static constexpr uint32_t kFifo32 = 1u << 21;  // model 51
  static constexpr uint32_t kCs = 1u << 22;      // turbo on model 23
  static constexpr uint32_t kEnable = 1u << 23;  // model 51
  // UART 0 on the south bridge: 0x54 bit 16 HCS; 0x53 bits 3..0 routing, bit 6 CS.
  static constexpr uint32_t kUart0Hcs = 1u << 16;
  static constexpr uint8_t kUart0Cs = 0x40;
  static constexpr uint32_t kSbclk = 0x80000000u;  // register 0xC0
  static constexpr int kBlockWords = 10;

  // IRQ of a 4-bit routing code (0: not routed).
  static int irq_of_route(unsigned code);

  SocUarts(Machine& m, SocBridges& bridges, const Preset& preset);
  ~SocUarts();
  SocUarts(const SocUarts&) = delete;
  SocUarts& operator=(const SocUarts&) = delete;

  int count() const { return int(uarts_.size()); }
  Uart16550& uart(int n) { return *uarts_.at(n); }   // n = 0 is COM1
  Uart16550* at_base(uint16_t base);                 // the UART decoding at base, or nullptr
  uint32_t block_word(int n) const { return block_.at(n); }

  // Re-reads the configuration and applies it to every UART.
  void apply();

 private:
  struct Setting {
    uint16_t base = 0;
    int irq = 0;
    uint32_t max_rate = 0;
    unsigned fifo = 16;
  };
  Setting setting_of(int n) const;
  uint32_t word_of(int n) const;  // configuration word on the south bridge
  void map_block(uint16_t base, bool enabled);

  Machine& m_;
  SocBridges& bridges_;
  int model_;
  std::vector<std::unique_ptr<Uart16550>> uarts_;
  std::vector<uint32_t> block_;  // model 51's configuration words
  int block_handle_ = 0;
};

}  // namespace sim
