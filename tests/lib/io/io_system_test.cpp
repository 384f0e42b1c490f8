// The I/O access system: start and stop on every SoC model, reference
// counting, undoing a failed start, region handles and their accessors over
// port space and memory-mapped regions.
#include <cstring>
#include <map>

#include "io_fixture.h"
#include "platform/platform.h"
#include "sim/dpmi/dpmi_host.h"
#include "sim/devices/presets.h"
#include "sim/devices/soc_bridges.h"

namespace {

using namespace iotest;

// ---- start and stop ---------------------------------------------------------

class IoInitOnModel : public testing::TestWithParam<int> {};

// Every preset must start silently, report its own code and hold one PCI handle per bridge
// function it opens; the close must bring the code back to 0.
TEST_P(IoInitOnModel, IdentifiesTheModelAndOpensItsBridgeFunctions) {
  const sim::Preset* preset = sim::find_preset(GetParam());
  ASSERT_NE(preset, nullptr);
  const sim::Preset& p = *preset;
  sim::Board board(model(p.model));
  sim::SocBridges& soc = board.bridges();
  // A successful start prints nothing. ASSERT_TRUE inside the lambda returns only from the lambda,
  // so after a failed start the checks below still run and report their own failures.
  std::string printed = stderr_of([] { ASSERT_TRUE(io_Init()); });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(kvx_CpuID(), p.model);

  // Each index reaches its own function, or reads all ones when not open.
  struct Entry {
    int index;
    sim::PciFunction* function;
  };
  // A null function marks an index that must stay closed on this model. Model 11 expects three
  // open entries (KVX_NB, KVX_SB, KVX_DEV12), model 51 all five, so the pool check further down
  // depends on the model.
  const Entry entries[] = {{KVX_NB, &soc.nb()},
                           {KVX_NB1, p.model != 11 ? soc.nb1() : nullptr},
                           {KVX_SB, &soc.sb()},
                           {KVX_SB1, (p.model == 41 || p.model == 42 || p.model == 51) ? soc.sb1() : nullptr},
                           {KVX_DEV12, &soc.dev12()}};
  int opened = 0;
  for (const Entry& e : entries) {
    if (e.function == nullptr) {
      EXPECT_EQ(kvx_NBSB_Read(e.index, 0x00), 0xFFFFFFFFu) << "index " << e.index;
      continue;
    }
    ++opened;
    // The right-hand side asks the simulated function directly, past the library, so a table entry
    // pointing at the wrong function shows up as a different ID dword.
    EXPECT_EQ(kvx_NBSB_Read(e.index, 0x00), e.function->read(0x00, 4)) << "index " << e.index;
  }
  // Compared with the constant of the preset as well, because the loop would not notice a board
  // that was itself set up with the wrong device 12.
  EXPECT_EQ(kvx_NBSB_Read(KVX_DEV12, 0x00), p.dev12_id);
  // Exactly those functions hold handles of the pool.
  EXPECT_EQ(free_pci_handles(), PCI_POOL_SIZE - opened);
  // Starting takes no region handles; only io_Alloc does.
  EXPECT_EQ(free_io_handles(), IO_POOL_SIZE);

  EXPECT_TRUE(io_Close());
  EXPECT_EQ(kvx_CpuID(), 0);
}

// The name generator turns the parameter into the test name, such as Model51, so a failure names
// the model directly.
INSTANTIATE_TEST_SUITE_P(AllModels, IoInitOnModel, testing::Values(11, 20, 21, 22, 23, 31, 32, 41, 42, 51),
                         [](const testing::TestParamInfo<int>& info) { return "Model" + std::to_string(info.param); });

TEST(IoInit, IsReferenceCounted) {
  sim::Board board;
  ASSERT_TRUE(io_Init());
  ASSERT_TRUE(io_Init());
  // This handle is not freed by the test. It has to outlive the first close, and the start after
  // the last close has to reset its slot without help.
  IO_BASE_t* h = io_Alloc(IO_USE_PORTIO, 0x300, 8);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(io_Close());  // not the last: nothing stops
  EXPECT_EQ(kvx_CpuID(), 51);
  EXPECT_EQ(h->io_type, IO_USE_PORTIO);  // handles survive it
  // Five is the number of bridge functions the default board, model 51, keeps open. The second
  // io_Init must not have opened them again.
  EXPECT_EQ(free_pci_handles(), PCI_POOL_SIZE - 5);
  EXPECT_TRUE(io_Close());  // the last one stops everything
  EXPECT_EQ(kvx_CpuID(), 0);
  // The north bridge is still on the board and would answer; all ones come from the emptied table.
  EXPECT_EQ(kvx_NBSB_Read(KVX_NB, 0x90), 0xFFFFFFFFu);
  // The surplus close succeeds silently and must leave the count at zero, not below it, or the
  // single start and close at the end of this test would not balance.
  std::string printed = stderr_of([] { EXPECT_TRUE(io_Close()); });  // one too many
  EXPECT_EQ(printed, "");
  EXPECT_EQ(kvx_CpuID(), 0);
  // A new start counts from zero again and marks every handle free.
  ASSERT_TRUE(io_Init());
  EXPECT_EQ(kvx_CpuID(), 51);
  // h still points at its slot in the pool, so the slot can be inspected after the restart; -1 is
  // the type of a free slot.
  EXPECT_EQ(h->io_type, -1);
  EXPECT_EQ(free_io_handles(), IO_POOL_SIZE);
  EXPECT_TRUE(io_Close());
  EXPECT_EQ(kvx_CpuID(), 0);
}

TEST(IoInit, StartResetsTheInterruptNesting) {
  sim::Board board;
  // If the 5 survived the start, io_DisableINT would nest to 6 and the one io_RestoreINT would
  // only get back to 5, leaving interrupts off.
  io_SetCSCNT(5);  // left over from code that never restored
  ASSERT_TRUE(io_Init());
  EXPECT_TRUE(plat_interrupts_enabled());
  io_DisableINT();
  EXPECT_FALSE(plat_interrupts_enabled());
  io_RestoreINT();  // one restore is enough again
  EXPECT_TRUE(plat_interrupts_enabled());
}

TEST(IoInit, UnknownSignatureFailsAndUndoesTheStart) {
  sim::Board board;
  // The signature is stored low byte first: 0x5A is 'Z', 0x55 'U', 0x58 'X' and 0x39 '9'. Only the
  // last two characters differ from the accepted "ZUL7".
  board.bridges().nb().set(sim::NB_SIGNATURE, 4, 0x3958555A);  // "ZUX9"
  std::string printed = stderr_of([] { EXPECT_FALSE(io_Init()); });
  // The inner layer reports first and io_Init adds its own line, so both the texts and their order
  // are fixed here.
  EXPECT_EQ(printed,
            "init_kvx: fail to setup system PCI devices!\n"
            "io_Init: fail to init Kavrin util system!\n");
  EXPECT_EQ(kvx_CpuID(), 0);
  EXPECT_EQ(kvx_NBSB_Read(KVX_NB, 0x00), 0xFFFFFFFFu);
  EXPECT_EQ(free_pci_handles(), PCI_POOL_SIZE);  // the bridge handles went back
  // A failed start must not leave the caller with interrupts off.
  EXPECT_TRUE(plat_interrupts_enabled());
  // Nothing was counted: once the chip answers, the next start does the
  // whole work, and one close stops it.
  board.bridges().nb().set(sim::NB_SIGNATURE, 4, 0x374C555A);  // "ZUL7"
  ASSERT_TRUE(io_Init());
  EXPECT_EQ(kvx_CpuID(), 51);
  EXPECT_TRUE(io_Close());
  EXPECT_EQ(kvx_CpuID(), 0);
}

// ---- region handles ---------------------------------------------------------

class IoHandles : public testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on a
  // started library.
  void SetUp() override { ASSERT_TRUE(io_Init()); }
  void TearDown() override { io_Close(); }
  // Must stay declared before m, which is initialised from it. As a member it also exists before
  // SetUp and until after TearDown, so both io_Init and io_Close find the hardware.
  sim::Board board;
  sim::Machine& m = board.machine();
};

