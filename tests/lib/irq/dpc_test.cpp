// Deferred procedure calls: queued by ISRs or ordinary code, run at the end
// of the outermost shared dispatch.
#include <gtest/gtest.h>

#include "irq_fixture.h"

namespace irqtest {
namespace {

// Line 5 with one device and an ISR that runs `body` when its device
// requests; fire() makes the device request and waits for the dispatch.
class DpcTest : public IrqTest {
 protected:
  DpcTest() : dev_(m(), 0x180, 5) {
    io_DisableINT();
    irq_Setting(5, IRQ_MASK_LINE);
    EXPECT_EQ(isr_.install(5), 1);
    io_RestoreINT();
  }
  void fire() {
    uint64_t taken = m().cpu().taken();
    dev_.raise_in(sim::kMicro);
    ASSERT_TRUE(wait_until([&] { return m().cpu().taken() > taken && IRQ_sysenter == 0; }));
  }
  RequestDevice dev_;
  std::function<void()> body_;
  Isr isr_{claim(dev_, ISR_HANDLED, [this] {
    if (body_) body_();
  })};
};

TEST_F(DpcTest, TriggeredTwiceRunsOnceAtTheNextInterrupt) {
  int runs = 0;
  Deferred d{[&] { ++runs; }};
  ASSERT_NE(d.dpc, nullptr);
  EXPECT_EQ(d.dpc->state, 0);
  EXPECT_EQ(d.dpc->next, nullptr);
  EXPECT_EQ(irq_TriggerDPC(nullptr), 0);
  EXPECT_EQ(irq_TriggerDPC(d.dpc), 2);
  EXPECT_EQ(irq_TriggerDPC(d.dpc), 1);
  m().run_for(sim::kMilli);
  EXPECT_EQ(runs, 0);  // nothing runs queued work but an interrupt's end
  fire();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(d.dpc->state, 0);
  EXPECT_EQ(IRQ_dpcHead, nullptr);
  fire();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(irq_GetDPCErrFlags(), 0);
}

TEST_F(DpcTest, LastTriggeredRunsFirst) {
  std::string order;
  Deferred a{[&] { order += 'a'; }}, b{[&] { order += 'b'; }}, c{[&] { order += 'c'; }};
  body_ = [&] {
    irq_TriggerDPC(a.dpc);
    irq_TriggerDPC(b.dpc);
    irq_TriggerDPC(c.dpc);
  };
  fire();
  EXPECT_EQ(order, "cba");
}

// A DPC runs after the outermost dispatch, with interrupts enabled and the
// controller acknowledged, even when it was queued by a nested one.
TEST_F(DpcTest, RunsOnlyWhenTheOutermostDispatchEnds) {
  RequestDevice inner(m(), 0x181, 3);
  std::vector<std::string> log;
  Deferred from_outer{[&] {
    log.push_back("dpc outer sysenter=" + std::to_string(IRQ_sysenter) + " if=" +
                  std::to_string(plat_interrupts_enabled()) + " isr5=" + std::to_string(pic().master().isr() >> 5 & 1));
  }};
  Deferred from_inner{[&] { log.push_back("dpc inner"); }};
  Isr on3{claim(inner, ISR_HANDLED, [&] {
    irq_TriggerDPC(from_inner.dpc);
    log.push_back("isr3");
  })};
  ASSERT_EQ(on3.install(3), 1);
  body_ = [&] {
    log.push_back("isr5 begins");
    irq_TriggerDPC(from_outer.dpc);
    plat_outb(inner.port(), 1);
    plat_pause();
    log.push_back("isr5 ends");
  };
  fire();
  EXPECT_EQ(log, (std::vector<std::string>{"isr5 begins", "isr3", "isr5 ends", "dpc inner",
                                           "dpc outer sysenter=1 if=1 isr5=0"}));
}

TEST_F(DpcTest, ChainingDispatchesRunNoDpcs) {
  RequestDevice chained(m(), 0x181, 4);
  int runs = 0;
  Deferred d{[&] { ++runs; }};
  Isr on4{claim(chained, ISR_HANDLED, [&] { irq_TriggerDPC(d.dpc); })};
  irq_Setting(4, IRQ_CHAIN | IRQ_MASK_LINE);
  ASSERT_EQ(on4.install(4), 1);
  chained.raise_in(sim::kMicro);
  ASSERT_TRUE(wait_until([&] { return d.dpc->state == DPC_QUEUED && irq_InInterrupt() == 0; }));
  m().run_for(sim::kMilli);
  EXPECT_EQ(runs, 0);
  fire();  // the next shared dispatch runs it
  EXPECT_EQ(runs, 1);
}

// A procedure that queues its own DPC again runs once more in the next pass;
// one that always does is stopped after 500 passes and stays queued.
TEST_F(DpcTest, RequeuedDpcRunsInTheNextPassUpToTheLimit) {
  int runs = 0, limit = 3;
  std::vector<int32_t> state_seen;
  Deferred d{[&] {
    state_seen.push_back(d.dpc->state);
    if (++runs < limit) {
      EXPECT_EQ(irq_TriggerDPC(d.dpc), 2);
    }
  }};
  irq_TriggerDPC(d.dpc);
  fire();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(state_seen, (std::vector<int32_t>{DPC_RUNNING, DPC_RUNNING, DPC_RUNNING}));
  EXPECT_EQ(irq_GetDPCErrFlags(), 0);

  runs = 0;
  limit = 1 << 30;
  irq_TriggerDPC(d.dpc);
  fire();
  EXPECT_EQ(runs, DPC_MAX_PASSES);
  EXPECT_EQ(irq_GetDPCErrFlags(), DPC_ERR_PASS_LIMIT);
  EXPECT_EQ(d.dpc->state, DPC_QUEUED);
  EXPECT_EQ(IRQ_dpcHead, d.dpc);
  EXPECT_EQ(irq_FreeDPC(d.dpc), 0);  // still queued: not freed
  EXPECT_EQ(IRQ_dpcHead, d.dpc);
  limit = runs + 1;
  fire();  // the next run takes it up again
  EXPECT_EQ(runs, DPC_MAX_PASSES + 1);
  EXPECT_EQ(d.dpc->state, 0);
}

TEST_F(DpcTest, FreedOnlyWhenIdle) {
  int free_while_running = -1;
  DPC_t* dpc = nullptr;
  Deferred d{[&] { free_while_running = irq_FreeDPC(dpc); }};
  dpc = d.dpc;
  EXPECT_EQ(irq_FreeDPC(nullptr), 0);
  irq_TriggerDPC(dpc);
  EXPECT_EQ(irq_FreeDPC(dpc), 0);
  fire();
  EXPECT_EQ(free_while_running, 0);
  uint64_t blocks = board_.heap().blocks();
  EXPECT_EQ(irq_FreeDPC(dpc), 1);
  EXPECT_EQ(board_.heap().blocks(), blocks - 1);
  d.dpc = nullptr;
}

TEST_F(DpcTest, AllocationFailureIsReported) {
  board_.heap().set_budget(board_.heap().in_use());
  testing::internal::CaptureStderr();
  EXPECT_EQ(irq_AllocDPC([](void*) {}, nullptr, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "irq_AllocDPC: fail to allocate DPC!\n");
}

// A record on the queue that does not say it is queued (the queue was
// written behind the library's back) still runs once, and is recorded.
TEST_F(DpcTest, UnqueuedRecordOnTheQueueIsRecorded) {
  int runs = 0;
  Deferred d{[&] { ++runs; }};
  io_DisableINT();
  IRQ_dpcHead = d.dpc;
  io_RestoreINT();
  fire();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(irq_GetDPCErrFlags(), DPC_ERR_NOT_QUEUED);
  EXPECT_EQ(d.dpc->state, 0);
}

}  // namespace
}  // namespace irqtest
