// The two dispatchers, driven by devices that raise their lines while the
// main flow runs.
#include <gtest/gtest.h>

#include "irq_fixture.h"

namespace irqtest {
namespace {

using DispatchTest = IrqTest;

uint16_t mask_port(int irq) { return irq < 8 ? 0x21 : 0xA1; }

// Three ISRs on one line, two of whose devices request at once: all three
// run in list order, after the line was masked and the controller
// acknowledged, and the line is unmasked when they are done.
class SharedLine : public DispatchTest, public ::testing::WithParamInterface<int> {};

TEST_P(SharedLine, IsrsRunInListOrderAfterTheEoi) {
  const int irq = GetParam();
  RequestDevice a(m(), 0x180, irq), b(m(), 0x181, irq), c(m(), 0x182, irq);
  std::vector<char> calls;
  auto logged = [&](char name, RequestDevice& dev) {
    return [&calls, name, f = claim(dev)](int n) {
      calls.push_back(name);
      return f(n);
    };
  };
  Isr ia{logged('a', a)}, ib{logged('b', b)}, ic{logged('c', c)};
  io_DisableINT();
  ASSERT_EQ(irq_Setting(irq, IRQ_MASK_LINE), 1);
  ASSERT_EQ(ia.install(irq), 1);
  ASSERT_EQ(ib.install(irq), 1);
  ASSERT_EQ(ic.install(irq), 1);
  io_RestoreINT();

  const uint64_t heap_in_use = board_.heap().in_use();
  m().trace_ports(true);
  c.raise_in(4 * sim::kMicro);
  a.raise_in(4 * sim::kMicro);
  ASSERT_TRUE(wait_until([&] { return calls.size() == 3 && IRQ_sysenter == 0; }))
      << calls.size() << " calls, irr " << int(pic().master().irr()) << " imr " << int(pic().master().imr())
      << " isr " << int(pic().master().isr()) << " a " << a.request() << " taken " << m().cpu().taken();
  m().trace_ports(false);
  EXPECT_EQ(calls, (std::vector<char>{'a', 'b', 'c'}));
  EXPECT_EQ(board_.heap().in_use(), heap_in_use);  // the dispatch path allocates nothing

  const auto& t = m().port_trace();
  const uint8_t bit = uint8_t(1u << (irq & 7));
  std::vector<size_t> mask_writes = outs(mask_port(irq));
  ASSERT_EQ(mask_writes.size(), 2u);
  EXPECT_TRUE(t[mask_writes[0]].value & bit);     // masked ...
  EXPECT_FALSE(t[mask_writes[1]].value & bit);    // ... and unmasked
  std::vector<size_t> eoi = writes(0x20, 0x20), first_isr_read = reads(0x180), last_read = reads(0x182);
  ASSERT_EQ(eoi.size(), 1u);
  ASSERT_FALSE(first_isr_read.empty());
  EXPECT_LT(mask_writes[0], eoi[0]);
  EXPECT_LT(eoi[0], first_isr_read[0]);
  EXPECT_GT(mask_writes[1], last_read.back());
  if (irq > 7) {
    std::vector<size_t> slave_eoi = writes(0xA0, 0x20);
    ASSERT_EQ(slave_eoi.size(), 1u);
    EXPECT_LT(slave_eoi[0], eoi[0]);  // the slave first
  } else {
    EXPECT_TRUE(writes(0xA0, 0x20).empty());
  }
  EXPECT_EQ(irq_GetErrFlags(irq), 0);
  EXPECT_FALSE(masked(irq));
  EXPECT_EQ(IRQ_sysenter, 0);
  EXPECT_EQ(board_.bios().default_count(irq), 0u);
}

INSTANTIATE_TEST_SUITE_P(MasterAndSlave, SharedLine, ::testing::Values(5, 10));

// Two ISRs, A and B, on line 5; A's device requests once. A returns `a`
// (after dropping the request either way), B returns `b`.
struct ResultCase {
  const char* name;
  int setting, a, b;
  bool b_called;
  int flags;
  bool masked_after;
};
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }


class SharedResults : public DispatchTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SharedResults, ResultsCountAsTheLineIsSet) {
  const ResultCase& c = GetParam();
  RequestDevice dev(m(), 0x180, 5);
  int b_calls = 0;
  bool a_done = false;
  Isr ia{[&](int) {
    plat_outb(dev.port(), 0);
    a_done = true;
    return c.a;
  }};
  Isr ib{[&](int) {
    ++b_calls;
    return c.b;
  }};
  io_DisableINT();
  ASSERT_EQ(irq_Setting(5, c.setting), 1);
  ASSERT_EQ(ia.install(5), 1);
  ASSERT_EQ(ib.install(5), 1);
  io_RestoreINT();
  m().trace_ports(true);
  dev.raise_in(sim::kMicro);
  ASSERT_TRUE(wait_until([&] { return a_done && IRQ_sysenter == 0; }));
  m().trace_ports(false);
  EXPECT_EQ(b_calls, c.b_called ? 1 : 0);
  EXPECT_EQ(irq_GetErrFlags(5), c.flags);
  EXPECT_EQ(masked(5), c.masked_after);
  // Masked for the ISRs and unmasked after them, unless nobody claimed it;
  // a line without IRQ_MASK_LINE is left alone.
  EXPECT_EQ(outs(0x21).size(), (c.setting & IRQ_MASK_LINE) ? (c.masked_after ? 1u : 2u) : 0u);
  EXPECT_EQ(board_.bios().default_count(5), 0u);  // the shared dispatcher never passes on
}