// A region may end exactly at the top of its space: 0xFFF0 + 0x10 = 0x10000 is accepted, one byte
// more is not. Base 0xFFFFFFFF with size 2 wraps to 1 in 32 bits, so a check of the plain sum
// would let it through. The MMIO region 0xFFFFF000 + 0x1000 also wraps, to 0, and yet is valid.
// MMIO base 0 passes the region check and fails only at the mapping, hence its different message.
TEST_F(IoHandles, AllocChecksTheRegion) {
  struct Case {
    int type;
    uint32_t base, size;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {IO_USE_PORTIO, 0xFFF0, 0x10, nullptr},
      {IO_USE_PORTIO, 0x0000, 0x10000, nullptr},
      {IO_USE_PORTIO, 0xFFFF, 1, nullptr},
      {IO_USE_PORTIO, 0xFFF0, 0x11, "io_Alloc: infeasible port-I/O region!\n"},
      {IO_USE_PORTIO, 0x10000, 1, "io_Alloc: infeasible port-I/O region!\n"},
      {IO_USE_PORTIO, 0x100, 0, "io_Alloc: infeasible port-I/O region!\n"},
      {IO_USE_PORTIO, 0xFFFFFFFF, 2, "io_Alloc: infeasible port-I/O region!\n"},
      {IO_USE_MMIO, 0xFFFFF000, 0x1000, nullptr},
      {IO_USE_MMIO, 0xFFFFF000, 0x1001, "io_Alloc: infeasible MMIO region!\n"},
      {IO_USE_MMIO, 0xFFFFFFFF, 2, "io_Alloc: infeasible MMIO region!\n"},
      {IO_USE_MMIO, 0, 0x100, "io_Alloc: fail to map MMIO region!\n"},
      {2, 0x300, 8, "io_Alloc: unknown io_type!\n"},
      {-1, 0x300, 8, "io_Alloc: unknown io_type!\n"},
  };
  for (const Case& c : cases) {
    IO_BASE_t* h = nullptr;
    std::string printed = stderr_of([&] { h = io_Alloc(c.type, c.base, c.size); });
    SCOPED_TRACE(testing::Message() << "type " << c.type << " base 0x" << std::hex << c.base << " size 0x" << c.size);
    if (c.message == nullptr) {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->io_type, c.type);
      EXPECT_EQ(h->size, c.size);
      EXPECT_EQ(printed, "");
      // Freed at once, so that the slot count after the case is the same for accepted and refused
      // regions.
      EXPECT_TRUE(io_Free(h));
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(printed, c.message);
    }
    EXPECT_EQ(free_io_handles(), IO_POOL_SIZE);  // a refusal keeps no slot
  }
  // The accepted MMIO case did create a mapping; its io_Free must have released it.
  EXPECT_EQ(board.dpmi().mappings(), 0u);
}

