// The heap's bookkeeping over a fake host: blocks never overlap and keep
// their bytes, freed neighbours merge, big blocks go back to the host, a
// refusing host gives NULL, and stray or repeated frees change nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "heap.h"

namespace {

struct FakeHost {
  std::map<uint32_t, void*> blocks;  // handle -> memory
  uint32_t next_handle = 1;
  size_t budget = SIZE_MAX;          // bytes the host still gives
  size_t asks = 0;

  static void* alloc(void* ctx, size_t size, uint32_t* handle) {
    auto* h = static_cast<FakeHost*>(ctx);
    ++h->asks;
    if (size > h->budget) return nullptr;
    h->budget -= size;
    // Page-aligned, as a DPMI host's blocks; offset by 8 in every other
    // block, so that the heap's own alignment is exercised too.
    void* mem = std::aligned_alloc(4096, (size + 8 + 4095) / 4096 * 4096);
    *handle = h->next_handle++;
    h->blocks[*handle] = mem;
    return static_cast<char*>(mem) + (*handle % 2 ? 8 : 0);
  }
  static void release(void* ctx, void* memory, uint32_t handle) {
    auto* h = static_cast<FakeHost*>(ctx);
    auto it = h->blocks.find(handle);
    ASSERT_NE(it, h->blocks.end()) << "released twice or never given";
    EXPECT_EQ(static_cast<char*>(memory) - static_cast<char*>(it->second), handle % 2 ? 8 : 0);
    std::free(it->second);
    h->blocks.erase(it);
  }
  ~FakeHost() {
    for (auto& [handle, mem] : blocks) std::free(mem);
  }
};

class DosHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    qbx_heap_host_t h{FakeHost::alloc, FakeHost::release, &host};
    qbx_heap_init(&heap, &h);
  }
  FakeHost host;
  qbx_heap_t heap;
};

TEST_F(DosHeap, BlocksAreAlignedDisjointAndKeepTheirBytes) {
  std::mt19937 rng(15);
  struct Live {
    unsigned char* p;
    size_t n;
    unsigned char fill;
  };
  std::vector<Live> live;
  for (int step = 0; step < 4000; ++step) {
    if (live.empty() || rng() % 3 != 0) {
      size_t n = rng() % 4 == 0 ? rng() % 40000 : rng() % 300;  // some past the big-block size
      auto* p = static_cast<unsigned char*>(qbx_heap_alloc(&heap, n));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % QBX_HEAP_ALIGN, 0u);
      unsigned char fill = static_cast<unsigned char>(step);
      std::memset(p, fill, n);
      live.push_back({p, n, fill});
    } else {
      size_t i = rng() % live.size();
      for (size_t k = 0; k < live[i].n; ++k) ASSERT_EQ(live[i].p[k], live[i].fill) << "block overwritten";
      qbx_heap_free(&heap, live[i].p);
      live.erase(live.begin() + long(i));
    }
  }
  for (const Live& l : live) {
    for (size_t k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill);
    qbx_heap_free(&heap, l.p);
  }
  EXPECT_EQ(heap.used_blocks, 0u);
  EXPECT_EQ(heap.big_bytes, 0u);
  // Everything merged back: no more free blocks than arenas.
  size_t blocks = 0;
  qbx_heap_free_bytes(&heap, &blocks);
  EXPECT_LE(blocks, heap.arena_bytes / QBX_HEAP_ARENA);
}

TEST_F(DosHeap, FreedNeighboursMergeAndTheSpaceIsReused) {
  void* a = qbx_heap_alloc(&heap, 100);
  void* b = qbx_heap_alloc(&heap, 100);
  void* c = qbx_heap_alloc(&heap, 100);
  ASSERT_TRUE(a && b && c);
  size_t before = 0;
  qbx_heap_free_bytes(&heap, &before);
  qbx_heap_free(&heap, a);
  qbx_heap_free(&heap, c);  // c merges with the rest of the arena
  qbx_heap_free(&heap, b);  // b joins a and the rest
  size_t blocks = 0;
  size_t bytes = qbx_heap_free_bytes(&heap, &blocks);
  EXPECT_EQ(blocks, 1u);
  void* d = qbx_heap_alloc(&heap, 300);
  EXPECT_EQ(d, a);  // first fit: the merged space at the front
  EXPECT_EQ(host.asks, 1u);
  EXPECT_LT(qbx_heap_free_bytes(&heap, nullptr), bytes);
}

TEST_F(DosHeap, BigBlocksGoBackToTheHost) {
  void* big = qbx_heap_alloc(&heap, 1u << 20);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(host.blocks.size(), 1u);
  qbx_heap_free(&heap, big);
  EXPECT_TRUE(host.blocks.empty());
  qbx_heap_free(&heap, big);  // a second free is refused, not passed to the host
  EXPECT_TRUE(host.blocks.empty());
}

TEST_F(DosHeap, RefusalOfTheHostIsNull) {
  host.budget = QBX_HEAP_ARENA;  // one arena, nothing more
  EXPECT_EQ(qbx_heap_alloc(&heap, 1u << 20), nullptr);
  std::vector<void*> got;
  while (void* p = qbx_heap_alloc(&heap, 1000)) got.push_back(p);
  EXPECT_GT(got.size(), 50u);
  EXPECT_LT(got.size(), 66u);
  EXPECT_EQ(qbx_heap_alloc(&heap, size_t(-1)), nullptr);  // no overflow into a small block
  EXPECT_EQ(qbx_heap_alloc(&heap, size_t(-1) / 2 + 1), nullptr);
  for (void* p : got) qbx_heap_free(&heap, p);
  EXPECT_NE(qbx_heap_alloc(&heap, 1000), nullptr);  // freed space serves again
}

TEST_F(DosHeap, StrayAndRepeatedFreesChangeNothing) {
  void* a = qbx_heap_alloc(&heap, 64);
  void* b = qbx_heap_alloc(&heap, 64);
  qbx_heap_free(&heap, nullptr);
  qbx_heap_free(&heap, static_cast<char*>(a) + 16);  // inside a block, not one
  qbx_heap_free(&heap, static_cast<char*>(a) + 3);   // not even aligned
  EXPECT_EQ(heap.used_blocks, 2u);
  qbx_heap_free(&heap, a);
  size_t bytes = qbx_heap_free_bytes(&heap, nullptr);
  qbx_heap_free(&heap, a);  // again
  EXPECT_EQ(qbx_heap_free_bytes(&heap, nullptr), bytes);
  EXPECT_EQ(heap.used_blocks, 1u);
  void* c = qbx_heap_alloc(&heap, 64);
  void* d = qbx_heap_alloc(&heap, 64);
  EXPECT_NE(c, d);  // a double free never hands one block out twice
  EXPECT_NE(c, b);
  EXPECT_NE(d, b);
  qbx_heap_free(&heap, b);
  qbx_heap_free(&heap, c);
  qbx_heap_free(&heap, d);
}

TEST_F(DosHeap, ZeroBytesIsAUniqueBlock) {
  void* a = qbx_heap_alloc(&heap, 0);
  void* b = qbx_heap_alloc(&heap, 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  qbx_heap_free(&heap, a);
  qbx_heap_free(&heap, b);
}

}  // namespace