INSTANTIATE_TEST_SUITE_P(
    Table, SharedResults,
    ::testing::Values(
        ResultCase{"exclusive_ends_masked_pass", IRQ_MASK_LINE, 2, 1, false, 0, false},
        ResultCase{"exclusive_without_mask_runs_all", 0, 2, 1, true, 0, false},
        ResultCase{"handled_by_second", IRQ_MASK_LINE, 0, 1, true, 0, false},
        ResultCase{"exclusive_second", IRQ_MASK_LINE, 1, 2, true, 0, false},
        ResultCase{"unclaimed_stays_masked", IRQ_MASK_LINE, 0, 0, true, IRQ_ERR_UNCLAIMED, true},
        ResultCase{"unclaimed_without_mask", 0, 0, 0, true, IRQ_ERR_UNCLAIMED, false},
        ResultCase{"chain_is_not_handled", IRQ_MASK_LINE, 3, 0, true, IRQ_ERR_NO_CHAIN | IRQ_ERR_UNCLAIMED, true},
        ResultCase{"chain_beside_handled", IRQ_MASK_LINE, 3, 1, true, IRQ_ERR_NO_CHAIN, false},
        ResultCase{"other_values_are_none", IRQ_MASK_LINE, 7, -1, true, IRQ_ERR_UNCLAIMED, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A new setting takes effect at the next interrupt: an ISR that clears
// IRQ_MASK_LINE during a dispatch does not leave its line masked for good.
TEST_F(DispatchTest, SettingChangedDuringADispatchCountsFromTheNext) {
  RequestDevice dev(m(), 0x180, 5);
  int calls = 0;
  Isr isr{claim(dev, ISR_HANDLED, [&] {
    if (++calls == 1) irq_Setting(5, 0);
  })};
  io_DisableINT();
  irq_Setting(5, IRQ_MASK_LINE);
  ASSERT_EQ(isr.install(5), 1);
  io_RestoreINT();
  dev.raise_in(sim::kMicro);
  ASSERT_TRUE(wait_until([&] { return calls == 1 && IRQ_sysenter == 0; }));
  EXPECT_FALSE(masked(5));
  dev.raise_in(sim::kMicro);
  ASSERT_TRUE(wait_until([&] { return calls == 2 && IRQ_sysenter == 0; }));
  EXPECT_EQ(irq_GetErrFlags(5), 0);
}

// The ISRs run with interrupts enabled unless the line says otherwise; the
// chaining dispatcher keeps them disabled.
TEST_F(DispatchTest, InterruptFlagWhileIsrsRun) {
  struct Case {
    int irq, setting, flag;
  };
  const Case cases[] = {{5, IRQ_MASK_LINE, 1}, {6, IRQ_MASK_LINE | IRQ_INT_OFF, 0}, {7, IRQ_CHAIN | IRQ_MASK_LINE, 0}};
  for (const Case& c : cases) {
    RequestDevice dev(m(), 0x180, c.irq);
    int flag = -1, in_interrupt = -1;
    Isr isr{claim(dev, ISR_HANDLED, [&] {
      flag = plat_interrupts_enabled();
      in_interrupt = irq_InInterrupt();
    })};
    io_DisableINT();
    irq_Setting(c.irq, c.setting);
    ASSERT_EQ(isr.install(c.irq), 1);
    io_RestoreINT();
    dev.raise_in(sim::kMicro);
    ASSERT_TRUE(wait_until([&] { return flag >= 0; }));
    EXPECT_EQ(flag, c.flag) << "IRQ " << c.irq;
    EXPECT_EQ(in_interrupt, 1);
    EXPECT_EQ(irq_InInterrupt(), 0);
    EXPECT_EQ(plat_interrupts_enabled(), 1);
    ASSERT_EQ(isr.uninstall(c.irq), 1);
  }
}

// A line that fires again during its own dispatch gets another pass by the
// running dispatch; the nested entry runs no ISR. With IRQ_MASK_LINE the
// line can only fire when something unmasked it, which is a fault.
struct ReentryCase {
  const char* name;
  int setting;
  bool isr_unmasks;
  int flags;
};
void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }


class Reentry : public DispatchTest, public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(Reentry, SecondFiringGetsAnotherPass) {
  const ReentryCase& c = GetParam();
  RequestDevice dev(m(), 0x180, 5);
  std::vector<int> depths;  // the CPU's interrupt depth at each call
  Isr isr{[&](int) {
    if (!(plat_inb(dev.port()) & 1)) return int(ISR_NONE);
    depths.push_back(m().cpu().depth());
    plat_outb(dev.port(), 0);
    if (depths.size() == 1) {
      if (c.isr_unmasks) {
        io_DisableINT();
        i8259_EnableIRQ(5);
        io_RestoreINT();
      }
      plat_outb(dev.port(), 1);  // the device requests again at once
      plat_pause();
    }
    return int(ISR_HANDLED);
  }};
  io_DisableINT();
  irq_Setting(5, c.setting);
  ASSERT_EQ(isr.install(5), 1);
  io_RestoreINT();
  uint64_t taken = m().cpu().taken();
  dev.raise_in(sim::kMicro);
  ASSERT_TRUE(wait_until([&] { return depths.size() == 2 && IRQ_sysenter == 0; }));
  EXPECT_EQ(depths, (std::vector<int>{1, 1}));  // a second pass, not a nested run
  EXPECT_EQ(m().cpu().taken() - taken, 2u);
  EXPECT_EQ(irq_GetErrFlags(5), c.flags);
  EXPECT_FALSE(masked(5));
  EXPECT_FALSE(dev.request());
}

INSTANTIATE_TEST_SUITE_P(Cases, Reentry,
                         ::testing::Values(ReentryCase{"unmasked_line", 0, false, 0},
                                           ReentryCase{"masked_line_unmasked_by_isr", IRQ_MASK_LINE, true,
                                                       IRQ_ERR_REENTERED}),
                         [](const auto& info) { return std::string(info.param.name); });

// A line that keeps firing: after 500 extra passes the dispatch gives up
// and records it. The firing it gave up on has been acknowledged, so the
// device is left requesting without a new edge; the flag tells why.
TEST_F(DispatchTest, PassLimitEndsADispatchThatNeverQuietens) {
  RequestDevice dev(m(), 0x180, 5);
  int calls = 0;
  std::vector<int> at_dispatch_end;
  Deferred end_of_dispatch{[&] { at_dispatch_end.push_back(calls); }};
  Isr isr{[&](int) {
    plat_outb(dev.port(), 0);
    ++calls;
    irq_TriggerDPC(end_of_dispatch.dpc);
    plat_outb(dev.port(), 1);
    return int(ISR_HANDLED);
  }};
  io_DisableINT();
  irq_Setting(5, 0);
  ASSERT_EQ(isr.install(5), 1);
  io_RestoreINT();
  dev.raise_in(sim::kMicro);
  ASSERT_TRUE(wait_until([&] { return !at_dispatch_end.empty(); }));
  EXPECT_EQ(at_dispatch_end, (std::vector<int>{1 + IRQ_MAX_EXTRA_PASSES}));
  EXPECT_EQ(irq_GetErrFlags(5), IRQ_ERR_PASS_LIMIT);
  EXPECT_EQ(IRQ_lists[5].state, 0);
  m().run_for(sim::kMilli);
  EXPECT_EQ(calls, 1 + IRQ_MAX_EXTRA_PASSES);
  EXPECT_TRUE(dev.request());
}

// A request that lands at any instant of the end of a dispatch on an
// unmasked line is served: the dispatch does not let interrupts in between
// its last pass and the line becoming idle.
TEST_F(DispatchTest, RequestAtTheEndOfADispatchIsNotLost) {
  RequestDevice dev(m(), 0x180, 5);
  int calls = 0;
  sim::Nanos delay = 0;
  Isr isr{[&](int) {
    if (!(plat_inb(dev.port()) & 1)) return int(ISR_NONE);
    plat_outb(dev.port(), 0);
    if (++calls == 1) dev.raise_in(delay);  // requests again as the pass ends
    return int(ISR_HANDLED);
  }};
  io_DisableINT();
  irq_Setting(5, 0);
  ASSERT_EQ(isr.install(5), 1);
  io_RestoreINT();
  for (delay = 1; delay <= 1000; delay += 7) {
    calls = 0;
    dev.raise_in(sim::kMicro);
    ASSERT_TRUE(wait_until([&] { return calls == 2 && !dev.request() && IRQ_sysenter == 0; }))
        << "second request " << delay << " ns after the first call: " << calls << " calls";
  }
  EXPECT_EQ(irq_GetErrFlags(5), 0);
}

// The chaining dispatcher runs the ISRs with interrupts disabled and passes
// the interrupt on when nobody claimed it or an ISR asks for it; whoever
// ends the interrupt sends the one EOI.
struct ChainCase {
  const char* name;
  int a, b;
  bool b_called;
  bool passed_on;
};
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }


class Chaining : public DispatchTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(Chaining, UnclaimedOrChainedInterruptsReachThePreviousHandler) {
  const ChainCase& c = GetParam();
  RequestDevice dev(m(), 0x180, 3);
  int b_calls = 0;
  bool a_done = false;
  Isr ia{[&](int) {
    plat_outb(dev.port(), 0);
    a_done = true;
    return c.a;
  }};
  Isr ib{[&](int) {
    ++b_calls;
    return c.b;
  }};
  io_DisableINT();
  irq_Setting(3, IRQ_CHAIN | IRQ_MASK_LINE);
  ASSERT_EQ(ia.install(3), 1);
  ASSERT_EQ(ib.install(3), 1);
  io_RestoreINT();
  m().trace_ports(true);
  dev.raise_in(sim::kMicro);
  ASSERT_TRUE(wait_until([&] { return a_done && irq_InInterrupt() == 0; }));
  m().trace_ports(false);
  EXPECT_EQ(b_calls, c.b_called ? 1 : 0);
  EXPECT_EQ(board_.bios().default_count(3), c.passed_on ? 1u : 0u);
  EXPECT_EQ(writes(0x20, 0x20).size(), 1u);  // by the dispatcher or by the BIOS
  EXPECT_EQ(reads(0x21).size() + outs(0x21).size(), 0u);  // the mask is not touched
  EXPECT_EQ(irq_GetErrFlags(3), 0);
  EXPECT_FALSE(masked(3));
  // The previous handler's return ended the interrupt: the CPU is back in
  // the main flow with the flag set.
  EXPECT_EQ(m().cpu().depth(), 0);
  EXPECT_TRUE(m().cpu().interrupt_flag());
}

INSTANTIATE_TEST_SUITE_P(Table, Chaining,
                         ::testing::Values(ChainCase{"none_claims", 0, 0, true, true},
                                           ChainCase{"handled", 1, 0, true, false},
                                           ChainCase{"handled_and_chained", 1, 3, true, true},
                                           ChainCase{"chain_alone", 3, 0, true, true},
                                           ChainCase{"exclusive_ends_pass", 2, 3, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace irqtest
