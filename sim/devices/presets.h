// The SoC models the board can be built with: what identifies each one in
// PCI configuration space, and which functions it has.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

constexpr uint16_t kSocVendor = 0x17F3;
constexpr uint32_t kDev12IdOfModel21 = 0x101017F3;  // device 12's ID on model 21
constexpr uint32_t kDev12IdOther = 0x102017F3;

struct Preset {
  int model;                 // the model code the firmware derives
  char signature[5];         // north-bridge register 0x90, first character lowest
  uint8_t nb_revision;       // north bridge, register 0x08
  uint8_t sb_revision;       // south bridge, register 0x08
  uint32_t dev12_id;         // bus 0 device 12 function 0, register 0x00
  bool nb_function1;         // bus 0 device 0 function 1 present
  bool sb_function1;         // bus 0 device 7 function 1 present

  // ---- on-chip controllers and UART configuration of the model ----------
  // Later work adds here what its device needs from the model (e.g. the USB
  // device controller at device 0x0F and the CAN controller at device 0x11
  // on model 51, and the UART configuration words), with the values for
  // each preset in presets.cpp.
};

// ---- UARTs: the configuration the BIOS leaves (sim/devices/soc_uarts.cpp) -------
// One UART as its configuration word starts: I/O base and 4-bit IRQ
// routing code; clocks start at 115200 (SBCLK, CS, HCS and turbo clear) and
// FIFOs at 16 bytes.
struct UartPreset {
  uint16_t base;
  uint8_t route;
};
// The model's UARTs, COM1 first; empty for a model without them.
const std::vector<UartPreset>& uart_presets(int model);
// Model 51: I/O base of the block of UART configuration words (register
// 0x60 of the south bridge, decode left off).
constexpr uint16_t kUartBlockBase = 0x0C00;

// ---- USB device controller and CAN controller (PCI functions) ---------
// Bus 0 device 0x0F (USB, BAR0 I/O) and device 0x11 (CAN, BAR0 memory, BAR1
// I/O), with the interrupt line the BIOS left; nullptr on a model without
// them.
constexpr uint8_t kUsbDev = 0x0F;
constexpr uint8_t kCanDev = 0x11;
constexpr uint16_t kUsbDeviceId = 0x1051;
constexpr uint16_t kCanDeviceId = 0x1052;
struct UsbPreset {
  uint16_t io_base;
  uint8_t irq;
};
struct CanPreset {
  uint32_t mmio_base;
  uint16_t io_base;
  uint8_t irq;
};
const UsbPreset* usb_preset(int model);
const CanPreset* can_preset(int model);

// Every model, in order of model code.
const std::vector<Preset>& presets();
// The preset of `model`, or nullptr for an unknown code.
const Preset* find_preset(int model);

}  // namespace sim
