// Every SoC model preset identifies itself in PCI configuration space the
// way the firmware reads it.
#include <gtest/gtest.h>

#include <string>

#include "sim/devices/presets.h"
#include "support/sim_fixture.h"

namespace {

using simtest::inl;
using simtest::outl;

// The address port takes a dword-aligned register, so the dword read back is shifted to bring the
// wanted byte to bits 7..0. Register 0x0E selects 0x0C and shifts by 16. The bytes above it stay
// in the result, so callers that want one byte mask it.
uint32_t read_cfg(int dev, int fn, int reg) {
  outl(0xCF8, 0x80000000u | dev << 11 | fn << 8 | (reg & 0xFC));
  return inl(0xCFC) >> (8 * (reg & 3));
}

struct Expect {
  int model;
  const char* signature;
  // Whether function 1 of device 0 (nb1) and of device 7 (sb1) answers.
  bool nb1, sb1;
};

void PrintTo(const Expect& e, std::ostream* os) { *os << "model " << e.model; }

class Preset : public ::testing::TestWithParam<Expect> {};

TEST_P(Preset, IdentifiesItsModel) {
  Expect e = GetParam();
  sim::BoardConfig cfg;
  cfg.model = e.model;
  sim::Board board(cfg);

  uint32_t sig = read_cfg(0, 0, 0x90);
  std::string text;
  // Low byte first, so the text comes out in register byte order.
  for (int i = 0; i < 4; ++i) text += char(sig >> (8 * i));
  EXPECT_EQ(text, e.signature);

  // Models 20-23 share "ZUL2" and differ in the revisions and device 12.
  if (text == "ZUL2") {
    int nb = read_cfg(0, 0, 0x08) & 0xFF, sb = read_cfg(7, 0, 0x08) & 0xFF;
    bool id21 = read_cfg(12, 0, 0x00) == 0x101017F3u;
    // A combination that fits none of 21, 22 and 23 falls through to 20, so a wrong revision on
    // model 22 shows up as "20 is not 22".
    int code = nb == 1 && sb == 1 && id21 ? 21 : nb == 1 && sb == 2 && !id21 ? 22 : nb == 2 && sb == 2 && !id21 ? 23 : 20;
    EXPECT_EQ(code, e.model);
  }

  // All ones is what a configuration read returns when no function answers.
  EXPECT_NE(read_cfg(7, 0, 0x00), 0xFFFFFFFFu);
  EXPECT_NE(read_cfg(12, 0, 0x00), 0xFFFFFFFFu);
  EXPECT_EQ(read_cfg(0, 1, 0x00) != 0xFFFFFFFFu, e.nb1);
  EXPECT_EQ(read_cfg(7, 1, 0x00) != 0xFFFFFFFFu, e.sb1);
  // Function 0 says whether the device has more functions (a bus scan
  // skips the others otherwise).
  EXPECT_EQ((read_cfg(0, 0, 0x0E) & 0x80) != 0, e.nb1);
  EXPECT_EQ((read_cfg(7, 0, 0x0E) & 0x80) != 0, e.sb1);
}

INSTANTIATE_TEST_SUITE_P(AllModels, Preset,
                         ::testing::Values(Expect{11, "ZUL1", false, false}, Expect{20, "ZUL2", true, false},
                                           Expect{21, "ZUL2", true, false}, Expect{22, "ZUL2", true, false},
                                           Expect{23, "ZUL2", true, false}, Expect{31, "ZUL3", true, false},
                                           Expect{32, "ZUL5", true, false}, Expect{41, "ZUL4", true, true},
                                           Expect{42, "ZUL6", true, true}, Expect{51, "ZUL7", true, true}),
                         [](const auto& info) { return "model" + std::to_string(info.param.model); });

TEST(Presets, EveryModelCodeHasOneAndTheDefaultIs51) {
  // Matches the ten entries of AllModels; a new preset has to be added to that list and counted
  // here.
  EXPECT_EQ(sim::presets().size(), 10u);
  EXPECT_EQ(sim::find_preset(33), nullptr);
  EXPECT_EQ(sim::BoardConfig{}.model, 51);
  sim::Board board;
  EXPECT_EQ(board.preset().model, 51);
}

}  // namespace