TEST_F(IoHandles, PoolHoldsThirtyTwo) {
  std::vector<IO_BASE_t*> taken;
  for (int i = 0; i < IO_POOL_SIZE; ++i) {
    // Each handle gets a port of its own, 0x300 + i, so the regions do not overlap.
    IO_BASE_t* h = io_Alloc(IO_USE_PORTIO, 0x300 + i, 1);
    ASSERT_NE(h, nullptr) << i;
    taken.push_back(h);
  }
  IO_BASE_t* extra = nullptr;
  // The region itself is valid, so the full pool is the only reason left for the refusal.
  EXPECT_EQ(stderr_of([&] { extra = io_Alloc(IO_USE_PORTIO, 0x400, 1); }), "io_Alloc: no free I/O handle!\n");
  EXPECT_EQ(extra, nullptr);
  // A freed slot is the next one handed out.
  EXPECT_TRUE(io_Free(taken[7]));
  // All other slots are still taken, so slot 7 is the only one that can be returned, whatever
  // order the search uses.
  EXPECT_EQ(io_Alloc(IO_USE_PORTIO, 0x400, 1), taken[7]);
}

TEST_F(IoHandles, FreeOfNullAndOfAFreedHandle) {
  EXPECT_EQ(stderr_of([] { EXPECT_FALSE(io_Free(nullptr)); }), "");
  IO_BASE_t* h = io_Alloc(IO_USE_PORTIO, 0x300, 8);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(io_Free(h));
  // The first free set the type to -1, and the second stumbles over that type. Null, in contrast,
  // is refused without a message.
  EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(io_Free(h)); }), "io_Free: unknown io-type!\n");
  EXPECT_EQ(free_io_handles(), IO_POOL_SIZE);
}

