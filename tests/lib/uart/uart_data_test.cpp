// The UART data path end to end: two ports on a null-modem cable, or one
// port and a scripted peer, with virtual time giving the line's real rate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "sim/lines/serial_line.h"
#include "uart_fixture.h"

namespace {

using namespace uarttest;
using sim::kMilli;
using sim::LinePeer;

constexpr sim::Nanos kChar115200 = 86805;  // 8N1

std::string pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 251 + seed) & 0xFF);
  return s;
}

class DataTest : public BoardTest {
 protected:
  DataTest() : BoardTest(51) {}
  ~DataTest() override {
    for (serial_port* p : open_) uart_Close(p);
    peer_.reset();
  }
  serial_port* open(int n, int mode = 1) {
    serial_port* p = CreateUART(n);
    EXPECT_NE(p, nullptr);
    if (!p) return nullptr;
    EXPECT_TRUE(uart_Init(p, mode));
    open_.push_back(p);
    return p;
  }
  LinePeer& peer(int n, LinePeer::Options o = {}) {
    peer_ = std::make_unique<LinePeer>(m(), uart(n), o);
    return *peer_;
  }
  std::string receive(serial_port* p, size_t n, int timeout_ms = 1000) {
    std::vector<uint8_t> buf(n);
    uart_SetTimeOut(p, timeout_ms);
    int got = uart_Receive(p, buf.data(), int(n));
    return std::string(buf.begin(), buf.begin() + got);
  }

  std::vector<serial_port*> open_;
  std::unique_ptr<LinePeer> peer_;
};

TEST_F(DataTest, NullModemBothWaysAtTheLineRate) {
  serial_port* a = open(0);
  serial_port* b = open(1);
  sim::NullModem cable(uart(0), uart(1));
  std::string there = pattern(4096, 1), back = pattern(4096, 2);

  sim::Nanos t0 = m().now();
  EXPECT_EQ(uart_Send(a, there.data(), 4096), 4096);
  uart_FlushWFIFO(a);
  double took = double(m().now() - t0) / sim::kSecond;
  EXPECT_NEAR(took, 4096 * 10 / 115200.0, 0.005) << "4 KiB at 115200 8N1";
  EXPECT_EQ(receive(b, 4096), there);

  EXPECT_EQ(uart_Send(b, back.data(), 4096), 4096);
  EXPECT_EQ(receive(a, 4096), back);
  EXPECT_EQ(uart(0).overruns() + uart(1).overruns(), 0u);
}

// The fastest clock, at divisor 1: the handler keeps up without flow
// control and nothing is lost.
TEST_F(DataTest, NullModemAtTheHighestRateOfItsClock) {
  struct Case {
    int mode;
    uint32_t bps;
  } cases[] = {{1, 6000000}, {2, 3000000}, {3, 750000}};
  for (const Case& c : cases) {
    serial_port* a = open(0, c.mode);
    serial_port* b = open(1, c.mode);
    sim::NullModem cable(uart(0), uart(1));
    ASSERT_TRUE(uart_SetBaud(a, c.bps));
    ASSERT_TRUE(uart_SetBaud(b, c.bps));
    std::string data = pattern(4096, unsigned(c.mode));
    sim::Nanos t0 = m().now();
    EXPECT_EQ(uart_Send(a, data.data(), 4096), 4096);
    uart_FlushWFIFO(a);
    EXPECT_NEAR(double(m().now() - t0), 4096 * 10 * 1e9 / c.bps, 4096 * 10 * 1e9 / c.bps * 0.05) << c.bps;
    EXPECT_EQ(receive(b, 4096), data) << c.bps;
    EXPECT_EQ(receive(a, 1, 0), "");
    EXPECT_EQ(uart(1).overruns(), 0u) << c.bps;
    uart_Close(a);
    uart_Close(b);
    open_.clear();
  }
}

TEST_F(DataTest, RtsDropsAtTheThresholdAndOneReadBelowRaisesIt) {
  serial_port* p = open(0);
  LinePeer& far = peer(0, {.honour_rts = true});
  uart_SetFlowControl(p, 1);
  std::string data = pattern(3500);
  far.send(data);
  run_ms(400);
  EXPECT_FALSE(far.uart_rts());
  int held = uart_QueryRxQueue(p);
  EXPECT_GE(held, 3072);
  EXPECT_LE(held, 3074) << "the peer stopped";
  EXPECT_EQ(far.sent(), uint64_t(held)) << "nothing lost";
  std::string got;
  uart_SetTimeOut(p, 0);
  while (uart_QueryRxQueue(p) >= 3072) {
    EXPECT_FALSE(far.uart_rts());
    got += char(uart_Read(p));
  }
  EXPECT_EQ(uart_QueryRxQueue(p), 3071);
  EXPECT_TRUE(far.uart_rts()) << "raised by the read that left 3071";
  got += receive(p, data.size() - got.size());
  EXPECT_EQ(got, data);
}

