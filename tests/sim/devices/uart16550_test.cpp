// The 16550 model driven through the port bus as a driver would, with a
// scripted peer on its line and virtual time stepped by the test.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/lines/serial_line.h"
#include "sim/devices/uart16550.h"

namespace {

using namespace sim;
using namespace sim::uart_bit;

constexpr uint16_t kBase = 0x3F8;
constexpr int kIrq = 4;

// Machine, UART and line peer share one virtual clock that moves only in run(), so register
// accesses between two runs happen at the same instant.
class Uart16550Test : public ::testing::Test {
 protected:
  Uart16550Test() : uart_(m_, "COM1", kBase, kIrq) {}

  void out(unsigned reg, uint8_t v) { m_.port_write(uint16_t(kBase + reg), 1, v); }
  uint8_t in(unsigned reg) { return uint8_t(m_.port_read(uint16_t(kBase + reg), 1)); }
  // With DLAB set, offsets 0 and 1 reach the divisor latch instead of the data and interrupt
  // enable registers. The last write must therefore carry an lcr with bit 7 clear, or later data
  // and IER writes would change the divisor. 0x1234 goes out as 0x34, then 0x12.
  void set_divisor(uint16_t div, uint8_t lcr = 0x03) {
    out(uart_reg::kLcr, kLcrDlab);
    out(uart_reg::kRbrThr, uint8_t(div));
    out(uart_reg::kIer, uint8_t(div >> 8));
    out(uart_reg::kLcr, lcr);
  }
  // 115200 8N1, FIFOs on with trigger `trigger_bits`.
  void setup_fifo(uint8_t trigger_bits = 0x00) {
    set_divisor(1);
    // The reset bits also drop characters left over from an earlier round, which the table-driven
    // tests rely on.
    out(uart_reg::kIirFcr, uint8_t(kFcrEnable | kFcrRxReset | kFcrTxReset | trigger_bits));
  }
  LinePeer& peer(LinePeer::Options o = {}) {
    // Assigning alone would build the new peer before destroying the old one. A reference from an
    // earlier call dangles after this.
    peer_.reset();  // one backend on the line at a time
    peer_ = std::make_unique<LinePeer>(m_, uart_, o);
    return *peer_;
  }
  void run(Nanos t) { m_.run_for(t); }
  // Not a plain getter: when THRE is the cause reported, this read acknowledges it, so two calls
  // in a row can differ. The mask drops the FIFO-enabled bits 7..6.
  uint8_t iir_id() { return uint8_t(in(uart_reg::kIirFcr) & 0x0F); }

