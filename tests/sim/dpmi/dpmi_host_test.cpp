// The DPMI host stand-in through the platform calls the firmware makes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform.h"
#include "sim/dpmi/dpmi_host.h"
#include "support/sim_fixture.h"

namespace {

// A device register block on the memory bus above the first megabyte.
struct MmioDevice {
  // The handlers capture this, so the object must stay at its address and outlive every access to
  // the window.
  explicit MmioDevice(sim::Machine& m, uint32_t base) {
    m.memory_bus().map(base, 0x100,
                       sim::BusHandler{[this](uint32_t off, unsigned size) {
                                         reads.push_back({off, size});
                                         // Offset 0 is a fixed identification value; every other
                                         // offset reads back the last value written anywhere in
                                         // the window.
                                         return off == 0 ? 0xCAFEF00Du : reg;
                                       },
                                       [this](uint32_t off, unsigned size, uint32_t v) {
                                         writes.push_back({off, size});
                                         reg = v;
                                       }},
                       "test device");
  }
  struct Access {
    uint32_t off;
    unsigned size;
    // Lets EXPECT_EQ compare single accesses and whole vectors of them.
    bool operator==(const Access&) const = default;
  };
  uint32_t reg = 0;
  std::vector<Access> reads, writes;
};

class Dpmi : public ::testing::Test {
 protected:
  sim::Board board;
  // Bound from board, so it must be declared after it: members are initialised in declaration
  // order.
  sim::DpmiHost& host = board.dpmi();

