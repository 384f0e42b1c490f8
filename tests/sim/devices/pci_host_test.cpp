// PCI configuration mechanism #1 through ports 0xCF8/0xCFC.
#include <gtest/gtest.h>

#include "sim/devices/pci_host.h"
#include "sim/devices/soc_bridges.h"
#include "support/sim_fixture.h"

namespace {

using simtest::inl;
using simtest::outl;

uint32_t cfg(int dev, int fn, int reg) { return 0x80000000u | dev << 11 | fn << 8 | (reg & 0xFC); }
sim::Machine& m() { return sim::Machine::current(); }

class Pci : public ::testing::Test {
 protected:
  sim::Board board;  // model 51
};

TEST_F(Pci, AddressRegisterReadsBackWithoutReservedBits) {
  outl(0xCF8, 0xFFFFFFFF);
  EXPECT_EQ(inl(0xCF8), 0x80FFFFFCu);
  outl(0xCF8, 0x80003900);
  EXPECT_EQ(inl(0xCF8), 0x80003900u);
  // Byte and word cycles at 0xCF8 do not reach the address register.
  m().port_write(0xCF8, 1, 0x00);
  m().port_write(0xCFA, 2, 0x1234);
  EXPECT_EQ(inl(0xCF8), 0x80003900u);
}

TEST_F(Pci, DataWindowByteLanes) {
  outl(0xCF8, cfg(0, 0, 0x00));
  uint32_t id = inl(0xCFC);
  EXPECT_EQ(id & 0xFFFF, sim::kSocVendor);
  struct Lane {
    uint16_t port;
    unsigned size;
    uint32_t expect;
  } lanes[] = {
      {0xCFC, 1, id & 0xFF},         {0xCFD, 1, (id >> 8) & 0xFF}, {0xCFE, 1, (id >> 16) & 0xFF},
      {0xCFF, 1, id >> 24},          {0xCFC, 2, id & 0xFFFF},      {0xCFE, 2, id >> 16},
      {0xCFF, 2, 0xFF00 | id >> 24},  // the byte past the window is not part of the cycle
  };
  for (auto l : lanes) EXPECT_EQ(m().port_read(l.port, l.size), l.expect) << std::hex << l.port << "/" << l.size;

  // A byte write at lane 1 of register 0x60 changes register 0x61 only.
  outl(0xCF8, cfg(7, 0, 0x60));
  outl(0xCFC, 0x00000000);
  m().port_write(0xCFD, 1, 0xAB);
  EXPECT_EQ(inl(0xCFC), 0x0000AB00u);
  m().port_write(0xCFE, 2, 0xF101);  // register 0x62, the GPIO base
  EXPECT_EQ(inl(0xCFC), 0xF101AB00u);
  EXPECT_EQ(board.bridges().sb().read(sim::SB_GPIO_BASE, 2), 0xF101u);
}

TEST_F(Pci, NothingAnswersWithoutTheEnableBitOrWhereNoFunctionIs) {
  struct Case {
    uint32_t address;
    const char* what;
  } cases[] = {
      {cfg(0, 0, 0) & ~0x80000000u, "enable bit clear"},
      {cfg(0x1E, 0, 0), "absent device"},
      {cfg(7, 5, 0), "absent function"},
      {cfg(0, 0, 0) | 1u << 16, "bus 1"},
  };
  for (auto c : cases) {
    outl(0xCF8, c.address);
    EXPECT_EQ(inl(0xCFC), 0xFFFFFFFFu) << c.what;
    EXPECT_EQ(m().port_read(0xCFE, 2), 0xFFFFu) << c.what;
  }
  // A write with the enable bit clear goes nowhere.
  uint32_t before = board.bridges().sb().read(0x60, 4);
  outl(0xCF8, cfg(7, 0, 0x60) & ~0x80000000u);
  outl(0xCFC, 0x12345678);
  EXPECT_EQ(board.bridges().sb().read(0x60, 4), before);
}

TEST_F(Pci, IdentityRegistersAreReadOnly) {
  outl(0xCF8, cfg(0, 0, 0x00));
  uint32_t id = inl(0xCFC);
  outl(0xCFC, 0x12345678);
  EXPECT_EQ(inl(0xCFC), id);
  outl(0xCF8, cfg(0, 0, 0x90));
  uint32_t sig = inl(0xCFC);
  outl(0xCFC, 0);
  EXPECT_EQ(inl(0xCFC), sig);
}

TEST_F(Pci, BarSizingAndWriteHooks) {
  sim::PciFunction& f = board.pci().add(0x1D, 0, 0x1234, 0x5678, 1, 0x0C0300);
  f.define_bar(0, sim::BarKind::kIo, 0x80, 0xFE80);
  f.define_bar(1, sim::BarKind::kMemory32, 0x1000, 0xFEB00000);
  std::vector<uint32_t> seen;
  f.observe(sim::PCI_BAR0, 4, [&](uint32_t v) { seen.push_back(v); });
  uint16_t command = 0;
  f.observe(sim::PCI_COMMAND, 2, [&](uint32_t v) { command = uint16_t(v); });

  outl(0xCF8, cfg(0x1D, 0, 0x10));
  EXPECT_EQ(inl(0xCFC), 0xFE81u);
  outl(0xCFC, 0xFFFFFFFF);
  EXPECT_EQ(inl(0xCFC), 0x0000FF81u) << "128 bytes of I/O space";
  outl(0xCFC, 0xE000);
  EXPECT_EQ(f.bar_base(0), 0xE000u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0xFF81, 0xE001}));

  outl(0xCF8, cfg(0x1D, 0, 0x14));
  outl(0xCFC, 0xFFFFFFFF);
  EXPECT_EQ(inl(0xCFC), 0xFFFFF000u) << "4 KiB of memory space";

  outl(0xCF8, cfg(0x1D, 0, 0x04));
  m().port_write(0xCFC, 1, 0x07);
  EXPECT_EQ(command, 0x0007);
  EXPECT_EQ(f.command() & sim::PCI_COMMAND_MASTER, sim::PCI_COMMAND_MASTER);
}

TEST_F(Pci, SouthBridgeBaseRegistersAreFollowed) {
  uint16_t base = 0;
  bool on = false;
  board.bridges().follow_base(sim::SB_GPIO_BASE, [&](uint16_t b, bool e) {
    base = b;
    on = e;
  });
  outl(0xCF8, cfg(7, 0, 0x60));
  m().port_write(0xCFE, 2, 0xF101);
  EXPECT_EQ(base, 0xF100);
  EXPECT_TRUE(on);
  m().port_write(0xCFE, 1, 0x00);  // decode off, base kept in the high byte
  EXPECT_EQ(base, 0xF100);
  EXPECT_FALSE(on);
}

}  // namespace
