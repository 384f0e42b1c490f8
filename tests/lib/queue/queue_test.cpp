// Ring queues: capacity and the sticky flags, element wrap-around, the byte
// forms, and that every operation leaves the interrupt flag as it found it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "lib/io.h"
#include "lib/queue.h"
#include "platform/platform.h"
#include "sim/board/board.h"
#include "sim/dpmi/dpmi_host.h"

namespace {

class Queue : public ::testing::Test {
 protected:
  sim::Board board;
  QUEUE_t* q = nullptr;
  void TearDown() override { DestoryQueue(q); }
};

struct Flags {
  int count;
  bool empty, full, nearly_full;
};

void expect_flags(QUEUE_t* q, Flags f, int step) {
  EXPECT_EQ(q->count, f.count) << "step " << step;
  EXPECT_EQ(QueueEmpty(q), f.empty) << "step " << step;
  EXPECT_EQ(QueueFull(q), f.full) << "step " << step;
  EXPECT_EQ(QueueNearlyFull(q), f.nearly_full) << "step " << step;
}

TEST_F(Queue, CapacityEightFlagsAlongTheWay) {
  q = CreateQueue(8);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->size, 8);
  EXPECT_EQ(q->dsize, 1);
  EXPECT_EQ(q->bufsize, 8);
  EXPECT_EQ(q->nearly_full_level, 6);
  expect_flags(q, {0, true, false, false}, 0);
  const Flags after_push[] = {{1, false, false, false}, {2, false, false, false}, {3, false, false, false},
                              {4, false, false, false}, {5, false, false, false}, {6, false, false, true},
                              {7, false, false, true},  {8, false, true, true}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(PushQueue(q, 0x10 + i));
    expect_flags(q, after_push[i], i + 1);
  }
  EXPECT_FALSE(PushQueue(q, 0x99));  // full: nothing changes
  expect_flags(q, {8, false, true, true}, 9);
  // Popping clears the flags on the way down, in FIFO order.
  const Flags after_pop[] = {{7, false, false, true},  {6, false, false, true},  {5, false, false, false},
                             {4, false, false, false}, {3, false, false, false}, {2, false, false, false},
                             {1, false, false, false}, {0, true, false, false}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(PopQueue(q), 0x10 + i);
    expect_flags(q, after_pop[i], 10 + i);
  }
  EXPECT_EQ(PopQueue(q), -1);
}

TEST_F(Queue, CapacityThreeIsNearlyFullAtOnce) {
  q = CreateQueue(3);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->nearly_full_level, 0);
  EXPECT_FALSE(QueueNearlyFull(q));
  EXPECT_TRUE(PushQueue(q, 1));
  EXPECT_TRUE(QueueNearlyFull(q));
}

TEST_F(Queue, ElementsWrapAroundTheBuffer) {
  q = CreateBufQueue(4, 3);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->bufsize, 12);
  EXPECT_EQ(q->nearly_full_level, 3);
  // Ten elements through a queue of four, two held at a time.
  std::array<uint8_t, 3> in{}, out{};
  const int tails[] = {3, 6, 9, 0, 3, 6, 9, 0, 3, 6};
  int next_out = 0;
  for (int i = 0; i < 10; ++i) {
    in = {uint8_t(i), uint8_t(i * 2), uint8_t(0xF0 | i)};
    ASSERT_TRUE(PushBufQueue(q, in.data()));
    EXPECT_EQ(q->tail, tails[i]) << i;
    if (q->count == 2) {
      ASSERT_TRUE(PeekBufQueue(q, out.data()));
      EXPECT_EQ(q->count, 2);
      std::array<uint8_t, 3> peeked = out;
      ASSERT_TRUE(PopBufQueue(q, out.data()));
      EXPECT_EQ(out, peeked);
      EXPECT_EQ(out, (std::array<uint8_t, 3>{uint8_t(next_out), uint8_t(next_out * 2), uint8_t(0xF0 | next_out)}));
      ++next_out;
    }
  }
  EXPECT_EQ(q->head % 3, 0);
  EXPECT_LT(q->head, q->bufsize);
}

TEST_F(Queue, ByteFormsPeekAndPop) {
  q = CreateQueue(4);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(PopQueue(q), -1);
  EXPECT_EQ(PeekQueue(q), -1);
  EXPECT_TRUE(QueueEmpty(q));
  EXPECT_TRUE(PushQueue(q, 0xFF));
  EXPECT_TRUE(PushQueue(q, 0x1A5));  // only the low byte is stored
  EXPECT_EQ(PeekQueue(q), 255);
  EXPECT_EQ(PeekQueue(q), 255);
  EXPECT_EQ(q->count, 2);
  EXPECT_EQ(PopQueue(q), 255);
  EXPECT_EQ(PopQueue(q), 0xA5);
  EXPECT_EQ(PopQueue(q), -1);
  EXPECT_TRUE(QueueEmpty(q));
}