  // The way the I/O system maps a region: physical mapping, then a selector
  // with that base and limit size - 1.
  uint16_t map_region(uint32_t phys, uint32_t size) {
    uint32_t linear = 0;
    // The checks are EXPECT, not ASSERT, because a fatal assertion needs a function that returns
    // void. After a failure the helper goes on and still returns a selector.
    EXPECT_EQ(dpmi_physical_address_mapping(phys, size, &linear), 0);
    int sel = dpmi_allocate_ldt_descriptors(1);
    EXPECT_GT(sel, 0);
    EXPECT_EQ(dpmi_set_segment_base(uint16_t(sel), linear), 0);
    // A limit is the last valid offset, not a size: 0x100 bytes give 0xFF.
    EXPECT_EQ(dpmi_set_segment_limit(uint16_t(sel), size - 1), 0);
    return uint16_t(sel);
  }
};

TEST_F(Dpmi, FarAccessReachesMappedDeviceWithItsWidth) {
  MmioDevice dev(board.machine(), 0xFEB00000);
  uint16_t sel = map_region(0xFEB00000, 0x100);
  EXPECT_EQ(plat_farpeekl(sel, 0), 0xCAFEF00Du);
  plat_farpokew(sel, 0x10, 0xBEEF);
  // The device returns the whole of 0xBEEF, and the byte read keeps only its low eight bits. The
  // recorded sizes prove that the word write and the byte read reached the bus with their own
  // widths, not widened or split.
  EXPECT_EQ(plat_farpeekb(sel, 0x10), 0xEF);
  EXPECT_EQ(dev.writes, (std::vector<MmioDevice::Access>{{0x10, 2}}));
  EXPECT_EQ(dev.reads.back(), (MmioDevice::Access{0x10, 1}));
}

TEST_F(Dpmi, DescriptorLifeCycle) {
  int sel = dpmi_allocate_ldt_descriptors(1);
  ASSERT_GT(sel, 0);
  // The low two bits are the privilege level and bit 2 selects the local table, so all three are
  // set.
  EXPECT_EQ(sel & 7, 7) << "an LDT selector of privilege level 3";
  // Starts as 1 so that the 0 expected below can only come from the call.
  plat_linear_t base = 1;
  EXPECT_EQ(dpmi_get_segment_base(uint16_t(sel), &base), 0);
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(dpmi_set_segment_base(uint16_t(sel), 0x12345000), 0);
  EXPECT_EQ(dpmi_get_segment_base(uint16_t(sel), &base), 0);
  EXPECT_EQ(base, 0x12345000u);
  // 0xFFFFF is the largest limit that counts in bytes. Beyond it the low 12 bits must all be ones,
  // as in 0x1FFFFF; 0x100000 has them clear and is refused.
  EXPECT_EQ(dpmi_set_segment_limit(uint16_t(sel), 0xFFFFF), 0);
  EXPECT_EQ(dpmi_set_segment_limit(uint16_t(sel), 0x1FFFFF), 0);
  EXPECT_EQ(dpmi_set_segment_limit(uint16_t(sel), 0x100000), -1) << "above 1 MiB a limit is page granular";
  EXPECT_EQ(dpmi_free_ldt_descriptor(uint16_t(sel)), 0);
  EXPECT_EQ(dpmi_free_ldt_descriptor(uint16_t(sel)), -1);
  EXPECT_EQ(dpmi_set_segment_base(uint16_t(sel), 0), -1);
  // The program's own data selector cannot be freed, and the refused call leaves it usable with
  // base 0.
  EXPECT_EQ(dpmi_free_ldt_descriptor(plat_my_ds()), -1);
  EXPECT_EQ(dpmi_get_segment_base(plat_my_ds(), &base), 0);
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(dpmi_allocate_ldt_descriptors(0), -1);
}

TEST_F(Dpmi, PhysicalMappingRefusals) {
  uint32_t linear = 0;
  struct Case {
    uint32_t phys, size;
    const char* what;
  } refused[] = {
      {0xD0000, 0x1000, "the first megabyte is mapped already"},
      {0xFEB00000, 0, "nothing to map"},
      {0xFFFFF000, 0x1001, "runs past 4 GiB"},
  };
  for (auto c : refused) EXPECT_EQ(dpmi_physical_address_mapping(c.phys, c.size, &linear), -1) << c.what;
  // Ends exactly at 4 GiB, one byte less than the refused case above.
  ASSERT_EQ(dpmi_physical_address_mapping(0xFFFFF000, 0x1000, &linear), 0);
  uint32_t second = 0;
  ASSERT_EQ(dpmi_physical_address_mapping(0xFEB00010, 0x20, &second), 0);
  EXPECT_EQ(second & 0xFFF, 0x010u) << "the offset in the page is kept";
  EXPECT_NE(linear, second);
  EXPECT_EQ(dpmi_free_physical_address_mapping(second), 0);
  EXPECT_EQ(dpmi_free_physical_address_mapping(second), -1);
  EXPECT_EQ(dpmi_free_physical_address_mapping(0x12345678), -1);
}

// Linear space that a freed mapping had serves again: a program that maps
// and frees a region over and over never runs out, and a mapping made in a
// gap keeps clear of its neighbours.
TEST_F(Dpmi, FreedMappingsLinearSpaceServesAgain) {
  for (int i = 0; i < 2000; ++i) {  // 1 MiB each: far more than the space holds at once
    auto linear = host.map_physical(0xFEC00000, 0x100000);
    ASSERT_TRUE(linear) << "round " << i;
    ASSERT_TRUE(host.unmap_physical(*linear));
  }
  // Three mappings in a row, so that freeing the middle one leaves a gap with a live neighbour on
  // each side.
  auto a = host.map_physical(0xFEB00000, 0x2000), b = host.map_physical(0xFEB00000, 0x1000);
  auto c = host.map_physical(0xFEB00000, 0x1000);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(host.unmap_physical(*b));
  // Offset 0x123 plus 0x800 bytes ends at 0x923, still inside one page, so the one-page gap is
  // enough.
  auto d = host.map_physical(0xFEB00123, 0x800);  // into b's room
  ASSERT_TRUE(d);
  EXPECT_GE(*d, *a + 0x2000 + sim::DpmiHost::kPage) << "a guard page after a";
  // The + 1 turns the strict comparison into "at most": the end of d plus one guard page may touch
  // c but not pass it.
  EXPECT_LT(*d + 0x800 + sim::DpmiHost::kPage, *c + 1) << "and before c";
  EXPECT_EQ(*d & 0xFFF, 0x123u);
}

TEST_F(Dpmi, LockBookkeeping) {
  std::vector<char> block(10000);
  plat_linear_t a = PLAT_LINEAR(block.data());
  EXPECT_EQ(dpmi_lock_linear_region(a, 0), -1) << "empty range";
  EXPECT_EQ(dpmi_lock_linear_region(~plat_linear_t(0) - 10, 100), -1) << "wrapping range";
  EXPECT_EQ(dpmi_unlock_linear_region(a, 100), -1) << "never locked";
  EXPECT_EQ(dpmi_lock_linear_region(a, 10000), 0);
  // Raises the count only for what the first 100 bytes touch, so one short unlock leaves the whole
  // block locked by the first call.
  EXPECT_EQ(dpmi_lock_linear_region(a, 100), 0);  // pages count their locks
  EXPECT_TRUE(host.is_locked(a, 10000));
  EXPECT_EQ(dpmi_unlock_linear_region(a, 100), 0);
  EXPECT_TRUE(host.is_locked(a, 10000));
  EXPECT_EQ(dpmi_unlock_linear_region(a, 10000), 0);
  EXPECT_FALSE(host.is_locked(a, 1));
  EXPECT_EQ(dpmi_unlock_linear_region(a, 10000), -1);
  EXPECT_EQ(host.locked_pages(), 0u);
  // No more than the board's RAM can be locked.
  EXPECT_EQ(dpmi_lock_linear_region(0x40000000, uint32_t(board.config().ram_mib + 1) << 20), -1);
}

// Overlapping locks and unlocks of random page ranges agree page for page
// with plain per-page counters: what is locked, and how many pages are.
TEST_F(Dpmi, OverlappingLocksCountEveryPage) {
  constexpr uint64_t kBase = 0x40000000, kPages = 64;
  // The model: one lock count for each page, updated beside the host and compared with it at every
  // step.
  std::vector<uint32_t> count(kPages, 0);
  uint32_t x = 12345;
  // A generator with a fixed seed, so each run takes the same steps. It advances x, then returns
  // 15 of its upper bits.
  auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7FFF; };
  for (int i = 0; i < 4000; ++i) {
    // The range holds at least one page and stays inside the 64: from page 60 it can have 1 to 4
    // pages.
    const uint64_t first = next() % kPages, pages = 1 + next() % (kPages - first);
    const uint64_t linear = kBase + first * sim::DpmiHost::kPage + next() % 100;
    // One byte more than pages - 1 whole pages puts the last byte at the same page offset as the
    // first, so exactly the chosen number of pages is touched although the start is up to 99 bytes
    // into its page.
    const uint64_t size = (pages - 1) * sim::DpmiHost::kPage + 1;
    bool all = true;
    for (uint64_t p = first; p < first + pages; ++p) all = all && count[p] > 0;
    ASSERT_EQ(host.is_locked(linear, size), all) << "step " << i;
    if (next() % 3 == 0) {
      // An unlock must be refused if even one page in the range has no lock, and must then change
      // nothing; so the model counts down only when all pages were locked.
      ASSERT_EQ(host.unlock(linear, size), all) << "step " << i;
      if (all)
        for (uint64_t p = first; p < first + pages; ++p) --count[p];
    } else {
      ASSERT_TRUE(host.lock(linear, size)) << "step " << i;
      for (uint64_t p = first; p < first + pages; ++p) ++count[p];
    }
    uint64_t locked = 0;
    // Counts pages with at least one lock, not the sum of the locks.
    for (uint32_t c : count) locked += c > 0;
    ASSERT_EQ(host.locked_pages(), locked) << "step " << i;
  }
}

