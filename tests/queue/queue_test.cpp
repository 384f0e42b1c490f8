// Ring queues: capacity and the sticky flags, element wrap-around, the byte
// forms, and that every operation leaves the interrupt flag as it found it.
#include <gtest/gtest.h>

#include <array>

#include "lib/io.h"
#include "lib/queue.h"
#include "platform/platform.h"
#include "sim/board.h"
#include "sim/dpmi_host.h"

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
  };
  int measured = 0;
  for (auto [start, end] : routines) {
    uint32_t length = dpmi_CodeLength(start, end);
    if (length == 0) continue;  // placed apart by the compiler: skipped
    ++measured;
    EXPECT_TRUE(dpmi.is_locked(uint64_t(uintptr_t(start)), length));
  }
  EXPECT_GT(measured, 0);
  // Destroying the queue gives back the locks of its memory.
  uint64_t pages = dpmi.locked_pages();
  DestoryQueue(q);
  q = nullptr;
  EXPECT_LT(dpmi.locked_pages(), pages);
}

}  // namespace
