// The UART port object: creation and opening on every model with UARTs,
// the exact refusals, closing with everything put back, and the rate,
// format and FIFO settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "irq.h"
#include "uart_fixture.h"

namespace {

using namespace uarttest;
using namespace sim::uart_bit;

// The parameter is the model number. It goes to BoardTest, which builds the board and starts the
// I/O system before the test body runs, so each model gets a fresh board.
class PortOnModel : public BoardTest, public ::testing::WithParamInterface<int> {
 protected:
  PortOnModel() : BoardTest(GetParam()) {}
};

// Every port the chip has opens at 115200 8N1 with 16-byte FIFOs and all
// four interrupts; the next index is refused with its numbers.
TEST_P(PortOnModel, OpensEveryPortItHasAndRefusesTheNext) {
  int count = kvx_uart_UARTsets();
  // Without this check, a model reporting no UARTs would skip the loop and pass with nothing
  // opened.
  ASSERT_GT(count, 0);
  for (int n = 0; n < count; ++n) {
    serial_port* port = CreateUART(n);
    ASSERT_NE(port, nullptr) << "COM" << n + 1;
    ASSERT_TRUE(uart_Init(port, 1)) << "COM" << n + 1;
    sim::Uart16550& u = uart(n);
    // The tolerance is needed because the divisor is a whole number: on model 51 in clock mode 1,
    // 6000000 / 52 gives about 115385, not 115200.
    EXPECT_NEAR(double(u.bit_rate()), 115200.0, 115200.0 * 0.01) << "COM" << n + 1;
    EXPECT_EQ(u.lcr(), 0x03);
    // All four enabled; the first transmit interrupt found nothing queued
    // and switched its own source off again.
    EXPECT_EQ(u.ier(), 0x0D);
    // The port's shadow of IER must follow the handler's change too, 0x0F less the transmit bit
    // 0x02; a stale shadow could switch that source on again at a later write.
    EXPECT_EQ(port->IER, 0x0D);
    EXPECT_TRUE(u.mcr() & kMcrOut2);
    EXPECT_EQ(port->hw_fifo, 16);
    EXPECT_EQ(port->wfifo_size, 16);
    EXPECT_EQ(port->flow_control, 0);
    EXPECT_EQ(port->opened, 1);
    uart_Close(port);
    EXPECT_FALSE(u.mcr() & kMcrOut2) << "closed";
  }
  serial_port* none = nullptr;
  char expected[96];
  // Indices count from 0 and COM names from 1, so with four ports index 4 is reported as COM5.
  std::snprintf(expected, sizeof expected, "CreateUART: COM%d is null. [Base address: 0x0000, IRQ: 0]\n", count + 1);
  EXPECT_EQ(stderr_of([&] { none = CreateUART(count); }), expected);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(IRQ_inUse, 0) << "every close gave its interrupt system back";
}

// Model 31 is left out because it has no UARTs and would fail the count check; Port31 covers it.
INSTANTIATE_TEST_SUITE_P(Models, PortOnModel, ::testing::Values(21, 22, 23, 41, 42, 51));

class Port51 : public BoardTest {
 protected:
  Port51() : BoardTest(51) {}
  // Creates and initialises port n in the given clock mode; the caller must close it. The checks
  // are EXPECTs because gtest's ASSERTs cannot be used in a function that returns a value, so a
  // port whose init failed is still returned.
  serial_port* open(int n, int mode = 1) {
    serial_port* p = CreateUART(n);
    EXPECT_NE(p, nullptr);
    if (p) {
      EXPECT_TRUE(uart_Init(p, mode));
    }
    return p;
  }
};

class Port31 : public BoardTest {
 protected:
  Port31() : BoardTest(31) {}
};

TEST_F(Port31, ModelWithoutUartsRefusesEveryIndex) {
  // The index -1 checks the lower bound and is reported as COM0.
  for (int n : {0, 3, -1}) {
    char expected[96];
    std::snprintf(expected, sizeof expected, "CreateUART: COM%d is null. [Base address: 0x0000, IRQ: 0]\n", n + 1);
    EXPECT_EQ(stderr_of([n] { EXPECT_EQ(CreateUART(n), nullptr); }), expected);
  }
}

TEST_F(Port51, UnroutedPortIsRefusedWithItsBase) {
  uint32_t w = block_word(1);
  // Only the IRQ code in bits 16 to 19 changes. The base in the low 16 bits stays, which is why
  // the message still shows 0x02f8.
  set_block_word(1, (w & ~0xF0000u) | 10u << 16);  // code 10: IRQ 0
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(CreateUART(1), nullptr); }),
            "CreateUART: COM2 is null. [Base address: 0x02f8, IRQ: 0]\n");
}

