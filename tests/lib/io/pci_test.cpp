// PCI configuration access: handle addresses, the exact cycles of each
// accessor width (sub-dword writes read, modify and write the whole dword),
// presence checks, the bus scan of pci_Find, the pool and the interrupt
// flag around each cycle.
#include "io_fixture.h"
#include "platform/platform.h"
#include "sim/devices/pci_host.h"
#include "sim/devices/presets.h"
#include "sim/devices/soc_bridges.h"

namespace {

using namespace iotest;

class Pci : public testing::Test {
 protected:
  // The start opens the bridge functions, so some handles of the PCI pool are already taken when a
  // test begins.
  void SetUp() override { ASSERT_TRUE(io_Init()); }
  void TearDown() override { io_Close(); }
  sim::Board board;
  sim::Machine& m = board.machine();
  sim::PciFunction& sb = board.bridges().sb();
};

// The address is bit 31 plus bus << 16, device << 11 and function << 8. For 3, 0x1F, 7 that is
// 0x30000 + 0xF800 + 0x700, giving 0x8003FF00. Device 0x27 keeps 0x27 & 0x1F = 7, and function 9
// keeps 9 & 7 = 1.
TEST_F(Pci, AllocComputesTheConfigurationAddress) {
  struct Case {
    uint8_t bus, dev, fun;
    uint8_t want_dev, want_fun;
    uint32_t cfg_addr;
  } cases[] = {
      {0, 7, 0, 7, 0, 0x80003800},
      {0, 0x27, 9, 7, 1, 0x80003900},  // device and function keep their low 5 and 3 bits
      {0, 0, 1, 0, 1, 0x80000100},
      {0, 12, 0, 12, 0, 0x80006000},
      {3, 0x1F, 7, 0x1F, 7, 0x8003FF00},  // a function other than 0 is not tested for presence
  };
  for (const Case& c : cases) {
    PCI_BASE_t* h = pci_Alloc(c.bus, c.dev, c.fun);
    ASSERT_NE(h, nullptr) << int(c.dev) << "." << int(c.fun);
    EXPECT_EQ(h->bus, c.bus);
    EXPECT_EQ(h->dev, c.want_dev);
    EXPECT_EQ(h->fun, c.want_fun);
    EXPECT_EQ(uint32_t(h->cfg_addr), c.cfg_addr);
    EXPECT_TRUE(pci_Free(h));
  }
}

TEST_F(Pci, AbsentFunctionZeroIsRefused) {
  PCI_BASE_t* h = nullptr;
  EXPECT_EQ(stderr_of([&] { h = pci_Alloc(0, 3, 0); }), "pci_Alloc: invalid PCI device!\n");
  EXPECT_EQ(h, nullptr);
  // Device 3 is just as absent here, but only function 0 is probed. A non-null handle for another
  // function therefore does not prove that the function exists.
  EXPECT_EQ(stderr_of([&] { h = pci_Alloc(0, 3, 1); }), "");
  EXPECT_NE(h, nullptr);
}

// A narrow read fetches the whole dword and shifts it right by 8 bits per byte of offset & 3: at
// 0xA1, 0x11223344 >> 8 is 0x112233, of which a word keeps 0x2233. A word at 0xA3 does not
// continue into the next dword; its high byte is zero.
TEST_F(Pci, ReadsPickTheirBytesOutOfTheDword) {
  sb.set(0xA0, 4, 0x11223344);
  PCI_BASE_t* h = pci_Alloc(0, 7, 0);
  ASSERT_NE(h, nullptr);
  struct Case {
    uint8_t offset;
    unsigned width;
    uint32_t value;
  } cases[] = {{0xA0, 4, 0x11223344}, {0xA0, 2, 0x3344}, {0xA1, 2, 0x2233}, {0xA2, 2, 0x1122},
               {0xA3, 2, 0x0011},  // the bytes above bit 31 do not exist
               {0xA0, 1, 0x44},     {0xA1, 1, 0x33},     {0xA2, 1, 0x22},     {0xA3, 1, 0x11}};
  for (const Case& c : cases) {
    uint32_t got = 0;
    auto cycles = cycles_of(m, [&] {
      got = c.width == 4 ? pci_In32(h, c.offset) : c.width == 2 ? pci_In16(h, c.offset) : pci_In8(h, c.offset);
    });
    SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << int(c.offset) << " width " << c.width);
    EXPECT_EQ(got, c.value);
    // The address port always gets the dword's own address for narrow reads, so 0xA3 also appears
    // as 0x800038A0.
    uint32_t address = c.width == 4 ? 0x800038A0u + (c.offset & 3) : 0x800038A0u;
    EXPECT_EQ(cycles, (std::vector<Cycle>{{kOut, 4, 0xCF8, address}, {kIn, 4, 0xCFC, 0x11223344}}));
  }
}

