#include "presets.h"

namespace sim {

const std::vector<Preset>& presets() {
  // Models 20-23 share one signature and differ in the bridge revisions and
  // device 12: 1/1/model-21 ID is 21, 1/2/other 22, 2/2/other 23, and any
  // other combination 20.
  static const std::vector<Preset> kPresets = {
      {11, "ZUL1", 1, 1, kDev12IdOther, false, false},
      {20, "ZUL2", 2, 1, kDev12IdOther, true, false},
      {21, "ZUL2", 1, 1, kDev12IdOfModel21, true, false},
      {22, "ZUL2", 1, 2, kDev12IdOther, true, false},
      {23, "ZUL2", 2, 2, kDev12IdOther, true, false},
      {31, "ZUL3", 1, 1, kDev12IdOther, true, false},
      {32, "ZUL5", 1, 1, kDev12IdOther, true, false},
      {41, "ZUL4", 1, 1, kDev12IdOther, true, true},
      {42, "ZUL6", 1, 1, kDev12IdOther, true, true},
      {51, "ZUL7", 1, 1, kDev12IdOther, true, true},
  };
  return kPresets;
}

const std::vector<UartPreset>& uart_presets(int model) {
  // COM1 and COM2 at the PC's addresses and IRQs; the further ports share
  // IRQ 5 and IRQ 9 (the USB device controller and the CAN controller have
  // 10 and 11). Routing codes: 4 -> IRQ 4, 2 -> IRQ 3, 5 -> IRQ 5, 1 -> IRQ 9.
  static const std::vector<UartPreset> kNone;
  static const std::vector<UartPreset> kFour = {{0x3F8, 4}, {0x2F8, 2}, {0x3E8, 5}, {0x2E8, 1}};
  static const std::vector<UartPreset> kNine = {{0x3F8, 4}, {0x2F8, 2}, {0x3E8, 5}, {0x2E8, 1}, {0x4F8, 5},
                                                {0x4E8, 1}, {0x5F8, 5}, {0x5E8, 1}, {0x6F8, 5}};
  static const std::vector<UartPreset> kTen = {{0x3F8, 4}, {0x2F8, 2}, {0x3E8, 5}, {0x2E8, 1}, {0x4F8, 5},
                                               {0x4E8, 1}, {0x5F8, 5}, {0x5E8, 1}, {0x6F8, 5}, {0x6E8, 1}};
  switch (model) {
    case 21:
    case 22:
    case 23:
      return kFour;
    case 41:
    case 42:
      return kNine;
    case 51:
      return kTen;
    default:
      return kNone;
  }
}

const UsbPreset* usb_preset(int model) {
  static const UsbPreset kModel51 = {0xFE00, 10};
  return model == 51 ? &kModel51 : nullptr;
}

const CanPreset* can_preset(int model) {
  static const CanPreset kModel51 = {0xFEB00000, 0xFD00, 11};
  return model == 51 ? &kModel51 : nullptr;
}

const Preset* find_preset(int model) {
  for (const Preset& p : presets())
    if (p.model == model) return &p;
  return nullptr;
}

}  // namespace sim
