// The entry layer: stubs, the private interrupt stack, registers across
// interrupts, hooking and unhooking of vectors.
#include <gtest/gtest.h>

#include "irq_fixture.h"

#if defined(__i386__)
#include <asm/ldt.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

extern "C" {
void probe_entry(void (*entry)(void), uintptr_t out[16]);
void probe_entry_return(void);
void probe_call(void (*fn)(void), uintptr_t out[6]);
void probe_previous_handler(void);
extern uintptr_t probe_seen[20];
#if defined(__i386__)
void probe_entry_segments(void (*entry)(void), uintptr_t selector, uintptr_t out[5]);
#endif
}

namespace irqtest {
namespace {

#if defined(__x86_64__)
constexpr uintptr_t kPattern = 0x5A5A3C3C00000000;
constexpr int kEntryRegs = 15, kCallRegs = 6;
#else
constexpr uintptr_t kPattern = 0x5A5A3C00;
constexpr int kEntryRegs = 7, kCallRegs = 4;
#endif
// probe_seen[] behind the general registers; probe_entry's out[] the same.
constexpr int kSeenReturn = kEntryRegs, kSeenStack = kEntryRegs + 1, kSeenSegments = kEntryRegs + 2;
constexpr int kOutStackAfter = kEntryRegs;

uintptr_t frame() { return uintptr_t(__builtin_frame_address(0)); }

struct PrivateStack {
  uintptr_t top = _IRQ_commonStack;
  uintptr_t base = _IRQ_commonStack - IRQ_STACK_TOP;
  bool holds(uintptr_t p) const { return p >= base && p < base + IRQ_STACK_SIZE; }
};

using EntryTest = IrqTest;

TEST_F(EntryTest, WrappersAreSixteenStubsInsideTheLockedRange) {
  IRQ_ENTRY_t w[16] = {};
  get_irq_wrappers(w);
  uintptr_t start = uintptr_t(&get_irq_wrappers), end = uintptr_t(&get_irq_wrappers_end);
  for (int n = 0; n < 16; ++n) {
    EXPECT_EQ(uintptr_t(w[n]), uintptr_t(&_irq_IsrWrapper0) + 16 * n) << n;
    EXPECT_GT(uintptr_t(w[n]), start);
    EXPECT_LT(uintptr_t(w[n]), end);
    EXPECT_EQ(w[n], _IRQ_wrappers[n]);
  }
  EXPECT_EQ(w[15], &_irq_IsrWrapper15);
  EXPECT_GT(uintptr_t(&_irq_CommonWrapper), uintptr_t(w[15]));
  EXPECT_LT(uintptr_t(&_irq_CommonWrapper), end);
  EXPECT_EQ(_IRQ_stackInUse, -1);
}

int returns_one(int) { return 1; }
int returns_zero(int) { return 0; }

TEST_F(EntryTest, HookingKeepsThePreviousVectorAndPutsItBack) {
  for (int irq : {3, 12}) {
    int vec = i8259_GetINTVEC(irq);
    sim::FarAddr bios = m().cpu().vector(vec);
    ASSERT_EQ(_irq_InstallISR(irq, returns_one), 1);
    sim::FarAddr hooked = m().cpu().vector(vec);
    EXPECT_EQ(hooked.selector, plat_my_cs());
    EXPECT_EQ(hooked.offset, plat_code_offset(_IRQ_wrappers[irq]));
    EXPECT_EQ(_IRQ_oldHandlers[irq], bios.offset);
    EXPECT_EQ(_IRQ_oldHandlers2[irq], bios.selector);

    // A second hook of the same line is refused and keeps the saved vector.
    EXPECT_EQ(_irq_InstallISR(irq, returns_zero), 0);
    EXPECT_EQ(_IRQ_handlers[irq], &returns_one);
    EXPECT_EQ(_IRQ_oldHandlers[irq], bios.offset);

    ASSERT_EQ(_irq_UninstallISR(irq), 1);
    EXPECT_EQ(m().cpu().vector(vec).offset, bios.offset);
    EXPECT_EQ(m().cpu().vector(vec).selector, bios.selector);
    EXPECT_EQ(_IRQ_handlers[irq], nullptr);
    EXPECT_EQ(_irq_UninstallISR(irq), 0);
  }
  for (int bad : {-1, 16}) {
    EXPECT_EQ(_irq_InstallISR(bad, returns_one), 0);
    EXPECT_EQ(_irq_UninstallISR(bad), 0);
  }
}

TEST_F(EntryTest, LastCloseWithALineHookedKeepsTheStack) {
  ASSERT_EQ(_IRQ_inUse, 1);  // from irq_Init
  uintptr_t stack = _IRQ_commonStack;
  ASSERT_EQ(_irq_InstallISR(5, returns_one), 1);
  EXPECT_EQ(_irq_Close(), 0);
  EXPECT_EQ(_IRQ_inUse, 1);
  EXPECT_EQ(_IRQ_commonStack, stack);
  ASSERT_EQ(_irq_UninstallISR(5), 1);
  uint64_t blocks = board_.heap().blocks();
  EXPECT_EQ(_irq_Close(), 1);
  EXPECT_EQ(_IRQ_inUse, 0);
  EXPECT_EQ(board_.heap().blocks(), blocks - 1);  // the stack went back
  EXPECT_EQ(_irq_Close(), 1);                      // down already: nothing to do
  EXPECT_EQ(_IRQ_inUse, 0);
}

TEST_F(EntryTest, OutermostInterruptRunsOnThePrivateStackNestedOnesStay) {
  RequestDevice outer(m(), 0x180, 5), inner(m(), 0x181, 3);
  PrivateStack ps;
  uintptr_t outer_frame = 0, inner_frame = 0, outer_after = 0;
  int outer_depth = -2, inner_depth = -2;
  Isr on5{[&](int) {
    plat_outb(outer.port(), 0);
    outer_frame = frame();
    outer_depth = _IRQ_stackInUse;
    plat_outb(inner.port(), 1);  // line 3 fires while this ISR runs
    plat_pause();
    outer_after = frame();
    return 1;
  }};
  Isr on3{[&](int) {
    plat_outb(inner.port(), 0);
    inner_frame = frame();
    inner_depth = _IRQ_stackInUse;
    return 1;
  }};
  io_DisableINT();
  ASSERT_EQ(on5.install(5), 1);
  ASSERT_EQ(on3.install(3), 1);
  io_RestoreINT();

  uintptr_t main_frame = frame();
  outer.raise_in(sim::kMicro);
  ASSERT_TRUE(wait_until([&] { return outer_after != 0; }));
  EXPECT_TRUE(ps.holds(outer_frame)) << std::hex << outer_frame;
  EXPECT_TRUE(ps.holds(inner_frame)) << std::hex << inner_frame;
  EXPECT_LT(inner_frame, outer_frame);  // deeper on the same stack
  EXPECT_EQ(outer_after, outer_frame);
  EXPECT_EQ(outer_depth, 0);
  EXPECT_EQ(inner_depth, 1);
  EXPECT_FALSE(ps.holds(main_frame));
  EXPECT_EQ(frame(), main_frame);
  EXPECT_EQ(_IRQ_stackInUse, -1);
}

// The main flow waits for interrupts with patterns in the registers that
// every call must preserve.
int g_served = 0;
void wait_for_three_interrupts() {
  while (g_served < 3) plat_pause();
}

TEST_F(EntryTest, MainFlowKeepsItsRegistersAcrossInterrupts) {
  RequestDevice a(m(), 0x180, 5), b(m(), 0x181, 11);
  Isr on5{claim(a, ISR_HANDLED, [] { ++g_served; })};
  Isr on11{claim(b, ISR_HANDLED, [] { ++g_served; })};
  io_DisableINT();
  ASSERT_EQ(on5.install(5), 1);
  ASSERT_EQ(on11.install(11), 1);
  io_RestoreINT();
  a.raise_in(3 * sim::kMicro);
  b.raise_in(7 * sim::kMicro);
  a.raise_in(20 * sim::kMicro);  // after its ISR dropped the first request
  uint64_t taken = m().cpu().taken();

  uintptr_t out[6] = {};
  probe_call(&wait_for_three_interrupts, out);
  EXPECT_EQ(g_served, 3);
  EXPECT_EQ(m().cpu().taken() - taken, 3u);
  for (int i = 0; i < kCallRegs; ++i) EXPECT_EQ(out[i], kPattern + i) << "register " << i;
}

// The stub entered as the CPU enters it, with a pattern in every register:
// each comes back as it was, whether the handler ends the interrupt, passes
// it on to the previous handler, or the entry nests inside another. A
// previous handler gets control as from the interrupt itself: every
// register as at the interrupt and the entry's return address on top of the
// stack, so that its own return ends the interrupt.
int g_depth_seen = -2;
int g_verdict = 1;
int probe_handler(int) {
  g_depth_seen = _IRQ_stackInUse;
  return g_verdict;
}

// Makes probe_previous_handler the handler of `irq`'s vector, as the host's
// would be before the library hooks it.
void previous_handler_is_the_probe(int irq) {
  plat_far_addr_t probe = {plat_code_offset(&probe_previous_handler), plat_my_cs()};
  ASSERT_EQ(dpmi_set_protected_mode_interrupt_vector(i8259_GetINTVEC(irq), &probe), 0);
  for (uintptr_t& v : probe_seen) v = 0;
}

struct StubCase {
  const char* name;
  int verdict;
  bool nested;
};
void PrintTo(const StubCase& c, std::ostream* os) { *os << c.name; }

class StubRegisters : public EntryTest, public ::testing::WithParamInterface<StubCase> {};

TEST_P(StubRegisters, EveryRegisterComesBack) {
  const StubCase& c = GetParam();
  g_verdict = c.verdict;
  previous_handler_is_the_probe(6);
  ASSERT_EQ(_irq_InstallISR(6, probe_handler), 1);
  uintptr_t out[16] = {};
  auto probe = [&] {
    plat_cli();  // the CPU enters a handler with the flag clear
    probe_entry(_IRQ_wrappers[6], out);
    plat_sti();
  };
  if (c.nested) {
    RequestDevice dev(m(), 0x180, 5);
    bool done = false;
    Isr on5{claim(dev, ISR_HANDLED, [&] {
      probe();
      done = true;
    })};
    ASSERT_EQ(on5.install(5), 1);
    dev.raise_in(sim::kMicro);
    ASSERT_TRUE(wait_until([&] { return done; }));
    EXPECT_EQ(g_depth_seen, 1);
  } else {
    probe();
    EXPECT_EQ(g_depth_seen, 0);
  }
  for (int i = 0; i < kEntryRegs; ++i) EXPECT_EQ(out[i], kPattern + i) << "register " << i;
  if (c.verdict == 0) {
    for (int i = 0; i < kEntryRegs; ++i) EXPECT_EQ(probe_seen[i], kPattern + i) << "previous handler, register " << i;
    EXPECT_EQ(probe_seen[kSeenReturn], uintptr_t(&probe_entry_return)) << "the interrupt frame on top";
    EXPECT_EQ(probe_seen[kSeenStack] + sizeof(uintptr_t), out[kOutStackAfter]) << "the stack as the interrupt left it";
  } else {
    EXPECT_EQ(probe_seen[kSeenReturn], 0u) << "the previous handler ran";
  }
  EXPECT_EQ(_IRQ_stackInUse, -1);
}

INSTANTIATE_TEST_SUITE_P(Paths, StubRegisters,
                         ::testing::Values(StubCase{"ends", 1, false}, StubCase{"chains", 0, false},
                                           StubCase{"nested", 1, true}, StubCase{"nested_chains", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(__i386__)
// Under a DPMI host an interrupt arrives on the host's stack with the host's
// selectors: the handler must run with the program's data selector in DS,
// ES and (outermost interrupt) SS, read from qbx_ds_alias; the interrupted
// flow gets its own SS:ESP, DS and ES back, and a previous handler sees them
// as they were at the interrupt. The "host" here is an LDT data selector of
// base 0, so that every address stays valid whichever selector is loaded.
struct Segments {
  uint16_t ds, es, fs, gs, ss;
};
Segments segments_now() {
  Segments s;
  __asm__ volatile("movw %%ds, %0; movw %%es, %1; movw %%fs, %2; movw %%gs, %3; movw %%ss, %4"
                   : "=m"(s.ds), "=m"(s.es), "=m"(s.fs), "=m"(s.gs), "=m"(s.ss));
  return s;
}
Segments g_seen_by_handler;
int segment_probe_handler(int) {
  g_seen_by_handler = segments_now();
  return g_verdict;
}

// An LDT data descriptor like the program's own (base 0, 4 GB, 32-bit);
// 0 when the kernel offers no LDT.
uint16_t host_like_selector() {
  constexpr unsigned kEntry = 3;
  user_desc d = {};
  d.entry_number = kEntry;
  d.base_addr = 0;
  d.limit = 0xFFFFF;
  d.seg_32bit = 1;
  d.limit_in_pages = 1;
  d.useable = 1;
  if (syscall(SYS_modify_ldt, 1, &d, sizeof d) != 0) return 0;
  return uint16_t(kEntry << 3 | 4 | 3);  // LDT, privilege level 3
}

class StubSegments : public EntryTest, public ::testing::WithParamInterface<int> {};

TEST_P(StubSegments, HandlerRunsOnTheProgramsSelectorsAndTheInterruptedOnesComeBack) {
  uint16_t host = host_like_selector();
  if (host == 0) GTEST_SKIP() << "this kernel refuses modify_ldt: no second data selector to arrive with";
  g_verdict = GetParam();
  previous_handler_is_the_probe(6);
  ASSERT_EQ(_irq_InstallISR(6, segment_probe_handler), 1);
  Segments program = segments_now();
  ASSERT_EQ(qbx_ds_alias, program.ds);
  ASSERT_NE(host, program.ds);

  uintptr_t out[5] = {};
  plat_cli();
  probe_entry_segments(_IRQ_wrappers[6], host, out);
  plat_sti();

  EXPECT_EQ(g_seen_by_handler.ds, qbx_ds_alias);
  EXPECT_EQ(g_seen_by_handler.es, qbx_ds_alias);
  EXPECT_EQ(g_seen_by_handler.ss, qbx_ds_alias) << "the private stack is the program's";
  EXPECT_EQ(g_seen_by_handler.fs, program.fs) << "hosted: the C runtime's thread segments stay";
  EXPECT_EQ(g_seen_by_handler.gs, program.gs);
  EXPECT_EQ(out[0], host) << "DS back";
  EXPECT_EQ(out[1], host) << "ES back";
  EXPECT_EQ(out[2], host) << "SS back";
  EXPECT_EQ(out[3], out[4]) << "ESP back";
  if (g_verdict == 0) {
    EXPECT_EQ(probe_seen[kSeenSegments + 0], host) << "previous handler's DS";
    EXPECT_EQ(probe_seen[kSeenSegments + 1], host) << "previous handler's ES";
    EXPECT_EQ(probe_seen[kSeenSegments + 4], host) << "previous handler's SS";
    EXPECT_EQ(probe_seen[kSeenStack] + 4, out[4]) << "previous handler's ESP";
  }
  EXPECT_EQ(_IRQ_stackInUse, -1);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, StubSegments, ::testing::Values(1, 0),
                         [](const auto& info) { return std::string(info.param ? "ends" : "chains"); });
#endif

}  // namespace
}  // namespace irqtest
