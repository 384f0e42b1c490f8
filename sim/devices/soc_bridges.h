// The SoC's own PCI functions: the north bridge (bus 0 device 0), the south
// bridge (device 7) with their second functions where the model has them,
// and device 12. The south bridge's chip configuration registers (pin
// functions, GPIO and crossbar bases, UART configuration, clocks) are plain
// read/write registers here; other models follow them through observers.
#pragma once

#include <cstdint>

#include "pci_host.h"
#include "presets.h"

namespace sim {

// North bridge, function 0.
constexpr uint8_t NB_SIGNATURE = 0x90;  // four ASCII characters, first in the lowest byte
// South bridge, function 0.
constexpr uint8_t SB_UART0_ROUTE = 0x53;   // 8 bits: IRQ routing, CS
constexpr uint8_t SB_UART0_CONFIG = 0x54;  // 32 bits: base, HCS
constexpr uint8_t SB_UART_BLOCK = 0x60;    // 16 bits: UART configuration block base, bit 0 decode
constexpr uint8_t SB_GPIO_BASE = 0x62;     // 16 bits: GPIO configuration block base, bit 0 decode
constexpr uint8_t SB_CROSSBAR_BASE = 0x64; // 16 bits: pin crossbar base, bit 0 decode
constexpr uint8_t SB_UART_CONFIG = 0xA0;   // 4 x 32 bits (0xA0-0xAC), on function 1 too
constexpr uint8_t SB_CLOCK = 0xC0;         // 32 bits: bit 31 SBCLK

constexpr uint8_t kNorthBridgeDev = 0;
constexpr uint8_t kSouthBridgeDev = 7;
constexpr uint8_t kDev12 = 12;

class SocBridges {
 public:
  SocBridges(PciHost& pci, const Preset& preset);

  PciFunction& nb() { return *nb_; }
  PciFunction* nb1() { return nb1_; }  // nullptr where the model has none
  PciFunction& sb() { return *sb_; }
  PciFunction* sb1() { return sb1_; }
  PciFunction& dev12() { return *dev12_; }

  // A 16-bit base register with a decode-enable bit 0 (0x60, 0x62, 0x64):
  // `fn` is told the base (bit 0 clear) and whether decoding is on, after
  // every write of the register.
  void follow_base(uint8_t reg, std::function<void(uint16_t base, bool enabled)> fn);

 private:
  PciFunction* nb_ = nullptr;
  PciFunction* nb1_ = nullptr;
  PciFunction* sb_ = nullptr;
  PciFunction* sb1_ = nullptr;
  PciFunction* dev12_ = nullptr;
};

}  // namespace sim
