// The chip's UART configuration: which UARTs each model has, where they
// are, their clocks and FIFO depth, and claiming with save and restore.
#include <gtest/gtest.h>

#include "uart_fixture.h"

namespace {

using namespace uarttest;

// Builds the simulated board for the model given as test parameter, so each test of this suite
// runs once per listed model.
class UartConfig : public BoardTest, public ::testing::WithParamInterface<int> {
 protected:
  UartConfig() : BoardTest(GetParam()) {}
};

// Each model's UARTs are found where the board put them; one past the last
// and every index of a model without UARTs has none.
TEST_P(UartConfig, CountBasesAndIrqsOfTheModel) {
  int model = GetParam();
  const auto& list = sim::uart_presets(model);
  // A model without UARTs reports -1, not a count of 0.
  EXPECT_EQ(kvx_uart_UARTsets(), list.empty() ? -1 : int(list.size()));
  for (int n = 0; n < int(list.size()); ++n) {
    EXPECT_EQ(kvx_uart_GetBaseAddr(n), list[n].base) << "COM" << n + 1;
    // The preset holds a routing code, not an IRQ number, so it is translated before the
    // comparison.
    EXPECT_EQ(kvx_uart_GetIRQ(n), sim::SocUarts::irq_of_route(list[n].route)) << "COM" << n + 1;
    EXPECT_EQ(kvx_uart_MaxBPS(n), 115200u);
  }
  // One index below the range, the first one past it and one further out. For a model without
  // UARTs the middle value is 0, so COM1 is covered too.
  for (int n : {-1, int(list.size()), 11}) {
    EXPECT_EQ(kvx_uart_GetBaseAddr(n), 0) << n;
    EXPECT_EQ(kvx_uart_GetIRQ(n), 0) << n;
    EXPECT_EQ(kvx_uart_MaxBPS(n), 0u) << n;
    EXPECT_FALSE(kvx_uart_GetCS(n));
  }
  if (list.empty()) {
    bool ok = true;
    // Indexes count from 0 but messages name ports from 1, so index 0 is reported as COM1.
    EXPECT_EQ(stderr_of([&] { ok = kvx_uart_Init(0, 1); }), "kvx_uart_Init: There is no COM1.\n");
    EXPECT_FALSE(ok);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, UartConfig, ::testing::Values(11, 20, 21, 22, 23, 31, 32, 41, 42, 51));

class UartConfig42 : public BoardTest {
 protected:
  UartConfig42() : BoardTest(42) {}
};

TEST_F(UartConfig42, ClockModesGiveTheirRatesAndUnknownModesAreRefused) {
  struct Case {
    int mode;
    uint32_t rate;
  } cases[] = {{1, 6000000}, {2, 3000000}, {3, 1500000}, {4, 115200}, {5, 115200}};
  for (const Case& c : cases) {
    ASSERT_TRUE(kvx_uart_Init(2, c.mode)) << c.mode;
    EXPECT_EQ(kvx_uart_MaxBPS(2), c.rate) << c.mode;
    // Asks the simulated UART itself, so a driver that reported a rate without switching the clock
    // would fail here.
    EXPECT_EQ(uart(2).max_rate(), c.rate) << "the UART runs on that clock";
    // Must come before the next mode: a claimed port refuses a second claim, and going from mode 2
    // to mode 3 changes SBCLK, which needs every port closed.
    kvx_uart_Close(2);
  }
  for (int mode : {0, 6, -1}) {
    // An unknown mode is refused without a message, and the count checked below shows that no
    // claim is left behind.
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(kvx_uart_Init(2, mode)); }), "") << mode;
  }
  EXPECT_EQ(kvx_uart_cnt, 0);
}