TEST_F(IoHandles, PortAccessorsReachTheirPorts) {
  IO_BASE_t* h = io_Alloc(IO_USE_PORTIO, 0x2E8, 8);
  ASSERT_NE(h, nullptr);
  struct Case {
    // With a null handle the offset is the port itself; with a handle the port is its base plus
    // the offset, 0x2E8 + 4 = 0x2EC. The sum is cut to 16 bits: 0x10080 becomes 0x80, and 0x2E8 +
    // 0xFFFFFD18 comes to exactly 0.
    std::function<void()> call;
    Cycle cycle;
  } cases[] = {
      {[] { io_In8(nullptr, 0x2EE); }, {kIn, 1, 0x2EE, 0}},
      {[] { io_Out16(nullptr, 0x10000 + 0x80, 0xBEEF); }, {kOut, 2, 0x80, 0xBEEF}},  // 16-bit wrap
      {[] { io_Out32(nullptr, 0xCF8, 0x80003800); }, {kOut, 4, 0xCF8, 0x80003800}},
      {[h] { io_Out8(h, 4, 0x5A); }, {kOut, 1, 0x2EC, 0x5A}},
      {[h] { io_In16(h, 2); }, {kIn, 2, 0x2EA, 0}},
      {[h] { io_In32(h, 0); }, {kIn, 4, 0x2E8, 0}},
      {[h] { io_Out32(h, 0xFFFFFD18, 1); }, {kOut, 4, 0x0000, 1}},  // no range check, 16-bit wrap
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto cycles = cycles_of(m, cases[i].call);
    // A 16-bit or 32-bit access has to appear as one cycle of its width, not as a series of byte
    // cycles. The check also guards the cycles[0] below.
    ASSERT_EQ(cycles.size(), 1u) << "case " << i;
    if (cycles[0].kind == kIn) cycles[0].value = 0;  // what answers there is the board's business
    EXPECT_EQ(cycles[0], cases[i].cycle) << "case " << i;
  }
}

TEST_F(IoHandles, PortAccessorsReadWhatTheDeviceAnswers) {
  // Registers are keyed by the offset of the access and ignore its width, so offsets 0 and 4 are
  // two independent cells.
  std::map<uint32_t, uint32_t> regs{{0, 0x11223344}, {4, 0xA5}};
  m.ports().map(0x130, 8,
                sim::BusHandler{[&](uint32_t off, unsigned) { return regs[off]; },
                                [&](uint32_t off, unsigned, uint32_t v) { regs[off] = v; }},
                "test registers");
  IO_BASE_t* h = io_Alloc(IO_USE_PORTIO, 0x130, 8);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(io_In32(h, 0), 0x11223344u);
  // The handler answers with all of 0x11223344 for every width; the narrow read must come back
  // with the low 16 bits only.
  EXPECT_EQ(io_In16(h, 0), 0x3344u);
  EXPECT_EQ(io_In8(h, 4), 0xA5u);
  io_Out16(h, 4, 0x1234);
  EXPECT_EQ(regs[4], 0x1234u);
  // Port 0x134 is the base 0x130 plus 4, so the null handle reaches the register just written with
  // 0x1234 and reads its low byte.
  EXPECT_EQ(io_In8(nullptr, 0x134), 0x34u);
}

