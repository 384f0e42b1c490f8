// The library's critical-error handler on the hosted DPMI stand-in: the
// vector names "MOV AL,3; IRET" in a DOS block while it is on, and the old
// vector and the memory come back when it is off.
#include <gtest/gtest.h>

#include "lib/common.h"
#include "sim/board/board.h"
#include "sim/dpmi/dpmi_host.h"

namespace {

uint32_t vector24(sim::Board& b) {
  const uint8_t* v = b.machine().conventional() + 0x24 * 4;
  return uint32_t(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24);
}

TEST(CriticalFail, OnNamesAFailHandlerAndOffPutsTheOldVectorBack) {
  sim::Board board;
  board.dpmi().set_real_vector(0x24, 0x1234, 0x0056);
  const size_t blocks = board.dpmi().dos_blocks();
  ASSERT_TRUE(err_CriticalFailOn());
  ASSERT_TRUE(err_CriticalFailOn());  // once only
  EXPECT_EQ(board.dpmi().dos_blocks(), blocks + 1);
  const uint32_t v = vector24(board);
  ASSERT_EQ(v & 0xFFFF, 0u);
  const uint8_t* code = board.machine().conventional() + (v >> 16) * 16;
  EXPECT_EQ(code[0], 0xB0);  // MOV AL,3
  EXPECT_EQ(code[1], 0x03);
  EXPECT_EQ(code[2], 0xCF);  // IRET
  err_CriticalFailOff();
  EXPECT_EQ(vector24(board), 0x12340056u);
  EXPECT_EQ(board.dpmi().dos_blocks(), blocks);
  err_CriticalFailOff();  // nothing more to undo
  EXPECT_EQ(vector24(board), 0x12340056u);
}

}  // namespace
