// The board's UARTs as the chip's configuration places them: bases and
// IRQs of every preset, ports that follow configuration writes, clocks
// and FIFO depth from the clock-select and FIFO bits.
#include <gtest/gtest.h>

#include "sim/board/board.h"
#include "sim/devices/pci_host.h"
#include "sim/devices/presets.h"
#include "sim/devices/soc_bridges.h"
#include "sim/devices/soc_uarts.h"

namespace {

using namespace sim;

uint8_t inb(uint16_t port) { return uint8_t(Machine::current().port_read(port, 1)); }
void outb(uint16_t port, uint8_t v) { Machine::current().port_write(port, 1, v); }
void outl(uint16_t port, uint32_t v) { Machine::current().port_write(port, 4, v); }
uint32_t inl(uint16_t port) { return Machine::current().port_read(port, 4); }

// A configuration write as the firmware makes it (mechanism #1).
void cfg_write(uint8_t dev, uint8_t fn, uint8_t reg, uint32_t v) {
  outl(0xCF8, 0x80000000u | uint32_t(dev) << 11 | uint32_t(fn) << 8 | (reg & 0xFC));
  outl(0xCFC, v);
}
uint32_t cfg_read(uint8_t dev, uint8_t fn, uint8_t reg) {
  outl(0xCF8, 0x80000000u | uint32_t(dev) << 11 | uint32_t(fn) << 8 | (reg & 0xFC));
  return inl(0xCFC);
}

BoardConfig model_config(int model) {
  BoardConfig c;
  c.model = model;
  return c;
}

// The UART answers at `base`: its scratch register holds a value.
bool answers_at(uint16_t base) {
  outb(uint16_t(base + 7), 0x5A);
  return inb(uint16_t(base + 7)) == 0x5A;
}

TEST(SocUarts, EveryPresetPlacesItsUartsAtTheirBasesAndIrqs) {
  for (int model : {11, 20, 21, 22, 23, 31, 32, 41, 42, 51}) {
    Board board(model_config(model));
    const auto& list = uart_presets(model);
    ASSERT_EQ(board.uarts().count(), int(list.size())) << model;
    for (size_t n = 0; n < list.size(); ++n) {
      Uart16550& u = board.uarts().uart(int(n));
      EXPECT_EQ(u.base(), list[n].base) << model << " COM" << n + 1;
      EXPECT_EQ(u.irq(), SocUarts::irq_of_route(list[n].route)) << model << " COM" << n + 1;
      EXPECT_EQ(u.max_rate(), 115200u);
      EXPECT_TRUE(answers_at(list[n].base)) << model << " COM" << n + 1;
    }
    if (!list.empty()) {
      EXPECT_NE(board.uarts().at_base(0x2E8), nullptr) << model;
    }
  }
}

TEST(SocUarts, SouthBridgeWritesMoveRerouteAndReclockPorts) {
  Board board(model_config(41));
  Uart16550& com2 = board.uarts().uart(1);
  // COM2's word (function 0, 0xA0): base 0x2F8 routed by code 2 (IRQ 3).
  cfg_write(7, 0, 0xA0, 0x0500 | 5u << 16 | 1u << 22);  // base 0x500, IRQ 5, CS
  EXPECT_EQ(com2.base(), 0x500);
  EXPECT_EQ(com2.irq(), 5);
  EXPECT_TRUE(answers_at(0x500));
  EXPECT_FALSE(answers_at(0x2F8));
  EXPECT_EQ(com2.max_rate(), 1500000u) << "(SBCLK 0, CS 1, HCS 0)";
  cfg_write(7, 0, 0xC0, 0x80000000u);  // SBCLK
  EXPECT_EQ(com2.max_rate(), 3000000u);
  cfg_write(7, 0, 0xA0, 0x0500 | 5u << 16 | 1u << 22 | 1u << 20);
  EXPECT_EQ(com2.max_rate(), 6000000u);
  // COM5 lives on function 1.
  cfg_write(7, 1, 0xA0, 0x0510 | 4u << 16);
  EXPECT_EQ(board.uarts().uart(4).base(), 0x510);
  EXPECT_EQ(board.uarts().uart(4).irq(), 4);
  // Moving COM1 onto COM2's base is refused while COM2 is there.
  cfg_write(7, 0, 0x54, 0x0500);
  EXPECT_EQ(board.uarts().uart(0).base(), 0);
  cfg_write(7, 0, 0xA0, 0x0600 | 5u << 16);
  EXPECT_EQ(board.uarts().uart(0).base(), 0x500) << "free again: the waiting port takes it";
}

TEST(SocUarts, Model23TurboBitSelectsTheFastClock) {
  Board board(model_config(23));
  uint32_t r50 = cfg_read(7, 0, 0x50);
  cfg_write(7, 0, 0x50, r50 | 0x40u << 24);  // byte 0x53 bit 6
  EXPECT_EQ(board.uarts().uart(0).max_rate(), 1500000u);
  EXPECT_EQ(board.uarts().uart(1).max_rate(), 115200u);
}

TEST(SocUarts, Model51BlockDecodesOnlyWhenEnabledAndMovesPorts) {
  Board board(model_config(51));
  uint16_t blk = kUartBlockBase;
  EXPECT_EQ(inl(blk), 0xFFFFFFFFu) << "decode off at power-on";
  uint32_t r60 = cfg_read(7, 0, 0x60);
  cfg_write(7, 0, 0x60, (r60 & 0xFFFF0000u) | blk | 1);
  uint32_t w3 = inl(uint16_t(blk + 12));
  EXPECT_EQ(w3 & 0xFFFF, 0x2E8u);
  EXPECT_TRUE(w3 & SocUarts::kEnable);
  // COM4 off: bit 23 clear takes it off the bus.
  outl(uint16_t(blk + 12), w3 & ~SocUarts::kEnable);
  EXPECT_EQ(board.uarts().uart(3).base(), 0);
  EXPECT_FALSE(answers_at(0x2E8));
  // Back on at a new base with the 32-byte FIFO and the 6 MHz clock.
  cfg_write(7, 0, 0xC0, 0x80000000u);
  outl(uint16_t(blk + 12), 0x0700 | 9u << 16 | SocUarts::kEnable | SocUarts::kFifo32 | SocUarts::kCs | SocUarts::kHcs);
  Uart16550& com4 = board.uarts().uart(3);
  EXPECT_EQ(com4.base(), 0x700);
  EXPECT_EQ(com4.irq(), 11);
  EXPECT_EQ(com4.fifo_depth(), 32u);
  EXPECT_EQ(com4.max_rate(), 6000000u);
  EXPECT_TRUE(answers_at(0x700));
}

}  // namespace