TEST_F(UartConfig42, ClaimingTwiceIsRefusedWithItsMessage) {
  ASSERT_TRUE(kvx_uart_Init(8, 4));
  bool ok = true;
  EXPECT_EQ(stderr_of([&] { ok = kvx_uart_Init(8, 4); }), "kvx_uart_Init: COM9 was already opened.\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(stderr_of([&] { ok = kvx_uart_Init(9, 4); }), "kvx_uart_Init: There is no COM10.\n");
  kvx_uart_Close(8);
  EXPECT_TRUE(kvx_uart_Init(8, 4));
}

// SBCLK is one bit for every UART: a claim that needs the other value waits
// until no UART is claimed.
class SbclkConflict : public BoardTest, public ::testing::WithParamInterface<int> {
 protected:
  SbclkConflict() : BoardTest(GetParam()) {}
};

TEST_P(SbclkConflict, SecondPortWithOtherSbclkWaitsForTheFirst) {
  ASSERT_TRUE(kvx_uart_Init(0, 1));  // SBCLK 1
  EXPECT_EQ(kvx_uart_GetSBCLK(), 1);
  // Mode 3 needs SBCLK 0 while COM1 runs with 1. The claim fails silently, as changing the bit
  // would alter the clock of the open port.
  EXPECT_EQ(stderr_of([] { EXPECT_FALSE(kvx_uart_Init(1, 3)); }), "");  // needs SBCLK 0
  EXPECT_TRUE(kvx_uart_Init(2, 2)) << "the same SBCLK is fine";
  kvx_uart_Close(2);
  kvx_uart_Close(0);
  // The claim refused above succeeds now that both other ports are closed, and it switches SBCLK
  // to 0.
  EXPECT_TRUE(kvx_uart_Init(1, 3));
  EXPECT_EQ(kvx_uart_GetSBCLK(), 0);
  EXPECT_EQ(kvx_uart_MaxBPS(1), 1500000u);
}

INSTANTIATE_TEST_SUITE_P(Models, SbclkConflict, ::testing::Values(41, 42, 51));

class UartConfig41 : public BoardTest {
 protected:
  UartConfig41() : BoardTest(41) {}
};

TEST_F(UartConfig41, CloseRestoresTheWordsItChangedButNotSbclk) {
  // Taken before any claim, as the reference for what closing must put back. COM1 keeps its two
  // clock bits in two registers, COM6 has both in one word, so the two ports cover both layouts.
  uint8_t route0 = kvx_NBSB_Read8(KVX_SB, kSbUart0Route);
  uint32_t cfg0 = kvx_NBSB_Read(KVX_SB, kSbUart0Config);
  uint32_t cfg5 = kvx_NBSB_Read(KVX_SB1, kSbUartConfig + 4);
  ASSERT_TRUE(kvx_uart_Init(0, 1));
  ASSERT_TRUE(kvx_uart_Init(5, 1));
  EXPECT_EQ(kvx_NBSB_Read8(KVX_SB, kSbUart0Route), route0 | 0x40) << "CS of COM1";
  EXPECT_EQ(kvx_NBSB_Read(KVX_SB, kSbUart0Config), cfg0 | 0x10000) << "HCS of COM1";
  EXPECT_EQ(kvx_NBSB_Read(KVX_SB1, kSbUartConfig + 4), cfg5 | 0x500000) << "CS and HCS of COM6";
  EXPECT_EQ(kvx_uart_MaxBPS(5), 6000000u);
  kvx_uart_Close(0);
  kvx_uart_Close(5);
  EXPECT_EQ(kvx_NBSB_Read8(KVX_SB, kSbUart0Route), route0);
  EXPECT_EQ(kvx_NBSB_Read(KVX_SB, kSbUart0Config), cfg0);
  EXPECT_EQ(kvx_NBSB_Read(KVX_SB1, kSbUartConfig + 4), cfg5);
  // SBCLK stays as the claim set it, because it belongs to all UARTs and not to the port being
  // closed.
  EXPECT_EQ(kvx_uart_GetSBCLK(), 1);
  EXPECT_EQ(kvx_uart_cnt, 0);
  // A second close must not lower the count again, or it would no longer match the ports in use.
  kvx_uart_Close(0);  // not claimed: nothing
  EXPECT_EQ(kvx_uart_cnt, 0);
}

TEST_F(UartConfig41, RoutingCodeTenIsNoIrq) {
  uint32_t w = kvx_NBSB_Read(KVX_SB, kSbUartConfig);  // COM2
  // The routing code sits in bits 16 to 19, so 10 is written as 0xA0000 and the rest of the word
  // is kept. The base is decoded separately and still reads 0x2F8.
  kvx_NBSB_Write(KVX_SB, kSbUartConfig, (w & ~0xF0000u) | 10u << 16);
  EXPECT_EQ(kvx_uart_GetIRQ(1), 0);
  EXPECT_EQ(kvx_uart_GetBaseAddr(1), 0x2F8);
}

class UartConfig23 : public BoardTest {
 protected:
  UartConfig23() : BoardTest(23) {}
};

TEST_F(UartConfig23, TurboForModeOneAndPutBackAtClose) {
  kvxrb_EnableTurboMode(2);  // as someone left it
  ASSERT_TRUE(kvx_uart_Init(0, 1));
  // Turbo was on for this port, yet mode 3 must give 115200. Closing then returns each port to the
  // state it was found in: off for port 0, on for port 2.
  ASSERT_TRUE(kvx_uart_Init(2, 3));
  EXPECT_EQ(kvx_uart_MaxBPS(0), 1500000u);
  EXPECT_EQ(kvx_uart_MaxBPS(2), 115200u);
  EXPECT_EQ(uart(0).max_rate(), 1500000u);
  kvx_uart_Close(0);
  kvx_uart_Close(2);
  EXPECT_FALSE(kvxrb_IsTurboMode(0));
  EXPECT_TRUE(kvxrb_IsTurboMode(2));
  EXPECT_TRUE(kvxrb_IsTurboMode(4)) << "an index without the bit reads as turbo";
}

class UartConfig51 : public BoardTest {
 protected:
  UartConfig51() : BoardTest(51) {}
};

TEST_F(UartConfig51, DisabledWordHasNoBaseAndCloseRestoresTheWord) {
  uint32_t w = block_word(3);
  // Bit 23 enables the UART. Clearing only this bit leaves the stored base in the word, which must
  // then be ignored.
  set_block_word(3, w & ~(1u << 23));
  EXPECT_EQ(kvx_uart_GetBaseAddr(3), 0) << "a stored base of a disabled UART is not reported";
  EXPECT_EQ(kvx_uart_GetIRQ(3), 9) << "routing is still read";
  // The enabled word goes back before the claim, so w is also the value that closing has to
  // restore.
  set_block_word(3, w);

  ASSERT_TRUE(kvx_uart_Init(3, 2));
  kvx_uart_SetFIFO32(3);
  // The claim in mode 2 and the FIFO call together add bits 21 and 22 and change nothing else.
  EXPECT_EQ(block_word(3), w | 1u << 22 | 1u << 21);
  EXPECT_EQ(uart(3).fifo_depth(), 32u);
  EXPECT_EQ(kvx_uart_MaxBPS(3), 3000000u);
  kvx_uart_SetFIFO16(3);
  EXPECT_EQ(uart(3).fifo_depth(), 16u);
  kvx_uart_Close(3);
  EXPECT_EQ(block_word(3), w);
}

TEST_F(UartConfig51, BlockNeverPlacedReadsAsNoUartsAndIsNotWritten) {
  kvx_NBSB_Write16(KVX_SB, kSbUartBlock, 0);
  // Tracing starts after the block's base has been zeroed, so only the driver's own accesses are
  // recorded.
  m().trace_ports(true);
  EXPECT_EQ(kvx_uart_GetBaseAddr(0), 0);
  kvx_uart_SetFIFO32(0);
  m().trace_ports(false);
  // PCI configuration access starts at port 0xCF8 and is allowed. With a base of 0, an access to
  // the block would land on the lowest ports, so any port below 0xCF8 is a stray one.
  for (const sim::BusCycle& c : m().port_trace())
    EXPECT_TRUE(c.port >= 0xCF8) << "port 0x" << std::hex << c.port << " touched";
}

}  // namespace
