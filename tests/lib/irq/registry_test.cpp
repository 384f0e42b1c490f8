// The IRQ registry: start and stop, installing and removing ISRs, settings,
// and every refusal with its message.
#include <gtest/gtest.h>

#include "irq_fixture.h"
#include "sim/dpmi/dpmi_host.h"

namespace irqtest {
namespace {

using RegistryTest = IrqTest;

// Runs the call with stderr redirected and returns what it printed. gtest allows one stderr
// capture at a time, so calls must not nest. A test that also needs the result checks it or stores
// it inside the lambda.
std::string captured(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

// Every install below uses this one function, so entries can be told apart only by their data
// pointer, which is also the key irq_UninstallISR searches for.
int isr_a(int, void*) { return ISR_HANDLED; }

TEST_F(RegistryTest, StartAndStopAreReferenceCounted) {
  // The fixture has already started the registry once, so this start makes two users.
  EXPECT_EQ(irq_Init(), 1);
  EXPECT_EQ(IRQ_inUse, 2);
  int data = 0;
  ASSERT_EQ(irq_InstallISR(5, isr_a, &data), 1);
  EXPECT_EQ(irq_Close(), 1);  // not the last user: ISRs do not matter
  EXPECT_EQ(IRQ_inUse, 1);
  EXPECT_EQ(captured([] { EXPECT_EQ(irq_Close(), 0); }), "irq_Close: there exists ISRs to be uninstalled!\n");
  EXPECT_EQ(IRQ_inUse, 1);
  EXPECT_EQ(_IRQ_inUse, 1);
  ASSERT_EQ(irq_UninstallISR(5, &data), 1);
  EXPECT_EQ(irq_Close(), 1);
  EXPECT_EQ(IRQ_inUse, 0);
  EXPECT_EQ(_IRQ_inUse, 0);
  // A close with no users left reports success and must not take the count below zero, or the next
  // start would not count as the first.
  EXPECT_EQ(irq_Close(), 1);  // already down
  EXPECT_EQ(IRQ_inUse, 0);
}

// A vector hooked behind the registry's back keeps the entry layer up.
int hooked_directly(int) { return 1; }
TEST_F(RegistryTest, LastCloseFailsWhileTheEntryLayerHasAHook) {
  // The underscore call goes straight to the entry layer and adds nothing to IRQ_lists. The
  // registry's own check for leftover ISRs therefore passes, and the refusal comes from the layer
  // below, with a different message.
  ASSERT_EQ(_irq_InstallISR(6, hooked_directly), 1);
  EXPECT_EQ(captured([] { EXPECT_EQ(irq_Close(), 0); }), "irq_Close: fail to close DOS IRQ system!\n");
  EXPECT_EQ(IRQ_inUse, 1);
  ASSERT_EQ(_irq_UninstallISR(6), 1);
  EXPECT_EQ(irq_Close(), 1);
  EXPECT_EQ(IRQ_inUse, 0);
}

TEST_F(RegistryTest, FirstStartResetsEveryLine) {
  ASSERT_EQ(irq_Setting(4, 0x51), 1);
  // Set by hand, since no interrupt is raised here to record an error.
  IRQ_lists[4].err_flags = IRQ_ERR_UNCLAIMED;
  EXPECT_EQ(irq_Init(), 1);  // not the first: nothing changes
  EXPECT_EQ(irq_GetSetting(4), 0x51);
  EXPECT_EQ(irq_GetErrFlags(4), IRQ_ERR_UNCLAIMED);
  // Two closes, one for the fixture's start and one for the start above. Only from zero does the
  // next irq_Init count as a first start and reset the lines.
  irq_Close();
  irq_Close();
  ASSERT_EQ(irq_Init(), 1);
  for (int irq = 0; irq < 16; ++irq) {
    EXPECT_EQ(irq_GetSetting(irq), IRQ_MASK_LINE);
    EXPECT_EQ(irq_GetErrFlags(irq), 0);
  }
  EXPECT_EQ(irq_InInterrupt(), 0);
}

// Everything an interrupt touches stays resident: the state of the
// registry, the deferred-call queue, the entry layer, its stubs and its
// stack.
TEST_F(RegistryTest, StartLocksWhatInterruptsTouch) {
  sim::DpmiHost& host = board_.dpmi();
  // The host keeps its locks by linear address, so each pointer is converted before the lookup.
  auto locked = [&](const void* p, size_t size) { return host.is_locked(PLAT_LINEAR(p), size); };
  EXPECT_TRUE(locked(IRQ_lists, sizeof IRQ_lists));
  EXPECT_TRUE(locked(&IRQ_sysenter, sizeof IRQ_sysenter));
  EXPECT_TRUE(locked(&IRQ_sysenter_chaining, sizeof IRQ_sysenter_chaining));
  EXPECT_TRUE(locked(&IRQ_dpcHead, sizeof IRQ_dpcHead));
  EXPECT_TRUE(locked(&IRQ_dpcUseFPU, sizeof IRQ_dpcUseFPU));
  EXPECT_TRUE(locked(&IRQ_dpcErrFlags, sizeof IRQ_dpcErrFlags));
  EXPECT_TRUE(locked(_IRQ_handlers, sizeof _IRQ_handlers));
  EXPECT_TRUE(locked(_IRQ_oldHandlers, sizeof _IRQ_oldHandlers));
  EXPECT_TRUE(locked(_IRQ_oldHandlers2, sizeof _IRQ_oldHandlers2));
  EXPECT_TRUE(locked(&_IRQ_commonStack, sizeof _IRQ_commonStack));
  EXPECT_TRUE(locked(&_IRQ_stackInUse, sizeof _IRQ_stackInUse));
  // _IRQ_commonStack points near the top of the stack, so IRQ_STACK_TOP is subtracted to reach its
  // lowest byte. The check of the variable itself covers only the pointer, not the stack memory.
  EXPECT_TRUE(locked((const void*)(_IRQ_commonStack - IRQ_STACK_TOP), IRQ_STACK_SIZE));
  const void* code = (const void*)&get_irq_wrappers;
  // The length is the distance to the end marker, so the marker must be placed behind the stubs.
  // In front of them the unsigned difference would wrap to a huge size.
  EXPECT_TRUE(locked(code, uintptr_t(&get_irq_wrappers_end) - uintptr_t(code)));
}

TEST_F(RegistryTest, StartFailsWithoutRoomForTheInterruptStack) {
  // The fixture's start must be undone first, since a further start would only raise the count and
  // allocate nothing.
  irq_Close();
  // Leaves room for half a stack, so its allocation has to fail. Both counts stay at 0, which
  // makes the later irq_Init, given more room, a first start again.
  board_.heap().set_budget(board_.heap().in_use() + IRQ_STACK_SIZE / 2);
  EXPECT_EQ(captured([] { EXPECT_EQ(irq_Init(), 0); }), "irq_Init: fail to init DOS IRQ system!\n");
  EXPECT_EQ(IRQ_inUse, 0);
  EXPECT_EQ(_IRQ_inUse, 0);
  board_.heap().set_budget(board_.heap().in_use() + 2 * IRQ_STACK_SIZE);
  EXPECT_EQ(irq_Init(), 1);
}

TEST_F(RegistryTest, RefusalsAreReportedWithTheCallersName) {
  int d = 0;
  struct Case {
    std::function<int()> call;
    const char* message;
  };
  const Case cases[] = {
      {[&] { return irq_InstallISR(3, nullptr, &d); }, "irq_InstallISR: isr is NULL!\n"},
      {[&] { return irq_InstallISR(-1, isr_a, &d); }, "irq_InstallISR: wrong IRQ number!\n"},
      {[&] { return irq_InstallISR(16, isr_a, &d); }, "irq_InstallISR: wrong IRQ number!\n"},
      {[&] { return irq_UninstallISR(16, &d); }, "irq_UninstallISR: wrong IRQ number!\n"},
      {[&] { return irq_UninstallISR(3, &d); }, "irq_UninstallISR: ISR list is empty!\n"},
      {[&] { return irq_Setting(16, 1); }, "irq_Setting: wrong IRQ number!\n"},
      {[&] { return irq_Setting(-1, 1); }, "irq_Setting: wrong IRQ number!\n"},
      {[&] { return irq_GetSetting(16); }, "irq_GetSetting: wrong IRQ number!\n"},
      {[&] { return irq_GetErrFlags(-5); }, "irq_GetErrFlags: wrong IRQ number!\n"},
      {[&] { return irq_AllocDPC(nullptr, &d, 0) != nullptr ? 1 : 0; }, "irq_AllocDPC: dpc is NULL!\n"},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that the expected 0 can only come from the call.
    int result = -1;
    EXPECT_EQ(captured([&] { result = c.call(); }), c.message);
    EXPECT_EQ(result, 0) << c.message;
  }
  // With one ISR on the line, an unknown data pointer gets its own message instead of the
  // empty-list one, and the installed entry stays.
  int other = 0;
  ASSERT_EQ(irq_InstallISR(3, isr_a, &d), 1);
  EXPECT_EQ(captured([&] { EXPECT_EQ(irq_UninstallISR(3, &other), 0); }),
            "irq_UninstallISR: find no specified ISR!\n");
  EXPECT_EQ(IRQ_lists[3].isr_count, 1);
}

TEST_F(RegistryTest, ListGrowsByDoublingAndKeepsItsOrder) {
  int data[9] = {};
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(irq_InstallISR(7, isr_a, &data[i]), 1);
    EXPECT_EQ(IRQ_lists[7].isr_count, i + 1);
    // The array starts with 4 entries and doubles when full: the fifth install (i = 4) makes it 8,
    // the ninth (i = 8) makes it 16.
    EXPECT_EQ(IRQ_lists[7].isr_capacity, i < 4 ? 4 : i < 8 ? 8 : 16) << "after install " << i + 1;
  }
  for (int i = 0; i < 9; ++i) EXPECT_EQ(IRQ_lists[7].isrs[i].data, &data[i]);
  // The old arrays went back to the heap: one block for the line remains.
  uint64_t blocks = board_.heap().blocks();
  for (int i = 0; i < 9; ++i) ASSERT_EQ(irq_UninstallISR(7, &data[i]), 1);
  // Nine removals free exactly one block, so the entries live in the array and own no blocks of
  // their own.
  EXPECT_EQ(board_.heap().blocks(), blocks - 1);
  EXPECT_EQ(IRQ_lists[7].isrs, nullptr);
}

TEST_F(RegistryTest, GrowthFailureLeavesTheListAsItWas) {
  int data[5] = {};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(irq_InstallISR(9, isr_a, &data[i]), 1);
  ISR_ENTRY_t* before = IRQ_lists[9].isrs;
  // A budget equal to what is in use makes every further allocation fail. The fifth install needs
  // one to grow from 4 to 8 entries.
  board_.heap().set_budget(board_.heap().in_use());
  EXPECT_EQ(captured([&] { EXPECT_EQ(irq_InstallISR(9, isr_a, &data[4]), 0); }),
            "irq_InstallISR: fail to re-allocate IRQ list!\n");
  // The same pointer shows that the old array is given up only after a new one has been obtained.
  EXPECT_EQ(IRQ_lists[9].isrs, before);
  EXPECT_EQ(IRQ_lists[9].isr_count, 4);
  EXPECT_EQ(IRQ_lists[9].isr_capacity, 4);
  // A line without ISRs stays unhooked.
  sim::FarAddr vec = m().cpu().vector(i8259_GetINTVEC(6));
  // The first install on a line allocates as well and fails with the same message. It must not
  // leave the vector pointing at a wrapper for a line with no list.
  EXPECT_EQ(captured([&] { EXPECT_EQ(irq_InstallISR(6, isr_a, &data[4]), 0); }),
            "irq_InstallISR: fail to re-allocate IRQ list!\n");
  EXPECT_EQ(IRQ_lists[6].isrs, nullptr);
  EXPECT_EQ(m().cpu().vector(i8259_GetINTVEC(6)).offset, vec.offset);
}

TEST_F(RegistryTest, UninstallRemovesTheLowestEntryOfASharedPointer) {
  int a = 0, b = 0;
  ASSERT_EQ(irq_InstallISR(4, isr_a, &a), 1);
  ASSERT_EQ(irq_InstallISR(4, isr_a, &b), 1);
  ASSERT_EQ(irq_InstallISR(4, isr_a, &a), 1);
  ASSERT_EQ(irq_UninstallISR(4, &a), 1);
  ASSERT_EQ(IRQ_lists[4].isr_count, 2);
  // The list was a, b, a. Removing the first match leaves b, a, while removing the last would
  // leave a, b, so the order shows which one went.
  EXPECT_EQ(IRQ_lists[4].isrs[0].data, &b);
  EXPECT_EQ(IRQ_lists[4].isrs[1].data, &a);
}

// The first ISR hooks the vector and unmasks the line; the last one puts the
// vector back and restores the mask the line had before.
TEST_F(RegistryTest, LineIsHookedByTheFirstIsrAndRestoredByTheLast) {
  // Both starting states are needed: an uninstall that simply masked the line would pass the first
  // round and fail the second.
  for (bool masked_before : {true, false}) {
    SCOPED_TRACE(masked_before ? "masked before" : "unmasked before");
    const int irq = 10;
    if (masked_before)
      i8259_DisableIRQ(irq);
    else
      i8259_EnableIRQ(irq);
    int vec = i8259_GetINTVEC(irq);
    sim::FarAddr bios = m().cpu().vector(vec);
    int a = 0, b = 0;
    ASSERT_EQ(irq_InstallISR(irq, isr_a, &a), 1);
    EXPECT_EQ(IRQ_lists[irq].was_enabled, masked_before ? 0 : 1);
    EXPECT_FALSE(masked(irq));
    EXPECT_EQ(m().cpu().vector(vec).offset, plat_code_offset(_IRQ_wrappers[irq]));
    ASSERT_EQ(irq_InstallISR(irq, isr_a, &b), 1);
    // The ISR that hooked the line leaves first. The line must stay hooked and unmasked, because
    // what counts is the number left and not who came first.
    ASSERT_EQ(irq_UninstallISR(irq, &a), 1);
    EXPECT_FALSE(masked(irq));  // still one ISR
    EXPECT_EQ(m().cpu().vector(vec).offset, plat_code_offset(_IRQ_wrappers[irq]));
    ASSERT_EQ(irq_UninstallISR(irq, &b), 1);
    EXPECT_EQ(masked(irq), masked_before);
    EXPECT_EQ(m().cpu().vector(vec).offset, bios.offset);
    EXPECT_EQ(m().cpu().vector(vec).selector, bios.selector);
  }
}

// The wrapper is chosen when a line gets its first ISR. A later change of IRQ_CHAIN is stored and
// read back at once, but takes effect only after the list has emptied and filled again.
TEST_F(RegistryTest, ChainSettingCountsOnlyAtTheFirstInstall) {
  int a = 0, b = 0;
  ASSERT_EQ(irq_Setting(12, IRQ_MASK_LINE), 1);
  ASSERT_EQ(irq_InstallISR(12, isr_a, &a), 1);
  EXPECT_EQ(_IRQ_handlers[12], &dos_shared_irq_wrapper);
  ASSERT_EQ(irq_Setting(12, IRQ_CHAIN | IRQ_MASK_LINE), 1);
  EXPECT_EQ(irq_GetSetting(12), IRQ_CHAIN | IRQ_MASK_LINE);
  ASSERT_EQ(irq_InstallISR(12, isr_a, &b), 1);
  EXPECT_EQ(_IRQ_handlers[12], &dos_shared_irq_wrapper);
  ASSERT_EQ(irq_UninstallISR(12, &a), 1);
  ASSERT_EQ(irq_UninstallISR(12, &b), 1);
  ASSERT_EQ(irq_InstallISR(12, isr_a, &a), 1);
  EXPECT_EQ(_IRQ_handlers[12], &dos_shared_irq_wrapper_chaining);
}

}  // namespace
}  // namespace irqtest