TEST_F(Pci, HeaderTypeByteOfTheSouthBridge) {
  PCI_BASE_t* h = pci_Alloc(0, 7, 0);
  ASSERT_NE(h, nullptr);
  uint8_t got = 0;
  auto cycles = cycles_of(m, [&] { got = pci_In8(h, 0x0E); });
  // Fatal, because the lines below index both cycles.
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(cycles[0], (Cycle{kOut, 4, 0xCF8, 0x8000380C}));
  // Offset 0x0E lies in the dword at 0x0C, two bytes up, hence the shift by 16.
  EXPECT_EQ(got, uint8_t(cycles[1].value >> 16));
  EXPECT_EQ(got, sb.read(0x0E, 1));
}

// Only the addressed bytes change; the others are written back as they were read. A word 0xBEEF at
// 0xA1 replaces the middle of 0x11223344 and gives 0x11BEEF44.
TEST_F(Pci, NarrowWritesRewriteTheWholeDword) {
  PCI_BASE_t* h = pci_Alloc(0, 7, 0);
  ASSERT_NE(h, nullptr);
  struct Case {
    uint8_t offset;
    unsigned width;
    uint32_t value, after;
  } cases[] = {
      {0xA1, 1, 0x5A, 0x11225A44},   {0xA0, 1, 0x5A, 0x1122335A}, {0xA3, 1, 0x5A, 0x5A223344},
      {0xA2, 2, 0xBEEF, 0xBEEF3344}, {0xA1, 2, 0xBEEF, 0x11BEEF44},
      {0xA3, 2, 0xBEEF, 0xEF223344},  // the high byte falls away past bit 31
      {0xA0, 4, 0xCAFEF00D, 0xCAFEF00D},
  };
  for (const Case& c : cases) {
    // Restored for each case, since the previous one left its result in the register.
    sb.set(0xA0, 4, 0x11223344);
    auto cycles = cycles_of(m, [&] {
      if (c.width == 4) pci_Out32(h, c.offset, c.value);
      else if (c.width == 2) pci_Out16(h, c.offset, uint16_t(c.value));
      else pci_Out8(h, c.offset, uint8_t(c.value));
    });
    SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << int(c.offset) << " width " << c.width);
    if (c.width == 4) {
      // A full dword needs no old contents, so there is no read between address and data.
      EXPECT_EQ(cycles, (std::vector<Cycle>{{kOut, 4, 0xCF8, 0x800038A0}, {kOut, 4, 0xCFC, c.after}}));
    } else {
      EXPECT_EQ(cycles, (std::vector<Cycle>{{kOut, 4, 0xCF8, 0x800038A0},
                                            {kIn, 4, 0xCFC, 0x11223344},
                                            {kOut, 4, 0xCFC, c.after}}));
    }
    EXPECT_EQ(sb.read(0xA0, 4), c.after);
  }
}

TEST_F(Pci, EachCycleRunsWithInterruptsDisabled) {
  // Starts as true, so the test also fails if the observer is never called.
  bool flag_at_write = true;
  sb.observe(0xA0, 4, [&](uint32_t) { flag_at_write = m.cpu().interrupt_flag(); });
  PCI_BASE_t* h = pci_Alloc(0, 7, 0);
  ASSERT_NE(h, nullptr);
  // A byte write at 0xA1 still triggers the observer of the dword at 0xA0, because the whole dword
  // is rewritten.
  pci_Out8(h, 0xA1, 1);
  EXPECT_FALSE(flag_at_write);
  EXPECT_TRUE(plat_interrupts_enabled());
  // Inside the caller's own section the flag stays clear afterwards.
  io_DisableINT();
  // The accessors must nest inside the caller's section: their own restore may not turn interrupts
  // on before the caller's does.
  pci_Out32(h, 0xA0, 2);
  pci_In16(h, 0xA2);
  EXPECT_FALSE(plat_interrupts_enabled());
  io_RestoreINT();
  EXPECT_TRUE(plat_interrupts_enabled());
}