TEST_F(DataTest, CtsLowHoldsTheTransmitterAndItsReturnResumes) {
  serial_port* p = open(0);
  LinePeer& far = peer(0);
  far.set_cts(false);
  uart_SetFlowControl(p, 1);
  std::string data = pattern(200);
  EXPECT_EQ(uart_Send(p, data.data(), 200), 200);
  run_ms(20);
  EXPECT_TRUE(far.received().empty());
  far.set_cts(true);  // the modem-status interrupt starts it
  run_ms(5);
  far.set_cts(false);
  run_ms(1);
  size_t at_stop = far.received().size();
  EXPECT_GT(at_stop, 0u);
  EXPECT_LT(at_stop, 200u);
  run_ms(20);
  // What was already in the UART's FIFO still goes out: at most a FIFO and
  // the shift register's worth.
  EXPECT_LE(far.received().size(), at_stop + 17);
  size_t held = far.received().size();
  run_ms(20);
  EXPECT_EQ(far.received().size(), held) << "and then nothing while CTS is low";
  far.set_cts(true);
  uart_FlushWFIFO(p);
  EXPECT_EQ(far.received_text(), data);
}

TEST_F(DataTest, SendTimesOutPerByteWithTheQueueFull) {
  serial_port* p = open(0);
  LinePeer& far = peer(0);
  far.set_cts(false);
  uart_SetFlowControl(p, 1);
  uart_SetTimeOut(p, 100);
  std::string data = pattern(300);
  uint32_t t0 = timer_nowtime();
  EXPECT_EQ(uart_Send(p, data.data(), 300), 256);
  uint32_t took = timer_nowtime() - t0;
  EXPECT_GE(took, 100u);
  EXPECT_LE(took, 102u);
  EXPECT_TRUE(uart_TxQueueFull(p));
  EXPECT_FALSE(uart_TxReady(p));
}

TEST_F(DataTest, XoffAtTheThresholdAndXonAfterDraining) {
  serial_port* p = open(0);
  LinePeer& far = peer(0, {.honour_xon_xoff = true});
  uart_SetFlowControl(p, 2);
  std::string data = pattern(3500, 7);
  for (char& c : data)
    if (c == 0x11 || c == 0x13) c = 0x20;  // no flow characters in the data itself
  far.send(data);
  run_ms(400);
  EXPECT_EQ(far.flow_chars_seen(), 1u) << "one XOFF";
  EXPECT_TRUE(far.held_off());
  int held = uart_QueryRxQueue(p);
  EXPECT_GE(held, 3072);
  EXPECT_LE(held, 3076);
  EXPECT_EQ(far.sent(), uint64_t(held));
  std::string got = receive(p, 3500);
  EXPECT_EQ(got, data);
  EXPECT_EQ(far.flow_chars_seen(), 2u) << "and one XON";
}

// The XOFF goes out on top of a refill while data flows the other way:
// the FIFO, still shifting its last byte, must not overflow.
TEST_F(DataTest, FlowCharacterAmidAFullRefillLosesNothing) {
  serial_port* p = open(0);
  LinePeer& far = peer(0, {.honour_xon_xoff = true});
  uart_SetFlowControl(p, 2);
  std::string in = pattern(3200, 3), out = pattern(4000, 4);
  for (std::string* s : {&in, &out})
    for (char& c : *s)
      if (c == 0x11 || c == 0x13) c = 0x20;
  far.send(in);
  EXPECT_EQ(uart_Send(p, out.data(), int(out.size())), int(out.size()));
  uart_FlushWFIFO(p);
  EXPECT_EQ(far.flow_chars_seen(), 1u) << "the XOFF went out meanwhile";
  EXPECT_EQ(far.received_text(), out);
  EXPECT_EQ(receive(p, in.size()), in);
}