TEST_F(Dpmi, DosMemoryBlocksFirstFit) {
  int sel1 = 0, sel2 = 0, sel3 = 0;
  int seg1 = dpmi_allocate_dos_memory(0x100, &sel1);  // 4 KiB
  int seg2 = dpmi_allocate_dos_memory(0x10, &sel2);
  ASSERT_GE(seg1, 0x1000) << "above the reserved low area";
  // 0x100 paragraphs of block plus one paragraph for the control block in front of the next.
  EXPECT_EQ(seg2, seg1 + 0x100 + 1) << "the next block behind its memory control block";
  EXPECT_EQ(host.base(uint16_t(sel1)), uint32_t(seg1) * 16);
  EXPECT_EQ(host.limit(uint16_t(sel1)), 0x100u * 16 - 1);

  // The block's selector and the copies reach the same conventional memory.
  const char msg[] = "endpoint";
  // Written through the copy call, changed through the selector and read back through the copy
  // call, so both ways must share the same bytes. sizeof includes the terminating zero.
  plat_dosmemput(msg, sizeof msg, uint32_t(seg2) * 16);
  EXPECT_EQ(plat_farpeekb(uint16_t(sel2), 0), 'e');
  plat_farpokeb(uint16_t(sel2), 1, 'N');
  char back[sizeof msg] = {};
  plat_dosmemget(uint32_t(seg2) * 16, sizeof back, back);
  EXPECT_STREQ(back, "eNdpoint");

  EXPECT_EQ(dpmi_free_dos_memory(uint16_t(sel1)), 0);
  EXPECT_EQ(dpmi_free_dos_memory(uint16_t(sel1)), -1);
  EXPECT_EQ(dpmi_allocate_dos_memory(0x100, &sel3), seg1) << "first fit reuses a hole that fits exactly";
  EXPECT_EQ(dpmi_free_dos_memory(uint16_t(sel3)), 0);
  EXPECT_EQ(dpmi_allocate_dos_memory(0x80, &sel3), seg1) << "and one that is larger";
  EXPECT_EQ(dpmi_allocate_dos_memory(0, &sel3), -1);
  // 0x9000 paragraphs are the whole area from 0x10000 to 0xA0000, so the request cannot succeed
  // while other blocks are held.
  EXPECT_EQ(dpmi_allocate_dos_memory(0x9000, &sel3), -1) << "more than lies below 0xA0000";
  EXPECT_EQ(dpmi_free_ldt_descriptor(uint16_t(sel2)), -1) << "a DOS block's selector goes with the block";
}

