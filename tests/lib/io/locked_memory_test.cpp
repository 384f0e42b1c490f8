// Locked memory: the size header, the caller's alignment, the lock held by
// every block while it is allocated, refusals, and the code-length measure
// behind the locking of routines.
#include <cstring>

#include "io_fixture.h"
#include "sim/dpmi/dpmi_host.h"

namespace {

class LockedMemory : public testing::Test {
 protected:
  sim::Board board;
  sim::DpmiHost& dpmi = board.dpmi();
};

TEST_F(LockedMemory, BlocksCarryTheirSizeAndStayLocked) {
  uint64_t pages_before = dpmi.locked_pages();
  for (uint32_t size : {0u, 1u, 3u, 8u, 100u, 4096u, 100000u}) {
    auto* p = static_cast<uint8_t*>(ker_Malloc(size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(max_align_t), 0u) << size;
    int32_t header;
    std::memcpy(&header, p - sizeof header, sizeof header);
    EXPECT_EQ(header, int32_t(size));
    EXPECT_TRUE(dpmi.is_locked(uintptr_t(p - sizeof header), size + sizeof header)) << size;
    std::memset(p, 0xA5, size);  // every byte asked for is the caller's
    ker_Mfree(p);
    EXPECT_EQ(dpmi.locked_pages(), pages_before) << size;
  }
}

TEST_F(LockedMemory, SizesThatCannotBeHadAreRefused) {
  uint64_t pages_before = dpmi.locked_pages();
  for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF8u, 0x80000000u, 0x7FFFFFFFu, 64u << 20}) {
    EXPECT_EQ(ker_Malloc(size), nullptr) << std::hex << size;  // beyond the board's 32 MiB
  }
  EXPECT_EQ(dpmi.locked_pages(), pages_before);
  void* p = ker_Malloc(1024);
  EXPECT_NE(p, nullptr);
  ker_Mfree(p);
}

TEST_F(LockedMemory, DataLockAndUnlockPairUp) {
  static char buffer[3 * sim::DpmiHost::kPage];
  EXPECT_TRUE(dpmi_LockData(buffer, sizeof buffer));
  EXPECT_TRUE(dpmi.is_locked(uintptr_t(buffer), sizeof buffer));
  EXPECT_TRUE(dpmi_UnlockData(buffer, sizeof buffer));
  EXPECT_FALSE(dpmi.is_locked(uintptr_t(buffer), sizeof buffer));
  EXPECT_FALSE(dpmi_UnlockData(buffer, sizeof buffer));  // never locked (any more): the host refuses
  EXPECT_FALSE(dpmi_LockData(buffer, 0));
}

TEST_F(LockedMemory, CodeLengthToleratesAnyPlacement) {
  const auto* base = reinterpret_cast<const char*>(0x10000);
  EXPECT_EQ(dpmi_CodeLength(base, base + 0x40), 0x40u);
  EXPECT_EQ(dpmi_CodeLength(base, base + DPMI_CODE_LENGTH_MAX), DPMI_CODE_LENGTH_MAX);
  EXPECT_EQ(dpmi_CodeLength(base, base + DPMI_CODE_LENGTH_MAX + 1), 0u);  // not one routine
  EXPECT_EQ(dpmi_CodeLength(base + 0x40, base), 0u);                      // marker placed first
  EXPECT_EQ(dpmi_CodeLength(base, base), 0u);
  EXPECT_FALSE(dpmi_LockCodeRange(base + 0x40, base));  // nothing to lock, and nothing is
  // A routine of the library and its marker: the firmware is built so that
  // the marker lies behind the whole routine.
  uint32_t length = dpmi_CodeLength((const void*)i8259_SendEOI, (const void*)i8259_SendEOI_end);
  ASSERT_NE(length, 0u);
  EXPECT_TRUE(DPMI_LOCK_CODE(i8259_SendEOI));
  EXPECT_TRUE(dpmi.is_locked(uintptr_t((const void*)i8259_SendEOI), length));
  EXPECT_TRUE(dpmi_UnlockCode((void*)i8259_SendEOI, length));
}

}  // namespace
