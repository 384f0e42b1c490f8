// The program's heap counts against the board's RAM.
#include <gtest/gtest.h>

#include "platform.h"
#include "sim/dos/heap.h"
#include "support/sim_fixture.h"

namespace {

sim::BoardConfig with_ram(uint32_t mib) {
  sim::BoardConfig c;
  c.ram_mib = mib;
  return c;
}

TEST(Heap, AllocationFailsWhereTheBoardsMemoryEnds) {
  sim::Board board(with_ram(3));  // 2 MiB left for the heap
  sim::Heap& heap = board.heap();
  EXPECT_EQ(heap.budget(), 2u << 20);
  void* a = plat_malloc(1u << 20);
  void* b = plat_malloc((1u << 20) - 16);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(plat_malloc(17), nullptr);
  void* c = plat_malloc(16);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(heap.in_use(), 2u << 20);
  EXPECT_EQ(plat_malloc(1), nullptr);
  plat_free(a);
  EXPECT_EQ(heap.in_use(), (1u << 20));
  void* d = plat_malloc(1u << 20);
  EXPECT_NE(d, nullptr) << "freed memory is there again";
  EXPECT_EQ(plat_malloc(SIZE_MAX), nullptr);
  plat_free(b);
  plat_free(c);
  plat_free(d);
  EXPECT_EQ(heap.blocks(), 0u);
}

TEST(Heap, BlocksAreUsableAndZeroSizeIsABlock) {
  sim::Board board;
  auto* p = static_cast<unsigned char*>(plat_malloc(4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) p[i] = uint8_t(i);
  void* z = plat_malloc(0);
  EXPECT_NE(z, nullptr);
  EXPECT_NE(z, p);
  EXPECT_EQ(board.heap().blocks(), 2u);
  plat_free(nullptr);  // nothing happens
  plat_free(z);
  plat_free(p);
  EXPECT_EQ(board.heap().in_use(), 0u);
}

// A program that sizes its memory with a large block, freed at once, does
// so request after request: the block it gets is as good as a new one, and
// the budget counts it only while it is held.
TEST(Heap, ALargeBlockFreedAndAskedForAgain) {
  sim::Board board(with_ram(3));
  sim::Heap& heap = board.heap();
  for (int round = 0; round < 3; ++round) {
    auto* big = static_cast<unsigned char*>(plat_malloc(100000));
    ASSERT_NE(big, nullptr) << round;
    EXPECT_EQ(heap.in_use(), 100000u);
    for (size_t i = 0; i < 100000; ++i) big[i] = uint8_t(i + round);
    void* other = plat_malloc(200000);  // another size: a block of its own
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, big);
    plat_free(big);
    plat_free(other);
    EXPECT_EQ(heap.in_use(), 0u);
    EXPECT_EQ(heap.blocks(), 0u);
  }
  EXPECT_NE(plat_malloc(2u << 20), nullptr) << "a block given back leaves the whole budget";
}

TEST(HeapDeathTest, FreeingWhatWasNotAllocatedStopsTheBoard) {
  sim::Board board;
  int on_stack = 0;
  EXPECT_EXIT(plat_free(&on_stack), ::testing::ExitedWithCode(70), "heap: free of .* not an allocated block");
  void* p = plat_malloc(8);
  plat_free(p);
  EXPECT_EXIT(plat_free(p), ::testing::ExitedWithCode(70), "not an allocated block");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QBX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QBX_TEST_ASAN 1
#endif
#ifdef QBX_TEST_ASAN
// Under the address sanitizer a large block kept for the next request is
// out of bounds like any freed one.
TEST(HeapDeathTest, ALargeBlockFreedIsNoLongerTheProgramsMemory) {
  sim::Board board;
  auto* big = static_cast<volatile unsigned char*>(plat_malloc(100000));
  ASSERT_NE(big, nullptr);
  plat_free(const_cast<unsigned char*>(big));
  EXPECT_DEATH(big[5000] = 1, "use-after-poison|heap-use-after-free");
}
#endif

}  // namespace