TEST_F(Pci, FindScansFunctionsOfMultiFunctionDevicesOnly) {
  // A multi-function test device with a gap between its functions.
  board.pci().add(9, 0, 0x1234, 0x0001, 1, 0xFF0000);
  // Functions 1 and 2 stay absent. The scan has to go on past the gap to reach function 3.
  board.pci().add(9, 3, 0x1234, 0x0003, 1, 0xFF0000);
  PCI_BASE_t* h = nullptr;
  auto cycles = cycles_of(m, [&] { h = pci_Find(0x1234, 0x0003); });
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->bus, 0);
  EXPECT_EQ(h->dev, 9);
  EXPECT_EQ(h->fun, 3);
  EXPECT_EQ(uint32_t(h->cfg_addr), 0x80004B00u);
  // Looks for an exact value written to the address port, that is, one register of one function.
  // Device 9 is 9 << 11 = 0x4800, so its function 2 starts at 0x80004A00.
  auto addressed = [&cycles](uint32_t a) {
    for (const Cycle& c : cycles)
      if (c.kind == kOut && c.port == 0xCF8 && c.value == a) return true;
    return false;
  };
  EXPECT_TRUE(addressed(0x80004A00));   // function 2 of device 9 is absent but still read
  EXPECT_TRUE(addressed(0x8000480C));   // header type of device 9
  EXPECT_FALSE(addressed(0x80000900));  // device 1 is absent: no function after 0
  EXPECT_FALSE(addressed(0x80006100));  // device 12 is single-function

  // The ID dword holds the vendor in its low half and the device in its high half, which is the
  // order of the arguments.
  h = pci_Find(uint16_t(sim::kDev12IdOther), uint16_t(sim::kDev12IdOther >> 16));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(uint32_t(h->cfg_addr), 0x80006000u);
}

TEST_F(Pci, FindOfDevice12DoesNotProbeItsOtherFunctions) {
  PCI_BASE_t* h = nullptr;
  // Not found: the whole scan, past the single-function device 12.
  auto cycles = cycles_of(m, [&] { h = pci_Find(0x1234, 0x5678); });
  EXPECT_EQ(h, nullptr);
  for (const Cycle& c : cycles) {
    if (c.kind == kOut && c.port == 0xCF8) {
      // The mask drops the register offset, so an access to any register of function 1 of device
      // 12 fails the test, not just one to its ID.
      ASSERT_NE(c.value & 0xFFFFFF00u, 0x80006100u);
    }
  }
}

TEST_F(Pci, FindOfAllOnesReturnsAtOnce) {
  // Starts as a non-null value, so the null check below proves that pci_Find returned null.
  PCI_BASE_t* h = reinterpret_cast<PCI_BASE_t*>(1);
  std::string printed;
  auto cycles = cycles_of(m, [&] { printed = stderr_of([&] { h = pci_Find(0xFFFF, 0xFFFF); }); });
  EXPECT_EQ(h, nullptr);
  // An absent function reads all ones, so a scan for this ID would match the first empty place. It
  // must be refused before any cycle.
  EXPECT_TRUE(cycles.empty());
  EXPECT_EQ(printed, "");
}

TEST_F(Pci, PoolHoldsThirtyTwo) {
  int free_now = free_pci_handles();  // the bridge table holds five on model 51
  EXPECT_EQ(free_now, PCI_POOL_SIZE - 5);
  std::vector<PCI_BASE_t*> taken;
  // Handles are not shared: each allocation for the same function takes another slot.
  for (int i = 0; i < free_now; ++i) taken.push_back(pci_Alloc(0, 7, 0));
  PCI_BASE_t* h = nullptr;
  // Device 7 is present, so the refusal comes from the full pool, and the message from alloc_pci,
  // not from the presence check.
  EXPECT_EQ(stderr_of([&] { h = pci_Alloc(0, 7, 0); }), "alloc_pci: no free pci handle!\n");
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(pci_Free(nullptr));
  EXPECT_TRUE(pci_Free(taken[3]));
  // The freed slot is the only one left, and it is handed out again for a different device.
  EXPECT_EQ(pci_Alloc(0, 12, 0), taken[3]);
}

}  // namespace
