// The x87 state of the interrupted flow across ISRs and DPCs that use the
// FPU: really saved and restored where the line or the DPC says so.
#include <gtest/gtest.h>

#include "irq_fixture.h"

namespace irqtest {
namespace {

constexpr uint16_t kInitCw = 0x037F;  // the control word after FNINIT / FNSAVE
constexpr uint16_t kMainCw = 0x067F;  // the main flow's: round down, double precision
constexpr uint16_t kIsrCw = 0x0F7F;   // what the FPU user leaves behind

uint16_t fpu_cw() {
  uint16_t cw;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}
void set_fpu_cw(uint16_t cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }
// Registers in use on the x87 stack, from the tag word of FNSTENV (which
// masks all exceptions afterwards, so the image is loaded back at once).
int fpu_depth() {
  uint16_t env[14];
  __asm__ __volatile__("fnstenv %0\n\tfldenv %0" : "+m"(env));
  int used = 0;
  for (int r = 0; r < 8; ++r) used += ((env[4] >> (2 * r)) & 3) != 3;
  return used;
}
// An FPU user that changes the control word and leaves two values on the
// stack; it records the control word it found.
uint16_t use_fpu() {
  uint16_t found = fpu_cw();
  set_fpu_cw(kIsrCw);
  __asm__ __volatile__("fld1\n\tfldpi");
  return found;
}
void reset_fpu() {
  __asm__ __volatile__("fninit");
  set_fpu_cw(kInitCw);
}

struct FpuCase {
  const char* name;
  int setting;    // of the line
  bool in_dpc;    // the FPU user is a DPC queued by the ISR
  int dpc_flags;
  bool saved;     // the main flow's state is expected back
};
void PrintTo(const FpuCase& c, std::ostream* os) { *os << c.name; }

class FpuState : public IrqTest, public ::testing::WithParamInterface<FpuCase> {
 protected:
  void TearDown() override { reset_fpu(); }
};

TEST_P(FpuState, InterruptedFlowKeepsItsX87State) {
  const FpuCase& c = GetParam();
  RequestDevice dev(m(), 0x180, 5);
  int found = -1;
  Deferred user{[&] { found = use_fpu(); }, c.dpc_flags};
  Isr isr{claim(dev, ISR_HANDLED, [&] {
    if (c.in_dpc)
      irq_TriggerDPC(user.dpc);
    else
      found = use_fpu();
  })};
  io_DisableINT();
  irq_Setting(5, c.setting);
  ASSERT_EQ(isr.install(5), 1);
  io_RestoreINT();

  reset_fpu();
  set_fpu_cw(kMainCw);
  dev.raise_in(sim::kMicro);
  bool served = wait_until([&] { return found >= 0; });
  uint16_t cw = fpu_cw();
  int depth = fpu_depth();
  reset_fpu();
  ASSERT_TRUE(served);
  if (c.saved) {
    EXPECT_EQ(found, kInitCw);  // FNSAVE re-initialised the FPU for the user
    EXPECT_EQ(cw, kMainCw);
    EXPECT_EQ(depth, 0);
  } else {
    EXPECT_EQ(found, kMainCw);  // the user ran on the main flow's state ...
    EXPECT_EQ(cw, kIsrCw);      // ... and left its own behind
    EXPECT_EQ(depth, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Users, FpuState,
    ::testing::Values(FpuCase{"shared_line_with_fpu", IRQ_MASK_LINE | IRQ_USE_FPU, false, 0, true},
                      FpuCase{"chaining_line_with_fpu", IRQ_CHAIN | IRQ_MASK_LINE | IRQ_USE_FPU, false, 0, true},
                      FpuCase{"line_without_fpu", IRQ_MASK_LINE, false, 0, false},
                      FpuCase{"dpc_with_fpu", IRQ_MASK_LINE, true, DPC_USE_FPU, true},
                      FpuCase{"dpc_without_fpu", IRQ_MASK_LINE, true, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The runner saves the FPU once for its whole run: a DPC that queues itself
// again finds, in the next pass, the state it left in the previous one.
TEST_F(IrqTest, DpcRunnerSavesTheFpuOncePerRun) {
  RequestDevice dev(m(), 0x180, 5);
  std::vector<uint16_t> found;
  DPC_t* self = nullptr;
  Deferred user{[&] {
    found.push_back(use_fpu());
    __asm__ __volatile__("fstp %st(0)\n\tfstp %st(0)");
    if (found.size() < 2) irq_TriggerDPC(self);
  }, DPC_USE_FPU};
  self = user.dpc;
  Isr isr{claim(dev, ISR_HANDLED, [&] { irq_TriggerDPC(user.dpc); })};
  ASSERT_EQ(isr.install(5), 1);
  reset_fpu();
  set_fpu_cw(kMainCw);
  dev.raise_in(sim::kMicro);
  bool served = wait_until([&] { return found.size() == 2; });
  uint16_t cw = fpu_cw();
  reset_fpu();
  ASSERT_TRUE(served);
  EXPECT_EQ(found, (std::vector<uint16_t>{kInitCw, kIsrCw}));
  EXPECT_EQ(cw, kMainCw);
}

}  // namespace
}  // namespace irqtest