// Above 64 KiB a block has one descriptor per 64 KiB: the first spans the
// whole block, each further one the next 64 KiB (the last what is left).
TEST_F(Dpmi, DosMemoryBlocksAbove64KiBHaveADescriptorPer64KiB) {
  struct Case {
    uint32_t paragraphs;
    std::vector<uint32_t> limits;
  };
  // 0x1001 paragraphs are 0x10010 bytes: the first limit covers them all, and the second
  // descriptor has the 16 bytes past 64 KiB. 0x2800 paragraphs are 0x28000 bytes, which leaves
  // 0x8000 for the third.
  const Case cases[] = {
      {0x1000, {0xFFFF}},
      {0x1001, {0x10010 - 1, 0x10 - 1}},
      {0x2800, {0x28000 - 1, 0xFFFF, 0x8000 - 1}},
  };
  for (const Case& c : cases) {
    // Taken before each allocation, as the test asks only for the change and not for a total.
    const int in_use = host.descriptors_in_use();
    int sel = 0;
    int seg = dpmi_allocate_dos_memory(c.paragraphs, &sel);
    ASSERT_GE(seg, 0) << c.paragraphs;
    EXPECT_EQ(host.descriptors_in_use(), in_use + int(c.limits.size())) << c.paragraphs;
    for (size_t i = 0; i < c.limits.size(); ++i) {
      // Consecutive descriptors are 8 apart, because a selector's low three bits hold the table
      // and the privilege level.
      const uint16_t s = uint16_t(sel + 8 * i);
      EXPECT_EQ(host.base(s), uint32_t(seg) * 16 + 0x10000 * i) << c.paragraphs << " #" << i;
      EXPECT_EQ(host.limit(s), c.limits[i]) << c.paragraphs << " #" << i;
      EXPECT_EQ(dpmi_free_ldt_descriptor(s), -1) << "goes with the block";
    }
    EXPECT_EQ(dpmi_free_dos_memory(uint16_t(sel)), 0);
    EXPECT_EQ(host.descriptors_in_use(), in_use) << "every descriptor of the block goes with it";
  }
}