  // Declaration order matters: the UART and the peer are built on the machine and destroyed before
  // it.
  Machine m_;
  Uart16550 uart_;
  std::unique_ptr<LinePeer> peer_;
};

TEST_F(Uart16550Test, RegistersAfterResetAndDivisorLatch) {
  EXPECT_EQ(in(uart_reg::kIirFcr), kIirNoInt);
  EXPECT_EQ(in(uart_reg::kLsr), kLsrThre | kLsrTemt);
  EXPECT_EQ(in(uart_reg::kIer), 0);
  set_divisor(0x1234, 0x1B);
  EXPECT_EQ(uart_.divisor(), 0x1234);
  EXPECT_EQ(in(uart_reg::kLcr), 0x1B);
  out(uart_reg::kLcr, 0x80 | 0x1B);
  EXPECT_EQ(in(uart_reg::kRbrThr), 0x34);
  EXPECT_EQ(in(uart_reg::kIer), 0x12);
  out(uart_reg::kLcr, 0x1B);
  out(uart_reg::kIer, 0xFF);
  EXPECT_EQ(in(uart_reg::kIer), 0x0F) << "IER bits 7..4 read 0";
  out(uart_reg::kMcr, 0xFF);
  EXPECT_EQ(in(uart_reg::kMcr), 0x1F);
  out(uart_reg::kScr, 0xA5);
  EXPECT_EQ(in(uart_reg::kScr), 0xA5);
  out(uart_reg::kIirFcr, kFcrEnable);
  EXPECT_EQ(in(uart_reg::kIirFcr) & 0xF0, 0xC0) << "FIFOs enabled, bits 5..4 zero";
}

TEST_F(Uart16550Test, CharacterTimeCountsEveryBitAtMaxRateOverDivisor) {
  struct Case {
    uint32_t max;
    uint16_t div;
    uint8_t lcr;
    // Nanoseconds, rounded down: 10 bits at 115200 take 86805.6 and give 86805.
    Nanos expected;
  } cases[] = {
      {115200, 1, 0x03, 86805},     // 8N1: 10 bits
      {115200, 12, 0x03, 1041666},  // 9600
      {115200, 1, 0x1F, 104166},    // 8E2: 12 bits
      {115200, 1, 0x04, 65104},     // 5 data bits, 1.5 stop: 7.5 bits
      {6000000, 1, 0x03, 1666},
      {1500000, 2, 0x0B, 14666},    // 8O1 at 750000: 11 bits
  };
  for (const Case& c : cases) {
    uart_.set_max_rate(c.max);
    set_divisor(c.div, c.lcr);
    EXPECT_EQ(uart_.char_time(), c.expected) << c.max << "/" << c.div << " lcr " << int(c.lcr);
  }
}

TEST_F(Uart16550Test, TransmitTakesItsLineTimeAndRaisesThreWhenHoldingEmpties) {
  setup_fifo();
  LinePeer& p = peer();
  out(uart_reg::kIer, kIerThre);
  EXPECT_EQ(iir_id(), kIirThre) << "enabling THRE with an empty holding register raises it at once";
  EXPECT_EQ(iir_id(), kIirNoInt) << "reading IIR acknowledged it";
  // No time passes between the three writes, so neither the holding side nor the shifter can be
  // empty at the next read.
  for (uint8_t b : {'a', 'b', 'c'}) out(uart_reg::kRbrThr, b);
  EXPECT_EQ(in(uart_reg::kLsr) & (kLsrThre | kLsrTemt), 0);
  // Two characters are out and the third has moved to the shifter, which empties the FIFO: THRE is
  // set, TEMT is not. The extra 1000 ns keeps the check clear of the exact character boundary.
  run(2 * 86805 + 1000);
  EXPECT_EQ(p.received_text(), "ab");
  EXPECT_EQ(in(uart_reg::kLsr) & (kLsrThre | kLsrTemt), kLsrThre) << "last byte still shifting";
  EXPECT_EQ(iir_id(), kIirThre);
  run(86805);
  EXPECT_EQ(p.received_text(), "abc");
  EXPECT_EQ(in(uart_reg::kLsr) & (kLsrThre | kLsrTemt), kLsrThre | kLsrTemt);
}

TEST_F(Uart16550Test, ReceiveTriggerLevelsOfBothFifoDepths) {
  struct Case {
    unsigned depth;
    uint8_t bits;
    unsigned level;
  } cases[] = {{16, 0x00, 1}, {16, 0x40, 4}, {16, 0x80, 8}, {16, 0xC0, 14},
               {32, 0x00, 1}, {32, 0x40, 8}, {32, 0x80, 16}, {32, 0xC0, 28}};
  for (const Case& c : cases) {
    // The depth is set before the FIFO control write because the same trigger bits mean different
    // levels: 0xC0 is 14 of 16 but 28 of 32.
    uart_.set_fifo_depth(c.depth);
    setup_fifo(c.bits);
    out(uart_reg::kIer, kIerRda);
    LinePeer& p = peer();
    // Stops one short of the trigger, so that the single "y" below is what raises the interrupt.
    // At level 1 nothing is sent here and the quiet check is skipped.
    p.send(std::vector<uint8_t>(c.level - 1, 'x'));
    run((c.level - 1) * 86805 + 1000);
    if (c.level > 1) {
      EXPECT_EQ(iir_id(), kIirNoInt) << c.depth << "/" << c.level;
    }
    p.send(std::string("y"));
    run(86805);
    EXPECT_EQ(iir_id(), kIirRda) << c.depth << "/" << c.level;
    EXPECT_EQ(uart_.rx_count(), c.level);
  }
}

TEST_F(Uart16550Test, OverrunSetsOeAndLosesTheNewCharacter) {
  struct Case {
    bool fifo;
    unsigned depth;
    std::string kept;
  } cases[] = {{true, 16, "ABCDEFGHIJKLMNOP"}, {true, 32, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"}, {false, 16, "7"}};
  for (const Case& c : cases) {
    uart_.set_fifo_depth(c.depth);
    set_divisor(1);
    out(uart_reg::kIirFcr, c.fifo ? 0x07 : 0x00);
    LinePeer& p = peer();
    // 34 characters, two more than the deeper FIFO holds: depth 32 keeps everything up to "5",
    // depth 16 everything up to "P".
    std::string all = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567";
    p.send(all);
    run(all.size() * 86805 + 1000);
    // Kept in a variable because the read itself clears OE, as the next read shows.
    uint8_t lsr = in(uart_reg::kLsr);
    EXPECT_TRUE(lsr & kLsrOe);
    EXPECT_EQ(in(uart_reg::kLsr) & kLsrOe, 0) << "reading LSR cleared OE";
    std::string got;
    while (in(uart_reg::kLsr) & kLsrDr) got += char(in(uart_reg::kRbrThr));
    // Without FIFOs the holding register keeps the newest character.
    EXPECT_EQ(got, c.kept);
  }
}

TEST_F(Uart16550Test, InterruptPrioritiesAndWhatClearsEachCause) {
  setup_fifo();
  LinePeer& p = peer(LinePeer::Options{.bps = 115200, .lcr = 0x1B});  // the peer sends 8E1
  out(uart_reg::kLcr, 0x0B);  // we check odd parity: its parity bit is wrong
  // 0x01 has one bit set, so even parity sends a parity bit of 1 where odd parity expects 0. The
  // 100000 ns that follow cover the 11 bits, about 95486 ns.
  p.send(std::vector<uint8_t>{0x01});
  run(100000);
  // Enabled only now, so all four causes are pending together and come out in priority order. Each
  // is removed by its own access: LSR, RBR, IIR, then MSR. The first two IIR reads report other
  // causes and so leave THRE pending.
  out(uart_reg::kIer, 0x0F);
  p.set_cts(false);  // modem status delta
  EXPECT_EQ(iir_id(), kIirRls);
  EXPECT_TRUE(in(uart_reg::kLsr) & kLsrPe);
  EXPECT_EQ(iir_id(), kIirRda);
  in(uart_reg::kRbrThr);
  EXPECT_EQ(iir_id(), kIirThre);
  EXPECT_EQ(iir_id(), kIirMs) << "THRE acknowledged by the IIR read";
  EXPECT_TRUE(in(uart_reg::kMsr) & kMsrDcts);
  EXPECT_EQ(iir_id(), kIirNoInt);
}

TEST_F(Uart16550Test, CharacterTimeOutAfterFourCharactersOfSilence) {
  setup_fifo(0x80);  // trigger 8
  out(uart_reg::kIer, kIerRda);
  LinePeer& p = peer();
  p.send("abc");
  // Three character times to receive "abc" and three of silence; the next run brings the silence
  // to five, past the limit of four.
  run(3 * 86805 + 3 * 86805);
  EXPECT_EQ(iir_id(), kIirNoInt) << "below the trigger, not yet four character times";
  run(2 * 86805);
  EXPECT_EQ(in(uart_reg::kIirFcr) & 0x0F, kIirTimeout);
  EXPECT_EQ(in(uart_reg::kRbrThr), 'a');
  EXPECT_EQ(iir_id(), kIirNoInt) << "a read clears the time-out and restarts its timer";
  // "bc" is still in the FIFO, so the restarted timer runs out again without a new character.
  run(5 * 86805);
  EXPECT_EQ(iir_id(), kIirTimeout);
}

TEST_F(Uart16550Test, Out2GatesTheIrqLine) {
  setup_fifo();
  out(uart_reg::kIer, kIerThre);
  // The cause is pending inside the UART while the IRQ line stays low; setting OUT2 alone lets it
  // through, and the IIR read then acknowledges THRE and drops the line.
  EXPECT_TRUE(uart_.interrupt_pending());
  EXPECT_FALSE(m_.irq(kIrq).level());
  out(uart_reg::kMcr, kMcrOut2);
  EXPECT_TRUE(m_.irq(kIrq).level());
  in(uart_reg::kIirFcr);
  EXPECT_FALSE(m_.irq(kIrq).level());
}

TEST_F(Uart16550Test, LoopbackReturnsDataAndModemLinesInternally) {
  setup_fifo();
  LinePeer& p = peer();
  out(uart_reg::kMcr, kMcrLoop | kMcrRts | kMcrOut1);
  // RTS comes back as CTS and OUT1 as RI; the mask leaves out the delta bits in the low half.
  EXPECT_EQ(in(uart_reg::kMsr) & 0xF0, kMsrCts | kMsrRi);
  EXPECT_FALSE(uart_.modem_outputs().rts) << "outputs held inactive towards the line";
  out(uart_reg::kRbrThr, 0x5A);
  p.send(std::vector<uint8_t>{0x11});
  run(3 * 86805);
  EXPECT_EQ(in(uart_reg::kRbrThr), 0x5A);
  EXPECT_EQ(in(uart_reg::kLsr) & kLsrDr, 0) << "the line's character was not received";
  EXPECT_TRUE(p.received().empty()) << "nothing went out on the line";
}

TEST_F(Uart16550Test, ModemStatusDeltasAndRingIndicator) {
  out(uart_reg::kIer, kIerMs);
  uart_.set_ri(true);
  uart_.set_dcd(true);
  EXPECT_EQ(in(uart_reg::kMsr), kMsrRi | kMsrDcd | kMsrDdcd) << "RI rising sets no delta";
  EXPECT_EQ(in(uart_reg::kMsr), kMsrRi | kMsrDcd) << "deltas cleared by the read";
  // Only the falling edge of RI is recorded, as TERI, and that is enough to raise the modem status
  // interrupt.
  uart_.set_ri(false);
  EXPECT_EQ(iir_id(), kIirMs);
  EXPECT_EQ(in(uart_reg::kMsr), kMsrDcd | kMsrTeri);
  uart_.set_dsr(true);
  EXPECT_EQ(in(uart_reg::kMsr), kMsrDcd | kMsrDsr | kMsrDdsr);
}

TEST_F(Uart16550Test, LineMismatchesShowAsTheyWouldOnAWire) {
  setup_fifo();
  // At 113000 the stop bit is sampled 9.5 of our bit times in, 9.3 of the sender's, still inside
  // its stop bit. At half rate our stop sample falls in the sender's data bit 3, which is 0 in
  // 0x41, hence the framing error. 0x41 has two bits set, so its even parity bit is 0.
  struct Case {
    LineChar c;
    uint8_t errors;
    int data;  // -1: not checked
  } cases[] = {
      {{0x55, 115200, 0x03, false}, 0, 0x55},
      {{0x55, 113000, 0x03, false}, 0, 0x55},  // 2 % slow still samples right
      {{0x00, 115200, 0x03, true}, kLsrBi, 0x00},
      {{0x41, 57600, 0x03, false}, kLsrFe, -1},  // half our rate: garbled
      {{0x41, 115200, 0x1B, false}, kLsrFe, 0x41},  // 8E1 sent, 8N1 read: parity bit 0 read as stop
  };
  LinePeer& p = peer();
  for (const Case& c : cases) {
    p.send_char(c.c);
    // Long enough for the slowest entry too: ten bits at 57600 take 173611 ns, and this runs
    // 261415.
    run(3 * 86805 + 1000);
    uint8_t lsr = in(uart_reg::kLsr);
    ASSERT_TRUE(lsr & kLsrDr) << int(c.c.data);
    EXPECT_EQ(lsr & (kLsrPe | kLsrFe | kLsrBi), c.errors) << int(c.c.data) << " at " << c.c.bps;
    uint8_t data = in(uart_reg::kRbrThr);
    if (c.data >= 0) {
      EXPECT_EQ(data, c.data);
    }
    while (in(uart_reg::kLsr) & kLsrDr) in(uart_reg::kRbrThr);
  }
}

}  // namespace
