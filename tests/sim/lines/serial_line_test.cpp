// Line backends: the null-modem cable between two UARTs, the scripted
// peer's flow control, and the pty a terminal program opens.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sim/machine/machine.h"
#include "sim/lines/serial_line.h"
#include "sim/devices/uart16550.h"

namespace {

using namespace sim;
using namespace sim::uart_bit;

// A UART as a driver sees it, reached through the machine's port reads and writes at a base
// address.
struct Port {
  Machine& m;
  uint16_t base;
  void out(unsigned reg, uint8_t v) { m.port_write(uint16_t(base + reg), 1, v); }
  uint8_t in(unsigned reg) { return uint8_t(m.port_read(uint16_t(base + reg), 1)); }
  // The order matters. With DLAB set, the first two registers take the divisor's low and high
  // byte; writing 0x03 to LCR then clears DLAB and selects 8 data bits, no parity and one stop
  // bit. Only after that do those registers carry data and interrupt enables again. The last write
  // enables and clears the FIFOs.
  void setup(uint16_t div) {
    out(uart_reg::kLcr, kLcrDlab);
    out(uart_reg::kRbrThr, uint8_t(div));
    out(uart_reg::kIer, uint8_t(div >> 8));
    out(uart_reg::kLcr, 0x03);
    out(uart_reg::kIirFcr, 0x07);
  }
  std::string drain() {
    std::string s;
    while (in(uart_reg::kLsr) & kLsrDr) s += char(in(uart_reg::kRbrThr));
    return s;
  }
};

TEST(NullModem, CrossesDataAndHandshakeBothWays) {
  Machine m;
  Uart16550 a(m, "COM1", 0x3F8, 4), b(m, "COM2", 0x2F8, 3);
  NullModem cable(a, b);
  Port pa{m, 0x3F8}, pb{m, 0x2F8};
  pa.setup(1);
  pb.setup(1);
  // The cable crosses RTS to the far end's CTS, and DTR to both DSR and DCD. Each side raises one
  // output, so each mask shows that nothing else came across.
  pa.out(uart_reg::kMcr, kMcrRts);
  EXPECT_EQ(pb.in(uart_reg::kMsr) & (kMsrCts | kMsrDsr | kMsrDcd), kMsrCts);
  pb.out(uart_reg::kMcr, kMcrDtr);
  EXPECT_EQ(pa.in(uart_reg::kMsr) & (kMsrCts | kMsrDsr | kMsrDcd), kMsrDsr | kMsrDcd);
  for (char c : std::string("ping")) pa.out(uart_reg::kRbrThr, uint8_t(c));
  for (char c : std::string("pong!")) pb.out(uart_reg::kRbrThr, uint8_t(c));
  // Both directions run at once, and the longer text has five characters, so six character times
  // leave one to spare.
  m.run_for(6 * a.char_time());
  EXPECT_EQ(pb.drain(), "ping");
  EXPECT_EQ(pa.drain(), "pong!");
}

TEST(NullModem, DifferentRatesGarbleTheData) {
  Machine m;
  Uart16550 a(m, "COM1", 0x3F8, 4), b(m, "COM2", 0x2F8, 3);
  NullModem cable(a, b);
  Port pa{m, 0x3F8}, pb{m, 0x2F8};
  pa.setup(1);
  pb.setup(12);
  pa.out(uart_reg::kRbrThr, 'U');
  // Timed by the receiver, whose divisor of 12 makes its character twelve times as long as the
  // sender's.
  m.run_for(2 * b.char_time());
  EXPECT_NE(pb.drain(), "U");
}

TEST(NullModem, BreakReachesTheFarEndAsOneZeroCharacterWithBi) {
  Machine m;
  Uart16550 a(m, "COM1", 0x3F8, 4), b(m, "COM2", 0x2F8, 3);
  NullModem cable(a, b);
  Port pa{m, 0x3F8}, pb{m, 0x2F8};
  pa.setup(1);
  pb.setup(1);
  pa.out(uart_reg::kLcr, 0x03 | kLcrBreak);
  m.run_for(a.char_time() / 2);
  EXPECT_EQ(pb.in(uart_reg::kLsr) & kLsrDr, 0) << "not yet a whole frame of spacing";
  m.run_for(5 * a.char_time());
  pa.out(uart_reg::kLcr, 0x03);
  // Read once and kept, because reading LSR clears the break bit on a 16550, and drain() reads LSR
  // too.
  uint8_t lsr = pb.in(uart_reg::kLsr);
  EXPECT_EQ(lsr & (kLsrDr | kLsrBi), kLsrDr | kLsrBi);
  EXPECT_EQ(pb.drain(), std::string(1, '\0')) << "one character however long the break";
}

class PeerTest : public ::testing::Test {
 protected:
  // The members are built in the order they are declared: the machine first, as both the UART and
  // the port refer to it.
  PeerTest() : uart_(m_, "COM1", 0x3F8, 4), port_{m_, 0x3F8} { port_.setup(1); }
  Machine m_;
  Uart16550 uart_;
  Port port_;
};

TEST_F(PeerTest, HonouredRtsPausesSendingBetweenCharacters) {
  LinePeer p(m_, uart_, {.honour_rts = true});
  p.send("abcdef");
  m_.run_for(10 * p.frame_time());
  EXPECT_EQ(p.sent(), 0u) << "RTS is off at power-on";
  port_.out(uart_reg::kMcr, kMcrRts);
  // Two frames and a little more, so the third character has started when RTS drops. It is still
  // finished, which makes three sent.
  m_.run_for(2 * p.frame_time() + 100);
  port_.out(uart_reg::kMcr, 0);
  m_.run_for(10 * p.frame_time());
  EXPECT_EQ(p.sent(), 3u) << "the character on the line when RTS dropped was finished";
  port_.out(uart_reg::kMcr, kMcrRts);
  m_.run_for(10 * p.frame_time());
  EXPECT_EQ(port_.drain(), "abcdef");
}

TEST_F(PeerTest, IgnoredRtsSendsRegardless) {
  LinePeer p(m_, uart_, {});
  p.send("abc");
  m_.run_for(4 * p.frame_time());
  EXPECT_EQ(port_.drain(), "abc");
}

TEST_F(PeerTest, XonXoffFromTheUartStopsAndResumesThePeer) {
  LinePeer p(m_, uart_, {.honour_xon_xoff = true});
  p.send(std::string(8, 'x'));
  m_.run_for(p.frame_time() + 100);
  // The XOFF itself needs time on the line while the peer goes on sending, so the test asks only
  // that fewer than 8 were sent.
  port_.out(uart_reg::kRbrThr, LinePeer::kXoff);
  m_.run_for(20 * p.frame_time());
  uint64_t stopped_at = p.sent();
  EXPECT_LT(stopped_at, 8u);
  port_.out(uart_reg::kRbrThr, LinePeer::kXon);
  m_.run_for(20 * p.frame_time());
  EXPECT_EQ(p.sent(), 8u);
  EXPECT_EQ(p.flow_chars_seen(), 2u);
  EXPECT_TRUE(p.received().empty()) << "flow characters are consumed";
}

TEST_F(PeerTest, XonXoffIgnoredKeepsThemAsData) {
  LinePeer p(m_, uart_, {});
  port_.out(uart_reg::kRbrThr, LinePeer::kXoff);
  m_.run_for(2 * p.frame_time());
  EXPECT_EQ(p.received(), std::vector<uint8_t>{LinePeer::kXoff});
}

TEST_F(PeerTest, ScriptedSendAfterADelay) {
  LinePeer p(m_, uart_, {});
  p.send_after(5 * kMilli, {'z'});
  // The character starts at 5 ms and is complete one frame later, so nothing can be read yet.
  m_.run_for(5 * kMilli);
  EXPECT_EQ(port_.drain(), "");
  m_.run_for(p.frame_time());
  EXPECT_EQ(port_.drain(), "z");
}

TEST(PtyLine, ATerminalSeesWhatTheUartSendsAndTypesIntoIt) {
  Machine m;
  Uart16550 u(m, "COM2", 0x2F8, 3);
  Port port{m, 0x2F8};
  port.setup(1);
  PtyLine line(m, u);
  ASSERT_FALSE(line.device().empty());
  // O_NONBLOCK makes a read without data return at once, so the loop below can count its tries.
  int fd = ::open(line.device().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(port.in(uart_reg::kMsr) & (kMsrCts | kMsrDsr | kMsrDcd), kMsrCts | kMsrDsr | kMsrDcd);

  for (char c : std::string("hi\n")) port.out(uart_reg::kRbrThr, uint8_t(c));
  m.run_for(4 * u.char_time());
  std::string got;
  char buf[16];
  // The terminal's side runs in real time, so this waits for up to 50 polls of 20 ms. The
  // machine's clock stands still meanwhile.
  for (int tries = 0; tries < 50 && got.size() < 3; ++tries) {
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, 20);
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, "hi\n") << "raw: no CR added";

  ASSERT_EQ(::write(fd, "ok\r", 3), 3);
  std::string in;
  // Two clocks have to move: run_for() lets the line poll the pty in virtual time, and usleep()
  // gives the system real time to deliver the bytes.
  for (int tries = 0; tries < 200 && in.size() < 3; ++tries) {
    m.run_for(PtyLine::kPollPeriod);
    in += port.drain();
    if (in.size() < 3) usleep(1000);
  }
  EXPECT_EQ(in, "ok\r");
  EXPECT_EQ(line.bytes_in(), 3u);
  ::close(fd);
}

}  // namespace