// The area is 0x9000 paragraphs long and starts at segment 0x1000. One block takes it all, so not
// even one more paragraph is left.
TEST_F(Dpmi, AllConventionalMemoryAboveTheReservedAreaCanBeHad) {
  int sel = 0;
  EXPECT_EQ(dpmi_allocate_dos_memory((0xA0000 - 0x10000) / 16, &sel), 0x1000);
  EXPECT_EQ(dpmi_allocate_dos_memory(1, &sel), -1);
}

// Faults stop the board with a message that names selector, offset, limit.
using DpmiDeathTest = Dpmi;

TEST_F(DpmiDeathTest, AccessPastTheLimitStopsTheBoard) {
  uint16_t sel = map_region(0xFEB00000, 0x100);
  // Four bytes from 0xFD would end at 0x100, one past the limit: the whole access must fit, not
  // just its first byte. EXPECT_EXIT runs the access in a child process, so the board here
  // survives for the checks that follow.
  EXPECT_EXIT(plat_farpeekl(sel, 0xFD), ::testing::ExitedWithCode(70),
              "protection fault: far read of 4 bytes at [0-9A-F]{4}:000000FD beyond the limit 000000FF");
  EXPECT_EXIT(plat_farpokeb(sel, 0x100, 1), ::testing::ExitedWithCode(70), "far write .* limit 000000FF");
  EXPECT_EQ(plat_farpeekb(sel, 0xFF), 0xFF);  // the last byte is inside
}

TEST_F(DpmiDeathTest, AccessThroughAFreedOrUnknownSelectorStopsTheBoard) {
  uint16_t sel = map_region(0xFEB00000, 0x100);
  ASSERT_EQ(dpmi_free_ldt_descriptor(sel), 0);
  EXPECT_EXIT(plat_farpeekb(sel, 4), ::testing::ExitedWithCode(70), "not allocated");
  // 0x0FFF has the low bits of a local selector of level 3, so its form is right and the refusal
  // is for a descriptor that was not allocated.
  EXPECT_EXIT(plat_farpokel(0x0FFF, 0, 1), ::testing::ExitedWithCode(70), "0FFF:00000000 .*not allocated");
}

TEST_F(DpmiDeathTest, AccessWhereNothingIsMappedStopsTheBoard) {
  int sel = dpmi_allocate_ldt_descriptors(1);
  // The descriptor is valid and offset 0 is within its limit, so the fault comes from the linear
  // address alone.
  dpmi_set_segment_base(uint16_t(sel), 0x40000000);
  dpmi_set_segment_limit(uint16_t(sel), 0xFFF);
  EXPECT_EXIT(plat_farpeekb(uint16_t(sel), 0), ::testing::ExitedWithCode(70), "nothing is mapped");
}

TEST_F(DpmiDeathTest, CopiesBeyondConventionalMemoryStopTheBoard) {
  char buf[32];
  // 0xFFFF0 plus 32 bytes runs 16 past the first megabyte, while 0xFFFE0 plus 32 ends exactly at
  // 0x100000.
  EXPECT_EXIT(plat_dosmemget(0xFFFF0, sizeof buf, buf), ::testing::ExitedWithCode(70), "dosmemget");
  EXPECT_EXIT(plat_dosmemput(buf, 1, 0x100000), ::testing::ExitedWithCode(70), "dosmemput");
  plat_dosmemget(0xFFFE0, sizeof buf, buf);  // ends at the last byte: fine
}

}  // namespace