// The queue drains below the threshold while an XOFF still waits behind a
// busy transmitter: sent late, it would stop the peer for good, since
// nothing is left to read that would schedule the XON.
TEST_F(DataTest, XoffNoLongerNeededIsNotSent) {
  serial_port* p = open(0, 4);
  LinePeer& far = peer(0, {.bps = 9600, .honour_xon_xoff = true});
  ASSERT_TRUE(uart_SetBaud(p, 9600));
  uart_SetFlowControl(p, 2);
  std::string in = pattern(3100, 5), out(4000, 'o');
  for (char& c : in)
    if (c == 0x11 || c == 0x13) c = 0x20;
  far.send(in);
  uart_SetTimeOut(p, 0);
  // Keep the transmitter busy until the receive queue reaches the threshold.
  size_t queued = 0;
  while (uart_QueryRxQueue(p) < 3072) {
    if (queued < out.size()) queued += size_t(uart_Send(p, out.data() + queued, int(out.size() - queued)));
    run_ms(1);
  }
  ASSERT_FALSE(uart_TxQueueEmpty(p)) << "the transmitter is busy";
  std::string got;
  while (uart_QueryRxQueue(p) > 0) got += char(uart_Read(p));
  got += receive(p, in.size() - got.size(), 2000);
  EXPECT_EQ(got, in);
  EXPECT_EQ(far.flow_chars_seen(), 0u);
}

TEST_F(DataTest, ReceivedXonXoffSwitchTheTransmitterAndAreNotKept) {
  serial_port* p = open(0);
  LinePeer& far = peer(0);  // sends the flow characters as plain data
  uart_SetFlowControl(p, 2);
  far.send(std::vector<uint8_t>{0x13});
  run_ms(1);
  std::string data = pattern(200);
  EXPECT_EQ(uart_Send(p, data.data(), 200), 200);
  run_ms(30);
  EXPECT_TRUE(far.received().empty());
  far.send(std::vector<uint8_t>{0x11});
  uart_FlushWFIFO(p);
  EXPECT_EQ(far.received_text(), data);
  EXPECT_EQ(uart_QueryRxQueue(p), 0) << "neither was queued";
}

TEST_F(DataTest, EachTransmitInterruptWritesAtMostWfifoSize) {
  serial_port* p = open(0);
  ASSERT_TRUE(uart_SetWFIFOSize(p, 8));
  std::string data = pattern(20);
  m().trace_ports(true);
  EXPECT_EQ(uart_Send(p, data.data(), 20), 20);
  uart_FlushWFIFO(p);
  m().trace_ports(false);
  // THR writes between two IIR reads are one interrupt's refill.
  std::vector<int> bursts;
  int run = 0;
  for (const sim::BusCycle& c : m().port_trace()) {
    if (c.kind == sim::BusCycle::kOut && c.port == 0x3F8) ++run;
    if (c.kind == sim::BusCycle::kIn && c.port == 0x3FA && run) {
      bursts.push_back(run);
      run = 0;
    }
  }
  EXPECT_EQ(bursts, (std::vector<int>{8, 8, 4}));
}

TEST_F(DataTest, CharacterTimeOutDrainsWhatStaysBelowTheTrigger) {
  serial_port* p = open(0);
  uart_SetRFIFOTrig(p, 0xC0);  // 14 bytes
  LinePeer& far = peer(0);
  far.send(std::string("abc"));
  m().run_for(3 * kChar115200 + 2 * kChar115200);
  EXPECT_EQ(uart_QueryRxQueue(p), 0) << "in the FIFO, below its trigger";
  m().run_for(3 * kChar115200);
  EXPECT_EQ(uart_QueryRxQueue(p), 3);
  EXPECT_EQ(receive(p, 3), "abc");
}

uint8_t g_lsr_seen = 0, g_msr_seen = 0;
int g_lsr_calls = 0, g_msr_calls = 0;
void on_lsr(serial_port* p) {
  g_lsr_seen = p->LSR;
  ++g_lsr_calls;
}
void on_msr(serial_port* p) {
  g_msr_seen = p->MSR;
  ++g_msr_calls;
}

TEST_F(DataTest, StatusHooksSeeLineErrorsAndModemChanges) {
  serial_port* p = open(0);
  LinePeer& far = peer(0);
  run_ms(1);  // the peer's cable came up: its modem-status change is served
  uart_SetLSRHandler(p, on_lsr);
  uart_SetMSRHandler(p, on_msr);
  uart_SetFormat(p, 0x1B);  // 8E1; the peer sends 8O1
  far.send_char(sim::LineChar{0x01, 115200, 0x0B, false});
  run_ms(1);
  EXPECT_EQ(g_lsr_calls, 1);
  EXPECT_TRUE(g_lsr_seen & 0x04) << "parity error";
  far.set_dcd(false);
  run_ms(1);
  EXPECT_EQ(g_msr_calls, 1);
  EXPECT_EQ(g_msr_seen & 0x88, 0x08) << "DCD delta, DCD now off";
  uart_SetLSRHandler(p, nullptr);
  far.send_char(sim::LineChar{0x01, 115200, 0x0B, false});
  run_ms(1);
  EXPECT_EQ(g_lsr_calls, 1) << "removed";
}