TEST_F(Port51, PortNobodyDecodesDoesNotExist) {
  // COM1 configured over the slave 8259: the UART cannot decode there.
  uint32_t w = block_word(0);
  set_block_word(0, (w & ~0xFFFFu) | 0x00A0);
  // Creation succeeds because the block word still holds a base and an IRQ; only uart_Init finds
  // that no UART answers there.
  serial_port* p = CreateUART(0);
  ASSERT_NE(p, nullptr);
  bool ok = true;
  EXPECT_EQ(stderr_of([&] { ok = uart_Init(p, 1); }), "uart_Init: COM1 doesn't exist.\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(kvx_uart_use[0], 0) << "the chip-level claim was given back";
  uart_Close(p);
}

TEST_F(Port51, SecondOpenOfAPortFailsAndItsCloseTouchesNoHardware) {
  serial_port* a = open(2);
  // Creating a second object for the same port is allowed; the claim is made in uart_Init, so that
  // is where the clash shows.
  serial_port* b = CreateUART(2);
  ASSERT_NE(b, nullptr);
  bool ok = true;
  EXPECT_EQ(stderr_of([&] { ok = uart_Init(b, 1); }),
            "kvx_uart_Init: COM3 was already opened.\nuart_Init: Kavrin COM3 init fail!!\n");
  EXPECT_FALSE(ok);
  // Tracing starts after the failed init, so the trace holds just the port cycles of closing b.
  // Any cycle there could disturb a, which still has the UART open.
  m().trace_ports(true);
  uart_Close(b);
  m().trace_ports(false);
  EXPECT_TRUE(m().port_trace().empty());
  uart_Close(a);
}

TEST_F(Port51, CloseRestoresTheUartAndTheChip) {
  // What the BIOS left: 9600 7E1, DTR, IER 0x05, and the block word.
  sim::Uart16550& u = uart(0);
  auto out = [](unsigned reg, uint8_t v) { io_Out8(nullptr, uint16_t(0x3F8 + reg), v); };
  // Setting bit 7 of LCR turns registers 0 and 1 into the divisor, here 115200 / 12 = 9600.
  // Writing 0x1A clears the bit again, so IER must be written after that or the value would land
  // in the divisor's high byte.
  out(3, 0x80);
  out(0, 12);
  out(1, 0);
  out(3, 0x1A);
  out(4, 0x01);
  out(1, 0x05);
  // Taken before the open, as the reference for both the clock bits and the restored word.
  uint32_t word = block_word(0);
  serial_port* p = open(0, 1);
  EXPECT_EQ(block_word(0), word | 1u << 22 | 1u << 20) << "clock mode 1: CS and HCS";
  uart_SetHWFIFO(p, 32);
  EXPECT_TRUE(block_word(0) & 1u << 21);
  uart_SetFormat(p, 0x03);
  uart_Close(p);
  EXPECT_EQ(u.divisor(), 12);
  EXPECT_EQ(u.lcr(), 0x1A);
  EXPECT_EQ(u.mcr(), 0x01);
  EXPECT_EQ(u.ier(), 0x05) << "IER as found, not 0";
  EXPECT_EQ(block_word(0), word);
}

TEST_F(Port51, IntEnableTwiceInstallsOnceAndIntDisableRestoresFoundIer) {
  // COM2's IER gets a nonzero value before the open, so that restoring what was found can be told
  // from simply clearing the register.
  io_Out8(nullptr, 0x2F9, 0x01);
  serial_port* p = open(1);
  EXPECT_EQ(IRQ_lists[3].isr_count, 1);
  uart_IntEnable(p, 0x0F);
  EXPECT_EQ(IRQ_lists[3].isr_count, 1);
  uart_IntDisable(p);
  EXPECT_EQ(IRQ_lists[3].isr_count, 0);
  EXPECT_EQ(uart(1).ier(), 0x01);
  EXPECT_EQ(p->IER, 0x0D) << "the shadow keeps its value (THRE off: nothing queued)";
  uart_IntDisable(p);  // already off: nothing
  uart_IntEnable(p, 0x01);
  // A count of 1 also shows that the repeated disable removed nothing: had it lowered the count
  // below 0, this enable would not bring it back to 1.
  EXPECT_EQ(IRQ_lists[3].isr_count, 1);
  uart_Close(p);
}

TEST_F(Port51, IntEnableRefusesAnIrqOutsideTheLines) {
  serial_port* p = open(1);
  // Interrupts go off first because enabling an enabled port installs nothing, and so that the
  // handler is removed under its real IRQ.
  uart_IntDisable(p);
  int irq = p->irq;
  p->irq = 16;
  EXPECT_EQ(stderr_of([&] { uart_IntEnable(p, 0x0F); }), "uart_IntEnable: There is no IRQ16.\n");
  EXPECT_EQ(p->int_enabled, 0);
  // The real IRQ is put back before the port is closed.
  p->irq = irq;
  uart_Close(p);
}

// Steps on one open port per clock mode; a refused rate leaves the divisor
// as the step before set it.
TEST_F(Port51, RatesAndDivisorsForEachClock) {
  struct Step {
    uint32_t bps;
    bool ok;
    uint16_t divisor;
  };
  // In mode 4 the divisor is 115200 / rate: 50000 gives 2.3 and is set as 2, 230400 would need
  // less than 1, and 1 bit/s would need 115200, more than the 16-bit divisor holds. In mode 3,
  // 750000 gives 2, and 1500000, which would need 1, is refused.
  struct Case {
    int mode;
    std::vector<Step> steps;
  } cases[] = {
      {4, {{115200, true, 1}, {50000, true, 2}, {230400, false, 2}, {0, false, 2}, {2, true, 57600}, {1, false, 57600}}},
      {3, {{750000, true, 2}, {1500000, false, 2}, {9600, true, 156}}},
      {2, {{3000000, true, 1}, {6000000, false, 1}}},
      {1, {{6000000, true, 1}, {115200, true, 52}}},
  };
  for (const Case& c : cases) {
    // The clock mode is an argument of uart_Init, so each case needs its own open and close.
    serial_port* p = open(4, c.mode);
    for (const Step& s : c.steps) {
      EXPECT_EQ(uart_SetBaud(p, s.bps), s.ok) << "mode " << c.mode << " " << s.bps;
      EXPECT_EQ(uart(4).divisor(), s.divisor) << "mode " << c.mode << " " << s.bps;
      EXPECT_EQ(p->baudrate, 115200u) << "the record keeps its creation rate";
    }
    uart_Close(p);
  }
}

TEST_F(Port51, FifoDepthsAndWriteSizes) {
  serial_port* p = open(0);
  // The rows run in order on one port. Depth 1 means FIFO off: the chip goes back to its 16-byte
  // setting, so only bit 0 of FCR tells this row from depth 16.
  struct Case {
    int depth;
    int hw_fifo;     // after the call
    unsigned model;  // the UART's FIFO depth
    bool fifo_on;
  } cases[] = {{128, 32, 32, true}, {8, 32, 32, true}, {16, 16, 16, true}, {1, 1, 16, false}, {32, 32, 32, true}};
  for (const Case& c : cases) {
    uart_SetHWFIFO(p, c.depth);
    EXPECT_EQ(p->hw_fifo, c.hw_fifo) << c.depth;
    EXPECT_EQ(p->wfifo_size, c.hw_fifo) << c.depth;
    EXPECT_EQ(uart(0).fifo_depth(), c.model) << c.depth;
    EXPECT_EQ((p->FCR & 1) != 0, c.fifo_on) << c.depth;
  }
  // The last row left a depth of 32, so 33 is one too many. Both refusals must leave the write
  // size as it was.
  EXPECT_FALSE(uart_SetWFIFOSize(p, 33));
  EXPECT_FALSE(uart_SetWFIFOSize(p, 0));
  EXPECT_EQ(p->wfifo_size, 32);
  EXPECT_TRUE(uart_SetWFIFOSize(p, 8));
  EXPECT_EQ(p->wfifo_size, 8);
  uart_SetRFIFOTrig(p, 0xC0);
  EXPECT_EQ(p->FCR, 0xC7) << "trigger bits with the FIFO reset bits that stay in the shadow";
  uart_Close(p);
}

TEST_F(Port51, FormatNeverLeavesTheDivisorLatchOpen) {
  serial_port* p = open(0);
  // 0x9B is 0x1B with the divisor latch bit 0x80 added. If that bit stayed set, accesses to the
  // data register and IER would reach the divisor instead.
  uart_SetFormat(p, 0x9B);
  EXPECT_EQ(uart(0).lcr(), 0x1B);
  uart_Close(p);
}

TEST_F(Port51, NullPortGivesTheMessageOfEachOperation) {
  struct Case {
    // The name the message carries, which is not always the function called: uart_Write reports as
    // uart_Send and uart_Receive as uart_Read.
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"uart_Init", [] { EXPECT_FALSE(uart_Init(nullptr, 1)); }},
      {"uart_Close", [] { uart_Close(nullptr); }},
      {"uart_IsOK", [] { EXPECT_FALSE(uart_IsOK(nullptr)); }},
      {"uart_SetBaud", [] { EXPECT_FALSE(uart_SetBaud(nullptr, 9600)); }},
      {"uart_SetFormat", [] { uart_SetFormat(nullptr, 3); }},
      {"uart_SetFlowControl", [] { uart_SetFlowControl(nullptr, 1); }},
      {"uart_SetHWFIFO", [] { uart_SetHWFIFO(nullptr, 16); }},
      {"uart_SetWFIFOSize", [] { EXPECT_FALSE(uart_SetWFIFOSize(nullptr, 1)); }},
      {"uart_SetRFIFOTrig", [] { uart_SetRFIFOTrig(nullptr, 0); }},
      {"uart_ClearRFIFO", [] { uart_ClearRFIFO(nullptr); }},
      {"uart_ClearWFIFO", [] { uart_ClearWFIFO(nullptr); }},
      {"uart_SetTimeOut", [] { uart_SetTimeOut(nullptr, 5); }},
      {"uart_GetLSR", [] { EXPECT_EQ(uart_GetLSR(nullptr), 0); }},
      {"uart_GetMSR", [] { EXPECT_EQ(uart_GetMSR(nullptr), 0); }},
      {"uart_SetLSRHandler", [] { uart_SetLSRHandler(nullptr, nullptr); }},
      {"uart_SetMSRHandler", [] { uart_SetMSRHandler(nullptr, nullptr); }},
      {"uart_IntEnable", [] { uart_IntEnable(nullptr, 1); }},
      {"uart_IntDisable", [] { uart_IntDisable(nullptr); }},
      {"uart_Send", [] { EXPECT_EQ(uart_Send(nullptr, "x", 1), 0); }},
      {"uart_Send", [] { EXPECT_FALSE(uart_Write(nullptr, 'x')); }},
      {"uart_Read", [] { EXPECT_EQ(uart_Read(nullptr), 0xFFFFu); }},
      {"uart_Read", [] { uint8_t b[2]; EXPECT_EQ(uart_Receive(nullptr, b, 2), 0); }},
  };
  // The whole captured text is compared, so a message printed twice, once by a wrapper and once by
  // the function under it, would fail.
  for (const Case& c : cases) EXPECT_EQ(stderr_of(c.call), std::string(c.name) + ": port is null.\n");
  // The queue queries and flushes have no message and answer as empty.
  EXPECT_EQ(stderr_of([] {
              EXPECT_EQ(uart_QueryRxQueue(nullptr), 0);
              EXPECT_FALSE(uart_TxReady(nullptr));
              uart_FlushRxQueue(nullptr);
              uart_FlushWFIFO(nullptr);
            }),
            "");
}

}  // namespace