TEST_F(Queue, ClearEmptiesAFullQueue) {
  q = CreateQueue(8);
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 8; ++i) PushQueue(q, i);
  for (int i = 0; i < 3; ++i) PopQueue(q);
  for (int i = 0; i < 3; ++i) PushQueue(q, i);
  ASSERT_TRUE(QueueFull(q));
  ClearQueue(q);
  expect_flags(q, {0, true, false, false}, 0);
  EXPECT_EQ(q->head, 0);
  EXPECT_EQ(q->tail, 0);
  EXPECT_TRUE(PushQueue(q, 0x42));
  EXPECT_EQ(PopQueue(q), 0x42);
}

TEST_F(Queue, NullArgumentsAreIgnored) {
  ker_Mfree(nullptr);
  DestoryQueue(nullptr);
  ClearQueue(nullptr);
  EXPECT_TRUE(plat_interrupts_enabled());
}

TEST_F(Queue, OversizedQueuesAreRefused) {
  EXPECT_EQ(CreateBufQueue(0x10000, 0x10000), nullptr);  // byte size overflows 32 bits
  EXPECT_EQ(CreateBufQueue(-1, 4), nullptr);
  EXPECT_EQ(CreateBufQueue(0x7FFFFFFF, 1), nullptr);     // more than the board's memory
  q = CreateQueue(16);                                   // and nothing was left behind
  EXPECT_NE(q, nullptr);
}

TEST_F(Queue, OperationsLeaveTheInterruptFlagAsFound) {
  q = CreateQueue(4);
  ASSERT_NE(q, nullptr);
  auto exercise = [this] {
    PushQueue(q, 1);
    uint8_t b = 2;
    PushBufQueue(q, &b);
    PeekQueue(q);
    PeekBufQueue(q, &b);
    PopQueue(q);
    PopBufQueue(q, &b);
    PopQueue(q);  // empty
    ClearQueue(q);
  };
  exercise();
  EXPECT_TRUE(plat_interrupts_enabled());
  // Inside a critical section of the caller they must not enable interrupts.
  io_DisableINT();
  exercise();
  EXPECT_FALSE(plat_interrupts_enabled());
  io_RestoreINT();
  EXPECT_TRUE(plat_interrupts_enabled());
}

TEST_F(Queue, RecordStorageAndCodeAreLocked) {
  q = CreateBufQueue(16, 4);
  ASSERT_NE(q, nullptr);
  sim::DpmiHost& dpmi = board.dpmi();
  EXPECT_TRUE(dpmi.is_locked(uintptr_t(q), sizeof *q));
  EXPECT_TRUE(dpmi.is_locked(uintptr_t(q->data), uint64_t(q->bufsize)));
  const std::pair<const void*, const void*> routines[] = {
      {(const void*)ClearQueue, (const void*)ClearQueue_end},
      {(const void*)PushQueue, (const void*)PushQueue_end},
      {(const void*)PushBufQueue, (const void*)PushBufQueue_end},
      {(const void*)PopQueue, (const void*)PopQueue_end},
      {(const void*)PopBufQueue, (const void*)PopBufQueue_end},
      {(const void*)PeekQueue, (const void*)PeekQueue_end},
      {(const void*)PeekBufQueue, (const void*)PeekBufQueue_end},
      {(const void*)QueueEmpty, (const void*)QueueEmpty_end},
      {(const void*)QueueFull, (const void*)QueueFull_end},
      {(const void*)QueueNearlyFull, (const void*)QueueNearlyFull_end},
      {(const void*)queue_push_bytes, (const void*)queue_push_bytes_end},
      {(const void*)queue_pop_bytes_masked, (const void*)queue_pop_bytes_masked_end},
  };
  // Each routine lies whole before its marker, so each is locked.
  for (auto [start, end] : routines) {
    uint32_t length = dpmi_CodeLength(start, end);
    EXPECT_NE(length, 0u) << "marker not behind its routine at " << start;
    EXPECT_TRUE(dpmi.is_locked(uint64_t(uintptr_t(start)), length));
  }
  // Destroying the queue gives back the locks of its memory.
  uint64_t pages = dpmi.locked_pages();
  DestoryQueue(q);
  q = nullptr;
  EXPECT_LT(dpmi.locked_pages(), pages);
}

}  // namespace

