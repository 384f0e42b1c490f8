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

const Preset* find_preset(int model) {
  for (const Preset& p : presets())
    if (p.model == model) return &p;
  return nullptr;
}

}  // namespace sim