// Reading LSR while draining the FIFO clears the error of the next
// character: the hook hears of it there, as no line-status interrupt will.
TEST_F(DataTest, ErrorFoundWhileDrainingReachesTheHook) {
  serial_port* p = open(0);
  uart_SetRFIFOTrig(p, 0x40);  // 4 bytes
  LinePeer& far = peer(0);
  run_ms(1);
  g_lsr_calls = 0;
  uart_SetLSRHandler(p, on_lsr);
  far.send(std::string("ab"));
  far.send_char(sim::LineChar{'c', 115200, 0x1B, false});  // parity where we expect none: framing error
  far.send(std::string("d"));
  run_ms(2);
  EXPECT_EQ(g_lsr_calls, 1);
  EXPECT_TRUE(g_lsr_seen & 0x08) << "framing error";
  EXPECT_EQ(uart_QueryRxQueue(p), 4);
}

// Every cause pending at once is served in one call, and a call with
// nothing pending says so: a shared line relies on both.
TEST_F(DataTest, HandlerServesEveryPendingCauseInOneCall) {
  serial_port* p = open(0);
  LinePeer& far = peer(0);
  run_ms(1);
  io_DisableINT();  // the causes pile up; the handler is called below
  far.send_char(sim::LineChar{'e', 115200, 0x1B, false});  // a framing error (line status)
  far.send(std::string("ok"));                            // received data
  m().run_for(4 * kChar115200);
  far.set_dcd(false);                                     // modem status
  EXPECT_EQ(uart_Send(p, "tx", 2), 2);                    // transmitter empty
  EXPECT_EQ(UART_ISR(p->irq, p), 1);
  EXPECT_EQ(io_In8(nullptr, p->iir_port) & 0x01, 0x01) << "nothing left pending";
  EXPECT_EQ(UART_ISR(p->irq, p), 0);
  io_RestoreINT();
  EXPECT_EQ(uart_QueryRxQueue(p), 3);
  EXPECT_TRUE(uart_TxQueueEmpty(p));
  run_ms(1);
  EXPECT_EQ(far.received_text(), "tx");
}

TEST_F(DataTest, EmptyCallsReturnAtOnce) {
  serial_port* p = open(0);
  m().trace_ports(true);
  EXPECT_EQ(uart_Send(p, "x", 0), 0);
  m().trace_ports(false);
  EXPECT_TRUE(m().port_trace().empty());
  uart_SetTimeOut(p, 0);
  uint32_t t0 = timer_nowtime();
  EXPECT_EQ(uart_Read(p), 0xFFFFu);
  EXPECT_EQ(timer_nowtime() - t0, 0u);
  uint8_t buf[4];
  EXPECT_EQ(uart_Receive(p, buf, 4), 0);
  EXPECT_TRUE(uart_RxQueueEmpty(p));
  EXPECT_TRUE(uart_TxQueueEmpty(p));
}

// A 32-byte FIFO asked for on a chip whose UARTs hold 16: the driver keeps
// to 16, and every byte reaches the peer.
class FifoOnModel : public BoardTest, public ::testing::WithParamInterface<int> {
 protected:
  FifoOnModel() : BoardTest(GetParam()) {}
};

TEST_P(FifoOnModel, NeverFillsMoreThanTheChipHolds) {
  const unsigned chip = GetParam() == 51 ? 32 : 16;
  for (int depth : {32, 128}) {
    serial_port* p = CreateUART(0);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(uart_Init(p, 1));
    LinePeer far(m(), uart(0), {});
    uart_SetHWFIFO(p, depth);
    EXPECT_EQ(unsigned(p->hw_fifo), chip) << depth;
    EXPECT_EQ(unsigned(p->wfifo_size), chip) << depth;
    EXPECT_EQ(uart(0).fifo_depth(), chip) << depth;
    std::string data = pattern(200, unsigned(depth));
    EXPECT_EQ(uart_Send(p, data.data(), 200), 200);
    uart_FlushWFIFO(p);
    run_ms(5);
    EXPECT_EQ(far.received_text(), data) << depth;
    uart_Close(p);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, FifoOnModel, ::testing::Values(21, 22, 23, 41, 42, 51));

}  // namespace