namespace {

struct Fields {
  int32_t head, tail, count;
  uint8_t empty, full, nearly_full;
  std::vector<uint8_t> data;
  bool operator==(const Fields&) const = default;
};

Fields fields_of(const QUEUE_t* q) {
  return {q->head, q->tail, q->count, q->empty, q->full, q->nearly_full,
          std::vector<uint8_t>(q->data, q->data + q->bufsize)};
}

}  // namespace

// The byte forms, the packet push and the in-place pops work on one-byte
// queues in place; the element forms are the reference. The same random mix
// of operations on two queues must give the same results and leave the same
// fields, step by step, through wrap-around, full and empty, for capacities
// on both sides of the flag levels.
TEST_F(Queue, ByteFormsMatchTheElementForms) {
  std::mt19937 rng(13);
  for (int size : {1, 2, 3, 4, 5, 8, 64, 100, 4096}) {
    SCOPED_TRACE(size);
    QUEUE_t* fast = CreateQueue(size);
    QUEUE_t* ref = CreateBufQueue(size, 1);
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(ref, nullptr);
    std::fill_n(fast->data, size, 0);  // fresh storage is not cleared
    std::fill_n(ref->data, size, 0);
    for (int step = 0; step < 4000; ++step) {
      const int op = int(rng() % 10);
      if (op < 3) {
        uint8_t b = uint8_t(rng());
        ASSERT_EQ(PushQueue(fast, b | 0x300), PushBufQueue(ref, &b)) << step;
      } else if (op < 5) {
        // A packet of 0..70 bytes, as many as fit of it stored in order.
        std::vector<uint8_t> packet(rng() % 71);
        for (auto& b : packet) b = uint8_t(rng());
        int expected = 0;
        while (expected < int(packet.size()) && PushBufQueue(ref, &packet[size_t(expected)])) ++expected;
        ASSERT_EQ(queue_push_bytes(fast, packet.data(), int(packet.size())), expected) << step;
      } else if (op == 6) {
        // The block pop of a caller that holds interrupts disabled: the
        // bytes of up to n element pops, stopping at the first that fails.
        const int n = int(rng() % 71);
        std::vector<uint8_t> want;
        uint8_t b = 0;
        while (int(want.size()) < n && PopBufQueue(ref, &b)) want.push_back(b);
        std::vector<uint8_t> got(size_t(n) + 1, 0xEE);
        io_DisableINT();
        const int taken = queue_pop_bytes_masked(fast, got.data(), n);
        io_RestoreINT();
        ASSERT_EQ(taken, int(want.size())) << step;
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + taken), want) << step;
        EXPECT_EQ(got[size_t(taken)], 0xEE) << "written beyond the bytes taken, step " << step;
      } else if (op < 9) {
        uint8_t b = 0;
        int want = PopBufQueue(ref, &b) ? b : -1;
        if (op == 8) {
          ASSERT_EQ(PeekQueue(fast), want) << step;  // the same byte, nothing moves
        }
        if (op == 7) {  // the in-place pop of a caller that holds interrupts disabled
          io_DisableINT();
          const int got = queue_pop_byte_masked(fast);
          io_RestoreINT();
          ASSERT_EQ(got, want) << step;
        } else {
          ASSERT_EQ(PopQueue(fast), want) << step;
        }
      } else if (rng() % 50 == 0) {
        ClearQueue(fast);
        ClearQueue(ref);
      }
      ASSERT_EQ(fields_of(fast), fields_of(ref)) << "step " << step;
      ASSERT_TRUE(plat_interrupts_enabled());
    }
    DestoryQueue(fast);
    DestoryQueue(ref);
  }
}

// The byte forms on a queue of larger elements refuse: a whole element
// moved through the one-byte scratch would read and write the record
// behind it (its storage pointer).
TEST_F(Queue, ByteFormsRefuseLargerElements) {
  q = CreateBufQueue(4, 3);
  ASSERT_NE(q, nullptr);
  uint8_t* const data = q->data;
  const std::array<uint8_t, 3> elem{0xA1, 0xB2, 0xC3};
  ASSERT_TRUE(PushBufQueue(q, elem.data()));
  EXPECT_FALSE(PushQueue(q, 0x55));
  EXPECT_EQ(queue_push_bytes(q, elem.data(), 3), 0);
  uint8_t none[3] = {};
  io_DisableINT();
  EXPECT_EQ(queue_pop_bytes_masked(q, none, 3), 0);
  io_RestoreINT();
  EXPECT_EQ(PeekQueue(q), -1);
  EXPECT_EQ(PopQueue(q), -1);
  EXPECT_EQ(q->data, data);
  EXPECT_EQ(q->count, 1);
  std::array<uint8_t, 3> out{};
  ASSERT_TRUE(PopBufQueue(q, out.data()));
  EXPECT_EQ(out, elem);
  EXPECT_TRUE(plat_interrupts_enabled());
}
