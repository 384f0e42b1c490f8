// The machine core: one scheduler owns virtual time; realtime mode sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform.h"
#include "sim/board/board.h"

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

// Regions come and go one at a time (a BAR moved, a device reset): each
// map and unmap changes only its own addresses, in the port space and
// above it, and a region that spans both is found on either side.
TEST(Bus, MapAndUnmapChangeOnlyTheirOwnAddresses) {
  sim::Bus bus;
  auto region = [](uint32_t tag) {
    return sim::BusHandler{[tag](uint32_t off, unsigned) { return tag + off; }, nullptr};
  };
  const int a = bus.map(0x100, 0x10, region(0x1000), "a");
  const int b = bus.map(0xFFF8, 0x10, region(0x2000), "b");  // crosses into the memory range
  const int c = bus.map(0xD0000, 0x100, region(0x3000), "c");
  const int d = bus.map(0x80000, 0x100, region(0x4000), "d");
  struct Probe {
    uint32_t address, value;
  };
  auto expect = [&](std::initializer_list<Probe> probes) {
    for (const Probe& p : probes) EXPECT_EQ(bus.read(p.address, 2), p.value) << std::hex << p.address;
  };
  expect({{0xFF, 0xFFFF}, {0x100, 0x1000}, {0x10F, 0x100F}, {0x110, 0xFFFF}, {0xFFF8, 0x2000},
          {0x10007, 0x200F}, {0x10008, 0xFFFF}, {0x80010, 0x4010}, {0xD00FF, 0x30FF}, {0xD0100, 0xFFFF}});
  bus.unmap(b);
  bus.unmap(d);
  expect({{0x100, 0x1000}, {0xFFF8, 0xFFFF}, {0x10007, 0xFFFF}, {0x80010, 0xFFFF}, {0xD0000, 0x3000}});
  const int e = bus.map(0xFFF0, 0x20, region(0x5000), "e");  // where b was, and wider
  expect({{0xFFF0, 0x5000}, {0x1000F, 0x501F}, {0xD0000, 0x3000}});
  bus.unmap(a);
  bus.unmap(a);  // a second time: nothing
  expect({{0x100, 0xFFFF}, {0xFFF0, 0x5000}});
  bus.unmap(e);
  bus.unmap(c);
  expect({{0xFFF0, 0xFFFF}, {0x1000F, 0xFFFF}, {0xD0000, 0xFFFF}});
}