TEST_F(IoHandles, AHandleOfNoKnownTypeReadsZeroAndWritesNothing) {
  IO_BASE_t* h = io_Alloc(IO_USE_PORTIO, 0x300, 8);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(io_Free(h));  // now a free slot, type -1
  // This handle never came from the pool. The accessors must decide by io_type alone, not by
  // whether the handle is one of their own slots.
  IO_BASE_t odd{7, -1, 0x300, 8};
  for (IO_BASE_t* handle : {h, &odd}) {
    auto cycles = cycles_of(m, [handle] {
      EXPECT_EQ(io_In8(handle, 0), 0u);
      EXPECT_EQ(io_In16(handle, 0), 0u);
      EXPECT_EQ(io_In32(handle, 0), 0u);
      io_Out8(handle, 0, 1);
      io_Out16(handle, 0, 1);
      io_Out32(handle, 0, 1);
    });
    // The zeros above are made up by the accessors; nothing may reach the bus.
    EXPECT_TRUE(cycles.empty());
  }
}

// ---- memory-mapped regions -----------------------------------------------------

constexpr uint32_t kRegsPhys = 0xC0DE0000;  // a region no device of the board decodes

class IoMmio : public IoHandles {
 protected:
  void SetUp() override {
    // The override replaces the base SetUp, so it has to be called explicitly or io_Init would
    // never run.
    IoHandles::SetUp();
    m.memory_bus().map(kRegsPhys, 0x1000,
                       sim::BusHandler{[this](uint32_t off, unsigned size) {
                                         reads.push_back({off, size});
                                         uint32_t v = 0;
                                         // Only size bytes are copied into the low end of v, which
                                         // starts at zero, so a narrow read returns clean upper
                                         // bits on a little-endian host.
                                         std::memcpy(&v, &regs[off], size);
                                         return v;
                                       },
                                       [this](uint32_t off, unsigned size, uint32_t v) {
                                         writes.push_back({off, size});
                                         std::memcpy(&regs[off], &v, size);
                                       }},
                       "test MMIO registers");
  }
  // Four spare bytes let a dword access at the last offset, 0xFFF, stay inside the vector.
  std::vector<uint8_t> regs = std::vector<uint8_t>(0x1000 + 4, 0);
  std::vector<std::pair<uint32_t, unsigned>> reads, writes;
};

TEST_F(IoMmio, AccessesGoThroughTheRegionsOwnSelector) {
  // Descriptors may already be in use before the allocation, so the end of the test compares with
  // this number and not with zero.
  int descriptors = board.dpmi().descriptors_in_use();
  IO_BASE_t* h = io_Alloc(IO_USE_MMIO, kRegsPhys, 0x100);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->addr, kRegsPhys);  // a linear address of the host's mapping
  EXPECT_GE(h->mmio_sel, 0);
  // The selector starts at the region, so accessors can use the caller's offset unchanged.
  EXPECT_EQ(board.dpmi().base(uint16_t(h->mmio_sel)), h->addr);
  // A limit is the last valid offset, size - 1: 0x100 bytes give 0xFF.
  EXPECT_EQ(board.dpmi().limit(uint16_t(h->mmio_sel)), 0xFFu);
  EXPECT_EQ(board.dpmi().mappings(), 1u);

  io_Out32(h, 0x10, 0x12345678);
  io_Out16(h, 0x20, 0xBEEF);
  io_Out8(h, 0xFF, 0x5A);
  // One bus access per call, in the caller's width. The byte at 0xFF is the last one the limit
  // admits.
  EXPECT_EQ(writes, (std::vector<std::pair<uint32_t, unsigned>>{{0x10, 4}, {0x20, 2}, {0xFF, 1}}));
  EXPECT_EQ(io_In32(h, 0x10), 0x12345678u);
  // Offset 0x12 is the upper half of the dword stored at 0x10: its bytes are 78 56 34 12, so the
  // word there is 0x1234.
  EXPECT_EQ(io_In16(h, 0x12), 0x1234u);
  EXPECT_EQ(io_In8(h, 0xFF), 0x5Au);
  EXPECT_EQ(reads, (std::vector<std::pair<uint32_t, unsigned>>{{0x10, 4}, {0x12, 2}, {0xFF, 1}}));

  EXPECT_TRUE(io_Free(h));
  // Free must return both resources, the mapping and the selector.
  EXPECT_EQ(board.dpmi().mappings(), 0u);
  EXPECT_EQ(board.dpmi().descriptors_in_use(), descriptors);
}

