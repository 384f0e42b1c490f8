// Shared pieces of the UART driver tests: a board of a given model with the
// I/O system started, stderr capture, and the chip's registers as the
// firmware reaches them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "io.h"
#include "kavrin.h"
#include "sim/board/board.h"
#include "sim/devices/soc_uarts.h"
#include "sim/devices/uart16550.h"
#include "uart.h"

namespace uarttest {

// What a call printed to the standard error stream.
inline std::string stderr_of(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

inline sim::BoardConfig model_config(int model) {
  sim::BoardConfig c;
  c.model = model;
  return c;
}

// A board whose I/O system the test holds open (the drivers take their own
// references on top).
class BoardTest : public ::testing::Test {
 protected:
  explicit BoardTest(int model = 51) : board_(model_config(model)) { EXPECT_TRUE(io_Init()); }
  ~BoardTest() override { io_Close(); }

  sim::Machine& m() { return board_.machine(); }
  sim::Uart16550& uart(int n) { return board_.uarts().uart(n); }
  void run_ms(uint64_t ms) { m().run_for(ms * sim::kMilli); }

  sim::Board board_;
};

// UART configuration registers of the south bridge (function 0 unless said).
constexpr uint8_t kSbUart0Route = 0x53;
constexpr uint8_t kSbUart0Config = 0x54;
constexpr uint8_t kSbUartBlock = 0x60;
constexpr uint8_t kSbUartConfig = 0xA0;
constexpr uint8_t kSbClock = 0xC0;

// The word of the model-51 block for UART n, read as the chip's host would.
inline uint32_t block_word(int n) {
  uint16_t base = uint16_t(kvx_NBSB_Read16(KVX_SB, kSbUartBlock) & ~1u);
  kvx_NBSB_Write16(KVX_SB, kSbUartBlock, uint16_t(base | 1));
  return io_In32(nullptr, uint16_t(base + 4 * n));
}
inline void set_block_word(int n, uint32_t w) {
  uint16_t base = uint16_t(kvx_NBSB_Read16(KVX_SB, kSbUartBlock) & ~1u);
  kvx_NBSB_Write16(KVX_SB, kSbUartBlock, uint16_t(base | 1));
  io_Out32(nullptr, uint16_t(base + 4 * n), w);
}

}  // namespace uarttest
