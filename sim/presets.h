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

// Every model, in order of model code.
const std::vector<Preset>& presets();
// The preset of `model`, or nullptr for an unknown code.
const Preset* find_preset(int model);

}  // namespace sim