TEST_F(IoMmio, FirstMegabyteIsUsedWithoutAMapping) {
  IO_BASE_t* h = io_Alloc(IO_USE_MMIO, 0xD0000, 0x100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->addr, 0xD0000u);
  EXPECT_EQ(board.dpmi().mappings(), 0u);
  // Fatal on purpose: a negative value cast to uint16_t below would look like some other selector.
  ASSERT_GE(h->mmio_sel, 0);
  EXPECT_EQ(board.dpmi().base(uint16_t(h->mmio_sel)), 0xD0000u);
  io_Out8(h, 5, 0x77);
  // Checked in the board's memory directly, to show that address 0xD0000 was used as it stands,
  // with no translation.
  EXPECT_EQ(m.conventional()[0xD0005], 0x77);
  m.conventional()[0xD0010] = 0x42;
  EXPECT_EQ(io_In8(h, 0x10), 0x42u);
  EXPECT_TRUE(io_Free(h));
}

TEST_F(IoMmio, NoSelectorLeft_MappingIsUndone) {
  std::vector<int> hoard;  // every descriptor the host has
  // Allocates until the host returns a negative value, so the mapping can still succeed but the
  // selector for it cannot.
  for (int sel; (sel = dpmi_allocate_ldt_descriptors(1)) >= 0;) hoard.push_back(sel);
  IO_BASE_t* h = nullptr;
  EXPECT_EQ(stderr_of([&] { h = io_Alloc(IO_USE_MMIO, kRegsPhys, 0x100); }), "io_Alloc: fail to map MMIO region!\n");
  EXPECT_EQ(h, nullptr);
  // The error text is the same as for a failed mapping, so only this count shows that the mapping
  // made before the selector was undone.
  EXPECT_EQ(board.dpmi().mappings(), 0u);
  EXPECT_EQ(free_io_handles(), IO_POOL_SIZE);
  // With the descriptors given back, the same request must succeed, which proves that nothing else
  // was lost in the failure.
  for (int sel : hoard) dpmi_free_ldt_descriptor(uint16_t(sel));
  h = io_Alloc(IO_USE_MMIO, kRegsPhys, 0x100);
  EXPECT_NE(h, nullptr);
}

TEST_F(IoMmio, OffsetPastTheSelectorLimitStopsTheBoard) {
  IO_BASE_t* h = io_Alloc(IO_USE_MMIO, kRegsPhys, 0x100);
  ASSERT_NE(h, nullptr);
  // A dword at 0xFC ends at 0xFF, the limit. At 0xFD it would end at 0x100 and fault, although its
  // first byte is inside.
  EXPECT_EQ(io_In32(h, 0xFC), 0u);  // the last dword is inside
  // EXPECT_DEATH runs the access in a child process, so the fault does not end this test. The
  // simulated bus decodes 0x1000 bytes here; only the selector limit of the 0x100-byte region can
  // stop the access.
  EXPECT_DEATH(io_In32(h, 0xFD), "protection fault.*limit");
  EXPECT_DEATH(io_Out8(h, 0x100, 1), "protection fault.*limit");
}

}  // namespace
