// Interrupt-flag nesting and the 8259 routines: the flag as each sequence
// leaves it, interrupts held off inside a section and taken at its end, the
// exact mask and end-of-interrupt cycles, vectors, and what the start locks.
#include "io_fixture.h"
#include "platform/platform.h"
#include "sim/bios/bios.h"
#include "sim/dpmi/dpmi_host.h"
#include "sim/devices/pic8259.h"

namespace {

using namespace iotest;

class IntFlag : public testing::Test {
 protected:
  sim::Board board;
  sim::Machine& m = board.machine();
};

TEST_F(IntFlag, OnlyTheOutermostPairChangesTheFlag) {
  enum Op { kDisable, kRestore, kEnable, kCli, kSetCount3 };
  struct Step {
    Op op;
    bool flag_after;
  };
  const std::vector<std::vector<Step>> sequences = {
      // two sections nested, then one restore too many
      {{kDisable, false}, {kDisable, false}, {kRestore, false}, {kRestore, true}, {kRestore, true}},
      // a restore with no open section leaves a clear flag clear
      {{kCli, false}, {kRestore, false}},
      // enabling with no open section does not touch the flag
      {{kCli, false}, {kEnable, false}},
      // enabling ends every open section at once
      {{kDisable, false}, {kDisable, false}, {kEnable, true}, {kRestore, true}, {kDisable, false}, {kRestore, true}},
      // setting the count leaves the flag alone; the sections then count from it
      {{kCli, false}, {kSetCount3, false}, {kRestore, false}, {kRestore, false}, {kRestore, true}},
  };
  for (size_t s = 0; s < sequences.size(); ++s) {
    io_SetCSCNT(0);
    plat_sti();
    for (size_t i = 0; i < sequences[s].size(); ++i) {
      switch (sequences[s][i].op) {
        case kDisable: io_DisableINT(); break;
        case kRestore: io_RestoreINT(); break;
        case kEnable: io_EnableINT(); break;
        case kCli: plat_cli(); break;
        case kSetCount3: io_SetCSCNT(3); break;
      }
      EXPECT_EQ(m.cpu().interrupt_flag(), sequences[s][i].flag_after) << "sequence " << s << " step " << i;
    }
  }
}

TEST_F(IntFlag, AnInterruptWaitsForTheOutermostRestore) {
  sim::IrqPin pin(&m.irq(5));
  i8259_EnableIRQ(5);
  io_DisableINT();
  io_DisableINT();
  pin.set(true);
  for (int i = 0; i < 10; ++i) plat_pause();
  io_RestoreINT();
  EXPECT_EQ(board.bios().default_count(5), 0u);
  io_RestoreINT();  // the flag is set again: the request is taken here
  EXPECT_EQ(board.bios().default_count(5), 1u);
  pin.set(false);
}

TEST_F(IntFlag, MaskUpdatesChangeOnlyTheirBit) {
  struct Case {
    std::function<void()> call;
    uint16_t port;
    uint8_t before, after;
  } cases[] = {
      {[] { i8259_DisableIRQ(10); }, 0xA1, 0x5A, 0x5E},
      {[] { i8259_DisableIRQ(3); }, 0x21, 0x02, 0x0A},
      {[] { i8259_EnableIRQ(4); }, 0x21, 0xFB, 0xEB},
      {[] { i8259_EnableIRQ(15); }, 0xA1, 0xFF, 0x7F},
      {[] { i8259_EnableIRQ(7); }, 0x21, 0x00, 0x00},
  };
  for (const Case& c : cases) {
    i8259_outb(c.port, c.before);
    auto cycles = cycles_of(m, c.call);
    EXPECT_EQ(cycles, (std::vector<Cycle>{{kIn, 1, c.port, c.before}, {kOut, 1, c.port, c.after}}))
        << "port " << std::hex << c.port;
    EXPECT_EQ(i8259_inb(c.port), c.after);
  }
}

TEST_F(IntFlag, IsIRQEnabledReadsTheMask) {
  i8259_outb(0x21, 0xF3);  // lines 2 and 3 unmasked
  i8259_outb(0xA1, 0xEF);  // line 12 unmasked
  for (int irq = 0; irq < 16; ++irq)
    EXPECT_EQ(i8259_IsIRQEnabled(irq), irq == 2 || irq == 3 || irq == 12) << "irq " << irq;
}

TEST_F(IntFlag, EndOfInterruptGoesToTheSlaveFirst) {
  EXPECT_EQ(cycles_of(m, [] { i8259_SendEOI(3); }), (std::vector<Cycle>{{kOut, 1, 0x20, 0x20}}));
  EXPECT_EQ(cycles_of(m, [] { i8259_SendEOI(11); }),
            (std::vector<Cycle>{{kOut, 1, 0xA0, 0x20}, {kOut, 1, 0x20, 0x20}}));
}

TEST_F(IntFlag, EndOfInterruptClearsTheLineInService) {
  // A slave line taken with the flag clear stays in service on both chips
  // until both are told.
  sim::IrqPin pin(&m.irq(11));
  i8259_EnableIRQ(11);
  io_DisableINT();
  pin.set(true);
  int line = board.pic().acknowledge();  // the CPU's INTA cycles, by hand
  EXPECT_EQ(line, sim::Bios::vector_of(11));
  EXPECT_NE(board.pic().slave().isr() & 0x08, 0);
  EXPECT_NE(board.pic().master().isr() & 0x04, 0);
  i8259_SendEOI(11);
  EXPECT_EQ(board.pic().slave().isr(), 0);
  EXPECT_EQ(board.pic().master().isr(), 0);
  pin.set(false);
  io_RestoreINT();
}

TEST_F(IntFlag, VectorsOfTheStandardLayout) {
  const std::pair<int, int> cases[] = {{0, 0x08}, {3, 0x0B}, {7, 0x0F}, {8, 0x70}, {12, 0x74}, {15, 0x77}};
  for (auto [irq, vector] : cases) EXPECT_EQ(i8259_GetINTVEC(irq), vector) << "irq " << irq;
}

TEST_F(IntFlag, StartLocksTheCounterAndTheRoutines) {
  ASSERT_TRUE(io_Init());
  sim::DpmiHost& dpmi = board.dpmi();
  struct Routine {
    const void *start, *end;
  } routines[] = {
      {(const void*)io_SetCSCNT, (const void*)io_SetCSCNT_end},
      {(const void*)io_DisableINT, (const void*)io_DisableINT_end},
      {(const void*)io_RestoreINT, (const void*)io_RestoreINT_end},
      {(const void*)io_EnableINT, (const void*)io_EnableINT_end},
      {(const void*)i8259_outb, (const void*)i8259_outb_end},
      {(const void*)i8259_inb, (const void*)i8259_inb_end},
      {(const void*)i8259_DisableIRQ, (const void*)i8259_DisableIRQ_end},
      {(const void*)i8259_EnableIRQ, (const void*)i8259_EnableIRQ_end},
      {(const void*)i8259_IsIRQEnabled, (const void*)i8259_IsIRQEnabled_end},
      {(const void*)i8259_SendEOI, (const void*)i8259_SendEOI_end},
      {(const void*)i8259_GetINTVEC, (const void*)i8259_GetINTVEC_end},
  };
  // Each routine lies whole before its marker, so each is locked.
  for (const Routine& r : routines) {
    uint32_t length = dpmi_CodeLength(r.start, r.end);
    EXPECT_NE(length, 0u) << "marker not behind its routine at " << r.start;
    EXPECT_TRUE(dpmi.is_locked(uint64_t(uintptr_t(r.start)), length));
  }
  EXPECT_TRUE(io_Close());
}

}  // namespace
