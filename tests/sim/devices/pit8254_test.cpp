// The 8254 timer driven through its ports, with virtual time stepped.
#include <gtest/gtest.h>

#include "sim/bios/bios.h"
#include "sim/board/board.h"
#include "sim/devices/pit8254.h"
#include "support/sim_fixture.h"

using simtest::inb;
using simtest::outb;

namespace {

sim::BoardConfig with_tick() {
  sim::BoardConfig c;
  c.timer_irq = true;
  return c;
}

uint16_t latched_count0() {
  outb(0x43, 0x00);  // counter latch, counter 0
  uint8_t lo = inb(0x40);
  return uint16_t(lo | inb(0x40) << 8);
}

// Pulses of the 1193180 Hz clock in `ns` nanoseconds.
uint64_t pulses(sim::Nanos ns) { return ns * sim::Pit8254::kInputHz / sim::kSecond; }

TEST(Pit, ThePowerOnTickIs18Point2HzAndTheBiosCountsIt) {
  sim::Board board(with_tick());
  board.machine().run_for(10 * sim::kSecond);
  // 65536 pulses a tick: 182 whole ticks in ten seconds.
  EXPECT_EQ(board.bios().default_count(0), 182u);
  EXPECT_EQ(board.bios().ticks(), 182u) << "0040:006C";
  EXPECT_EQ(board.machine().conventional()[0x46C], 182);
}

TEST(Pit, ALatchingReaderSeesTheCountFollowVirtualTime) {
  sim::Board board;
  outb(0x43, 0x34);  // counter 0, LSB then MSB, mode 2: as a microsecond clock programs it
  outb(0x40, 0);
  outb(0x40, 0);
  const sim::Nanos start = board.machine().now();
  for (sim::Nanos step : {sim::Nanos(0), 1 * sim::kMicro, 838 * sim::kMicro, 54 * sim::kMilli, 55 * sim::kMilli}) {
    board.machine().run_for(step);
    uint64_t t = pulses(board.machine().now() - start);
    EXPECT_EQ(latched_count0(), uint16_t(65536 - t % 65536)) << "after " << t << " pulses";
  }
  // A latched count stays until read, whatever time does.
  outb(0x43, 0x00);
  uint16_t before = board.pit().count(0);
  board.machine().run_for(5 * sim::kMilli);
  uint8_t lo = inb(0x40);
  EXPECT_EQ(uint16_t(lo | inb(0x40) << 8), before);
}

TEST(Pit, ModesStatusAndReadBack) {
  sim::Board board;
  outb(0x43, 0xB0);  // counter 2, LSB then MSB, mode 0
  outb(0x42, 100);
  EXPECT_EQ(inb(0x43), 0xFF) << "the control word cannot be read";
  outb(0x43, 0xE8);  // read-back of counter 2: count and status
  EXPECT_EQ(inb(0x42), 0x70) << "status first: OUT low, null count (half a count written), LSB then MSB, mode 0";
  inb(0x42);
  inb(0x42);  // then the latched count
  outb(0x42, 0);  // MSB: the count 100 loads
  EXPECT_FALSE(board.pit().out(2));
  board.machine().run_for(100 * sim::kSecond / sim::Pit8254::kInputHz + 1);
  EXPECT_TRUE(board.pit().out(2)) << "mode 0 raises OUT at the terminal count";

  outb(0x43, 0x97);  // counter 2, LSB only, mode 3, BCD
  outb(0x42, 0x50);  // 50 in BCD
  EXPECT_EQ(board.pit().count(2), 0x50);
  board.machine().run_for(10 * sim::kSecond / sim::Pit8254::kInputHz + 1);
  EXPECT_EQ(board.pit().count(2), 0x30) << "mode 3 counts down by two";
}

}  // namespace
