// The 8259 pair driven through the port bus as the firmware drives it.
#include <gtest/gtest.h>

#include <vector>

#include "platform.h"
#include "sim/bios/bios.h"
#include "sim/devices/pci_host.h"
#include "sim/devices/pic8259.h"
#include "support/sim_fixture.h"

namespace {

using simtest::inb;
using simtest::outb;

constexpr uint16_t M = 0x20, S = 0xA0;

class Pic : public ::testing::Test {
 protected:
  sim::Board board;
  sim::Machine& m = board.machine();
  sim::PicPair& pic = board.pic();

  void raise(int irq) { line(irq).set(true); }
  void lower(int irq) { line(irq).set(false); }
  sim::IrqPin& line(int irq) {
    if (!pins[irq].attached()) pins[irq] = sim::IrqPin(&m.irq(irq));
    return pins[irq];
  }
  uint8_t irr(uint16_t port) {
    outb(port, 0x0A);
    return inb(port);
  }
  uint8_t isr(uint16_t port) {
    outb(port, 0x0B);
    return inb(port);
  }
  // The CPU's interrupt acknowledge.
  int inta() { return pic.acknowledge(); }

  sim::IrqPin pins[16];
};

TEST_F(Pic, StartsAsTheBiosLeftIt) {
  EXPECT_EQ(inb(M + 1), 0xFB);  // all masked but the cascade
  EXPECT_EQ(inb(S + 1), 0xFF);
  EXPECT_EQ(isr(M), 0);
  EXPECT_EQ(isr(S), 0);
  // ISA lines are edge triggered; the BIOS makes the lines of the PCI
  // functions level triggered.
  uint16_t pci_lines = 0;
  for (uint8_t key : board.pci().present()) {
    sim::PciFunction* f = board.pci().find(0, key >> 3, key & 7);
    if (f->read(sim::PCI_INTERRUPT_PIN, 1)) pci_lines |= uint16_t(1u << (f->read(sim::PCI_INTERRUPT_LINE, 1) & 15));
  }
  EXPECT_EQ(inb(0x4D0), pci_lines & 0xFF);
  EXPECT_EQ(inb(0x4D1), pci_lines >> 8);
  EXPECT_FALSE(pic.intr());
}

TEST_F(Pic, VectorIsBasePlusLineThroughTheCascade) {
  outb(M + 1, 0x00);
  outb(S + 1, 0x00);
  struct Case {
    int irq;
    int vector;
  } cases[] = {{0, 0x08}, {3, 0x0B}, {7, 0x0F}, {8, 0x70}, {10, 0x72}, {15, 0x77}};
  for (auto c : cases) {
    raise(c.irq);
    ASSERT_TRUE(pic.intr()) << c.irq;
    EXPECT_EQ(inta(), c.vector) << c.irq;
    lower(c.irq);
    if (c.irq >= 8) {
      EXPECT_EQ(isr(S), 1 << (c.irq & 7));
      EXPECT_EQ(isr(M), 1 << 2);  // the cascade line is in service on the master
      outb(S, 0x20);
    }
    outb(M, 0x20);
    EXPECT_EQ(isr(M), 0);
    EXPECT_EQ(isr(S), 0);
  }
}

TEST_F(Pic, FirmwareInitialisationSetsNewBasesAndClearsTheMask) {
  // ICW1 (edge, cascade, ICW4), ICW2 base, ICW3, ICW4 8086 mode.
  for (auto [port, base, icw3] : {std::tuple{M, 0x50, 0x04}, std::tuple{S, 0x58, 0x02}}) {
    outb(port, 0x11);
    outb(port + 1, uint8_t(base));
    outb(port + 1, uint8_t(icw3));
    outb(port + 1, 0x01);
  }
  EXPECT_EQ(inb(M + 1), 0x00);  // ICW1 clears the mask
  raise(4);
  EXPECT_EQ(inta(), 0x54);
  raise(9);
  outb(M, 0x20);
  EXPECT_EQ(inta(), 0x59);
}

TEST_F(Pic, MaskedRequestWaitsInIrrUntilUnmasked) {
  raise(5);
  EXPECT_EQ(irr(M), 1 << 5);
  EXPECT_FALSE(pic.intr());
  outb(M + 1, 0xFB & ~(1 << 5));
  EXPECT_TRUE(pic.intr());
  EXPECT_EQ(inta(), 0x0D);
  EXPECT_EQ(irr(M) & (1 << 5), 0);  // the edge is taken
  EXPECT_EQ(isr(M), 1 << 5);
}

TEST_F(Pic, FixedPriorityAndNesting) {
  outb(M + 1, 0x00);
  raise(5);
  raise(3);
  EXPECT_EQ(inta(), 0x0B);  // IR3 before IR5
  EXPECT_FALSE(pic.intr()) << "IR5 is lower than IR3 in service";
  raise(1);
  EXPECT_TRUE(pic.intr()) << "IR1 nests above IR3";
  EXPECT_EQ(inta(), 0x09);
  EXPECT_EQ(isr(M), (1 << 1) | (1 << 3));
  outb(M, 0x20);  // non-specific EOI ends the highest: IR1
  EXPECT_EQ(isr(M), 1 << 3);
  EXPECT_FALSE(pic.intr());
  outb(M, 0x20);
  EXPECT_EQ(inta(), 0x0D);
}

TEST_F(Pic, SpecificEoiEndsTheNamedLine) {
  outb(M + 1, 0x00);
  raise(6);
  EXPECT_EQ(inta(), 0x0E);
  raise(4);
  EXPECT_EQ(inta(), 0x0C);
  outb(M, 0x60 | 6);  // specific EOI for IR6, IR4 stays in service
  EXPECT_EQ(isr(M), 1 << 4);
}

TEST_F(Pic, SlaveLinesSitAtTheCascadePriority) {
  outb(M + 1, 0x00);
  outb(S + 1, 0x00);
  raise(12);
  raise(4);
  EXPECT_EQ(inta(), 0x74);  // the cascade (IR2) is above IR4
  outb(S, 0x20);
  outb(M, 0x20);
  EXPECT_EQ(inta(), 0x0C);
  raise(1);
  EXPECT_EQ(inta(), 0x09);  // IR1 nests over IR4
}

TEST_F(Pic, EdgeLineHeldHighInterruptsOnceLevelLineAgain) {
  outb(M + 1, 0x00);
  outb(S + 1, 0x00);
  // IRQ 5 edge, IRQ 11 level through the ELCR.
  outb(0x4D1, 1 << 3);
  EXPECT_EQ(inb(0x4D1), 1 << 3);
  raise(5);
  raise(11);
  EXPECT_EQ(inta(), 0x73);
  outb(S, 0x20);
  outb(M, 0x20);
  EXPECT_EQ(inta(), 0x73) << "a level line still high asks again after the EOI";
  outb(S, 0x20);
  outb(M, 0x20);
  lower(11);
  EXPECT_EQ(inta(), 0x0D);
  outb(M, 0x20);
  EXPECT_FALSE(pic.intr()) << "an edge line held high asks once";
}

TEST_F(Pic, ElcrBitsOfTheSystemLinesStayEdge) {
  outb(0x4D0, 0xFF);
  outb(0x4D1, 0xFF);
  EXPECT_EQ(inb(0x4D0), 0xF8);  // IRQ 0, 1, 2
  EXPECT_EQ(inb(0x4D1), 0xDE);  // IRQ 8, 13
}

TEST_F(Pic, RequestThatWentAwayIsSpurious) {
  outb(M + 1, 0x00);
  outb(S + 1, 0x00);
  raise(3);
  lower(3);
  EXPECT_FALSE(pic.intr());
  EXPECT_EQ(inta(), 0x0F);  // IR7 without an ISR bit
  EXPECT_EQ(isr(M), 0);
  // On the slave the master has already put the cascade in service.
  raise(10);
  ASSERT_TRUE(pic.intr());
  EXPECT_EQ(pic.master().acknowledge(), 2);
  lower(10);
  EXPECT_EQ(pic.slave().acknowledge(), -1);
  EXPECT_EQ(pic.slave().vector(7), 0x77);
  EXPECT_EQ(isr(S), 0);
  EXPECT_EQ(isr(M), 1 << 2);
}

TEST_F(Pic, AutoEoiAndPollMode) {
  outb(M, 0x11);
  outb(M + 1, 0x08);
  outb(M + 1, 0x04);
  outb(M + 1, 0x03);  // 8086 mode, automatic EOI
  raise(6);
  EXPECT_EQ(inta(), 0x0E);
  EXPECT_EQ(isr(M), 0);
  raise(4);
  outb(M, 0x0C);  // OCW3 poll
  EXPECT_EQ(inb(M), 0x84);
  outb(M, 0x0C);
  EXPECT_EQ(inb(M), 0x00);  // nothing left
}

// Through the CPU: an unmasked request is taken at the next interrupt
// point with IF set, by the BIOS's default handler, which sends the EOI.
TEST_F(Pic, InterruptReachesTheBiosHandlerWhenTheFlagIsSet) {
  plat_cli();
  plat_outb(M + 1, 0xFB & ~(1 << 4));
  plat_outb(S + 1, 0xFF & ~(1 << 6));
  raise(4);
  raise(14);
  plat_pause();
  EXPECT_EQ(board.bios().default_count(4), 0u);
  plat_sti();
  EXPECT_EQ(board.bios().default_count(4), 1u);
  EXPECT_EQ(board.bios().default_count(14), 1u);
  EXPECT_EQ(isr(M), 0);
  EXPECT_EQ(isr(S), 0);
  EXPECT_EQ(m.cpu().depth(), 0);
}

TEST_F(Pic, BiosHandlerSendsNoEoiForASpuriousIrq7) {
  outb(M + 1, 0x00);
  raise(5);
  EXPECT_EQ(inta(), 0x0D);  // IR5 in service
  m.cpu().enter(m.cpu().vector(0x0F));  // a spurious IRQ 7 arrives
  EXPECT_EQ(board.bios().spurious_count(), 1u);
  EXPECT_EQ(isr(M), 1 << 5) << "IR5 must stay in service";
}

}  // namespace
