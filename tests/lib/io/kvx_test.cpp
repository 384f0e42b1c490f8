// The SoC bridge table: model codes of the ZUL2 family, access by index,
// functions that are not open, and the table after the last close.
#include "io_fixture.h"
#include "sim/devices/presets.h"
#include "sim/devices/soc_bridges.h"

namespace {

using namespace iotest;

// Three exact combinations have codes of their own: revisions 1/1 with the model 21 ID give 21,
// 1/2 with the other ID give 22, and 2/2 with the other ID give 23. Any other mix falls back to
// 20, even when only the device 12 ID is out of place.
TEST(KvxModel, Zul2FamilyIsToldApartByRevisionsAndDevice12) {
  struct Case {
    uint8_t nb_rev, sb_rev;
    uint32_t dev12_id;
    int code;
  } cases[] = {
      {1, 1, sim::kDev12IdOfModel21, 21}, {1, 1, sim::kDev12IdOther, 20}, {1, 2, sim::kDev12IdOther, 22},
      {1, 2, sim::kDev12IdOfModel21, 20}, {2, 2, sim::kDev12IdOther, 23}, {2, 2, sim::kDev12IdOfModel21, 20},
      {2, 1, sim::kDev12IdOther, 20},     {3, 3, sim::kDev12IdOther, 20}, {0, 1, sim::kDev12IdOfModel21, 20},
  };
  // Model 20 supplies the family's signature; the loop changes only the revisions and the device
  // 12 ID.
  sim::Board board(model(20));
  sim::SocBridges& soc = board.bridges();
  for (const Case& c : cases) {
    // 0x08 is the revision ID register of the PCI header.
    soc.nb().set(0x08, 1, c.nb_rev);
    soc.sb().set(0x08, 1, c.sb_rev);
    soc.dev12().set(0x00, 4, c.dev12_id);
    ASSERT_TRUE(io_Init());
    EXPECT_EQ(kvx_CpuID(), c.code) << int(c.nb_rev) << "/" << int(c.sb_rev) << "/" << std::hex << c.dev12_id;
    // The code is determined by a start from zero. Without this close the next io_Init would
    // merely raise the count and keep the code of the previous case.
    EXPECT_TRUE(io_Close());
  }
}

TEST(KvxModel, ReadsThroughTheTable) {
  sim::Board board(model(51));
  ASSERT_TRUE(io_Init());
  sim::SocBridges& soc = board.bridges();
  EXPECT_EQ(nb_Read(0x90), 0x374C555Au);  // "ZUL7"
  // The lowest byte of the dword is the first character of the signature.
  EXPECT_EQ(nb_Read8(0x90), 'Z');
  EXPECT_EQ(nb_Read8(0x08), soc.nb().read(0x08, 1));
  EXPECT_EQ(sb_Read8(0x08), soc.sb().read(0x08, 1));
  EXPECT_EQ(kvx_NBSB_Read16(KVX_SB, 0x02), soc.sb().read(0x02, 2));
  EXPECT_EQ(kvx_NBSB_Read8(KVX_SB1, 0x00), soc.sb1()->read(0x00, 1));
  EXPECT_EQ(kvx_NBSB_Read(KVX_NB1, 0x00), soc.nb1()->read(0x00, 4));

  // Each write goes through the table and is read back from the simulated function directly, so a
  // mistake shared by the library's read and write paths cannot hide.
  kvx_NBSB_Write16(KVX_SB, sim::SB_GPIO_BASE, 0xF101);
  EXPECT_EQ(soc.sb().read(sim::SB_GPIO_BASE, 2), 0xF101u);
  kvx_NBSB_Write8(KVX_SB, sim::SB_CROSSBAR_BASE, 0x81);
  EXPECT_EQ(soc.sb().read(sim::SB_CROSSBAR_BASE, 1), 0x81u);
  kvx_NBSB_Write(KVX_SB1, sim::SB_UART_CONFIG, 0x00C003F9);
  EXPECT_EQ(soc.sb1()->read(sim::SB_UART_CONFIG, 4), 0x00C003F9u);
  EXPECT_TRUE(io_Close());
}

// Functions that are not open, and indices outside the table, read all
// ones of their width and drop writes without a single cycle.
TEST(KvxModel, UnopenedFunctionsAndBadIndicesDoNothing) {
  // Model 11 has neither KVX_NB1 nor KVX_SB1, so one board covers both closed entries.
  sim::Board board(model(11));
  ASSERT_TRUE(io_Init());
  // KVX_DEV_COUNT is the first index past the table, and -1 checks the lower end.
  for (int index : {KVX_NB1, KVX_SB1, -1, KVX_DEV_COUNT, 1000}) {
    auto cycles = cycles_of(board.machine(), [index] {
      EXPECT_EQ(kvx_NBSB_Read(index, 0x00), 0xFFFFFFFFu);
      EXPECT_EQ(kvx_NBSB_Read16(index, 0x00), 0xFFFFu);
      EXPECT_EQ(kvx_NBSB_Read8(index, 0x00), 0xFFu);
      kvx_NBSB_Write(index, 0x40, 1);
      kvx_NBSB_Write16(index, 0x40, 1);
      kvx_NBSB_Write8(index, 0x40, 1);
    });
    EXPECT_TRUE(cycles.empty()) << "index " << index;
  }
  EXPECT_TRUE(io_Close());
}

TEST(KvxModel, SecondSouthBridgeFunctionOnlyWhereTheModelHasIt) {
  struct Case {
    int model;
    bool sb1_open;
  } cases[] = {{31, false}, {32, false}, {41, true}, {42, true}, {51, true}};
  for (const Case& c : cases) {
    sim::Board board(model(c.model));
    ASSERT_TRUE(io_Init());
    // A write has no result to inspect, so the bus traffic tells: an open function produces
    // configuration cycles, a closed one none.
    auto cycles = cycles_of(board.machine(), [] { kvx_NBSB_Write8(KVX_SB1, 0x40, 1); });
    EXPECT_EQ(cycles.empty(), !c.sb1_open) << "model " << c.model;
    EXPECT_TRUE(io_Close());
  }
}

TEST(KvxModel, CloseEmptiesTheTable) {
  sim::Board board(model(42));
  ASSERT_TRUE(io_Init());
  EXPECT_EQ(kvx_CpuID(), 42);
  // Called directly instead of through io_Close, so the cleared code, the emptied table and the
  // returned handles are all shown to be the work of close_kvx.
  EXPECT_TRUE(close_kvx());
  EXPECT_EQ(kvx_CpuID(), 0);
  EXPECT_EQ(nb_Read(0x90), 0xFFFFFFFFu);
  EXPECT_EQ(free_pci_handles(), PCI_POOL_SIZE);
}

}  // namespace
