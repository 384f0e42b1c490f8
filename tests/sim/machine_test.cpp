// The machine core: one scheduler owns virtual time; realtime mode sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform.h"
#include "sim/board.h"

namespace {

TEST(EventQueue, RunsInTimeThenSchedulingOrder) {
  sim::EventQueue q;
  std::vector<int> order;
  q.schedule(30, [&] { order.push_back(3); });
  q.schedule(10, [&] { order.push_back(1); });
  q.schedule(10, [&] { order.push_back(2); });  // same time: after the first one scheduled
  sim::EventId gone = q.schedule(20, [&] { order.push_back(99); });
  EXPECT_TRUE(q.cancel(gone));
  EXPECT_FALSE(q.cancel(gone));
  EXPECT_EQ(q.next_time(), 10u);
  q.run_due(25);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  q.run_due(30);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(q.empty());
}

TEST(EventQueue, EventsScheduledForNowByEventsRunInTheSamePass) {
  sim::EventQueue q;
  std::vector<int> order;
  q.schedule(5, [&] {
    order.push_back(1);
    q.schedule(5, [&] { order.push_back(2); });
    q.schedule(6, [&] { order.push_back(3); });
  });
  q.run_due(5);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Machine, PauseRunsTimeOnToTheNextEventAndNoFurther) {
  sim::Board board;
  sim::Machine& m = board.machine();
  bool fired = false;
  sim::Nanos due = m.now() + 3 * sim::kMicro;
  m.schedule_at(due, [&] { fired = true; });
  while (!fired) plat_pause();
  EXPECT_EQ(m.now(), due);  // the pause stopped at the event
  sim::Nanos before = m.now();
  plat_pause();  // nothing due: one capped step
  EXPECT_EQ(m.now() - before, m.costs().pause_cap);
}

TEST(Machine, VirtualModeNeverSleeps) {
  sim::Board board;
  board.machine().run_for(8 * sim::kSecond);
  EXPECT_EQ(board.machine().now(), 8 * sim::kSecond);
  EXPECT_EQ(board.machine().slept(), 0u);
}

// A wait loop on the realtime board: virtual time follows the wall clock and
// the board spends the idle time asleep instead of spinning.
TEST(Machine, RealtimeModeSleepsWhileWaiting) {
  sim::BoardConfig cfg;
  cfg.clock = sim::ClockMode::kRealtime;
  sim::Board board(cfg);
  sim::Machine& m = board.machine();
  sim::Nanos start = m.now();
  while (m.now() - start < 100 * sim::kMilli) plat_pause();
  // A core burning through the loop would not have slept at all; the board
  // is asleep for most of the 100 ms.
  EXPECT_GE(m.slept(), 50 * sim::kMilli);
}

// Behind the wall clock, the realtime board catches up only at task level
// with interrupts enabled, and never past the next event in one step: an
// interrupt handler, or code with interrupts masked, sees time move only by
// the cost of its own calls.
TEST(Machine, RealtimeCatchUpWaitsForTaskLevelAndStopsAtEachEvent) {
  sim::Machine m(sim::ClockMode::kRealtime);
  const auto started = std::chrono::steady_clock::now();  // no earlier than the machine's own start
  auto wall_ahead = [&](sim::Nanos by) {  // spins until the wall clock is at least `by` ahead
    while (std::chrono::steady_clock::now() - started < std::chrono::nanoseconds(m.now() + by)) {
    }
  };
  const sim::Nanos cost = m.costs().port_io;
  m.cpu().set_interrupt_flag(false);
  wall_ahead(150 * sim::kMicro);
  sim::Nanos before = m.now();
  m.interrupt_point(cost);
  EXPECT_EQ(m.now() - before, cost) << "masked: no leap";
  m.cpu().set_interrupt_flag(true);
  bool fired = false;
  const sim::Nanos due = m.now() + 20 * sim::kMicro;
  sim::Nanos seen = 0;
  m.schedule_at(due, [&] {
    fired = true;
    seen = m.now();
  });
  wall_ahead(150 * sim::kMicro);
  m.interrupt_point(0);
  EXPECT_TRUE(fired);
  EXPECT_EQ(seen, due) << "the event runs at its own time";
  EXPECT_EQ(m.now(), due) << "and time stops there for the CPU to answer";
  m.interrupt_point(0);
  EXPECT_GT(m.now(), due) << "then catches up";
}

// A virtual board limited to the wall clock runs no faster than that
// multiple of it; without the limit it never waits.
TEST(Machine, LimitToTheWallClock) {
  sim::Machine m;
  m.limit_to_wall_clock(20);
  const auto t0 = std::chrono::steady_clock::now();
  m.run_for(200 * sim::kMilli);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(8));
  m.limit_to_wall_clock(0);
  EXPECT_EQ(m.wall_clock_limit(), 0u);
  m.run_for(8 * sim::kSecond);
  EXPECT_EQ(m.slept(), 0u);
}

}  // namespace
