// The GPIO configuration block, the GPIO ports and the crossbar, set up
// through the south bridge and reached on the port bus as the firmware does.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "sim/board/board.h"
#include "sim/devices/gpio.h"
#include "sim/devices/soc_bridges.h"

namespace {

using sim::GpioPin;
namespace pins = sim::board_pins;

class Gpio : public testing::Test {
 protected:
  void sb_write16(uint8_t reg, uint16_t v) {
    m.port_write(0xCF8, 4, 0x80000000u | sim::kSouthBridgeDev << 11 | (reg & 0xFC));
    m.port_write(uint16_t(0xCFC + (reg & 3)), 2, v);
  }
  // The boot loader's map: block at 0xF100, port i at 0xF200 + 4i / 0xF202 + 4i.
  void init_map() {
    sb_write16(sim::SB_CROSSBAR_BASE, 0x0A01);
    sb_write16(sim::SB_GPIO_BASE, 0xF101);
    m.port_write(0xF100, 4, 0x1FF);
    for (uint16_t i = 0; i < 9; ++i)
      m.port_write(uint16_t(0xF104 + 4 * i), 4, uint32_t(0xF202 + 4 * i) << 16 | (0xF200 + 4 * i));
  }
  uint8_t inb(uint16_t port) { return uint8_t(m.port_read(port, 1)); }
  void outb(uint16_t port, uint8_t v) { m.port_write(port, 1, v); }

  sim::Board board;
  sim::Machine& m = board.machine();
  sim::GpioBlock& gpio = board.gpio();
};

TEST_F(Gpio, BlocksDecodeOnlyWhereTheSouthBridgePutsThem) {
  sb_write16(sim::SB_GPIO_BASE, 0xF100);  // decode bit clear
  EXPECT_EQ(m.port_read(0xF100, 4), 0xFFFFFFFFu);
  sb_write16(sim::SB_GPIO_BASE, 0xF101);
  EXPECT_EQ(m.port_read(0xF100, 4), 0u);
  m.port_write(0xF100, 4, 0xFFFFFFFF);
  EXPECT_EQ(m.port_read(0xF100, 4), 0x1FFu) << "nine ports";
  sb_write16(sim::SB_GPIO_BASE, 0x0D01);
  EXPECT_EQ(m.port_read(0xF100, 4), 0xFFFFFFFFu);
  EXPECT_EQ(m.port_read(0x0D00, 4), 0x1FFu) << "the block keeps its contents when moved";

  sb_write16(sim::SB_CROSSBAR_BASE, 0x0A01);
  std::vector<std::pair<uint8_t, uint8_t>> writes;
  gpio.on_crossbar_write([&](uint8_t reg, uint8_t v) { writes.emplace_back(reg, v); });
  outb(0xA88, 1);
  outb(0xAA9, 8);
  EXPECT_EQ(inb(0xA88), 1);
  EXPECT_EQ(gpio.crossbar(0xA9), 8);
  EXPECT_EQ((writes), (std::vector<std::pair<uint8_t, uint8_t>>{{0x88, 1}, {0xA9, 8}}));
  sb_write16(sim::SB_CROSSBAR_BASE, 0x0A00);
  EXPECT_EQ(inb(0xA88), 0xFF);
}

TEST_F(Gpio, PortRegistersDecodeAtTheAssignedAddressesWhileEnabled) {
  init_map();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(gpio.data_address(i), 0xF200 + 4 * i);
    EXPECT_EQ(gpio.direction_address(i), 0xF202 + 4 * i);
  }
  outb(0xF20E, 0x02);
  EXPECT_EQ(gpio.direction(3), 0x02);
  m.port_write(0xF100, 4, 0x1FF & ~(1u << 3));
  EXPECT_EQ(inb(0xF20E), 0xFF) << "port 3 disabled";
  m.port_write(0xF100, 4, 0x1FF);
  EXPECT_EQ(inb(0xF20E), 0x02);
  // Reassigned: the old address is free again.
  m.port_write(0xF104 + 4 * 3, 2, 0xF300);
  EXPECT_EQ(inb(0xF20C), 0xFF);
  EXPECT_EQ(inb(0xF300), 0xFF) << "an input pin nobody drives reads 1 (latch 1 on bit 1)";
  // An address another register already decodes stays with it.
  m.port_write(0xF104 + 4 * 4, 2, 0xF300);
  outb(0xF300, 0x00);
  EXPECT_EQ(gpio.data_latch(3), 0x00);
  EXPECT_EQ(gpio.data_latch(4), 0xFF);
  m.port_write(0xF104 + 4 * 5, 2, 0xF104);  // inside the block itself
  EXPECT_EQ(m.port_read(0xF104, 2), 0xF200u);
}

TEST_F(Gpio, PinsShowLatchesOfOutputsAndTheBoardOnInputs) {
  init_map();
  std::vector<std::tuple<int, int, bool>> changes;
  gpio.on_pin_change([&](GpioPin p, bool level) { changes.emplace_back(p.port, p.bit, level); });
  // Status LED: output, active low.
  outb(0xF20E, inb(0xF20E) | 0x02);
  EXPECT_TRUE(gpio.is_output(pins::kStatusLed));
  EXPECT_TRUE(changes.empty()) << "latch 1 on a pulled-up pin: no change";
  outb(0xF20C, inb(0xF20C) & ~0x02);
  EXPECT_FALSE(gpio.level(pins::kStatusLed));
  outb(0xF20C, inb(0xF20C) & ~0x02);  // no change
  EXPECT_EQ(changes, (std::vector<std::tuple<int, int, bool>>{{3, 1, false}}));

  // Upload request: input, pulled high until the board drives it.
  EXPECT_EQ(inb(0xF220) & 1, 1);
  gpio.drive(pins::kUploadRequest, false);
  EXPECT_EQ(inb(0xF220) & 1, 0);
  outb(0xF220, 0xFF);  // writing the latch of an input changes nothing
  EXPECT_EQ(inb(0xF220) & 1, 0);
  gpio.release(pins::kUploadRequest);
  EXPECT_EQ(inb(0xF220) & 1, 1);
  // An output ignores what the board drives.
  outb(0xF222, 0x01);
  gpio.drive(pins::kUploadRequest, true);
  outb(0xF220, 0x00);
  EXPECT_EQ(inb(0xF220) & 1, 0);
}

TEST(GpioPowerOn, MailboxIsTheDirectionRegisterOfPort6) {
  sim::Board board;
  board.gpio().set_mailbox(0x5A);
  sim::Machine& m = board.machine();
  m.port_write(0xCF8, 4, 0x80000000u | sim::kSouthBridgeDev << 11 | 0x60);
  m.port_write(0xCFE, 2, 0xF101);
  m.port_write(0xF100, 4, 0x1FF);
  m.port_write(0xF104 + 4 * 6, 4, 0xF21Au << 16 | 0xF218);
  EXPECT_EQ(m.port_read(0xF21A, 1), 0x5Au);
  m.port_write(0xF21A, 1, 0);
  EXPECT_EQ(m.port_read(0xF21A, 1), 0u);
}

}  // namespace
