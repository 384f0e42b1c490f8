#include "serial_line.h"

namespace sim {

namespace {

// One frame of `lcr` at `bps`: start, data, parity and stop bits.
Nanos frame_of(uint32_t bps, uint8_t lcr) {
  if (bps == 0) return 0;
  unsigned data = 5u + (lcr & uart_bit::kLcrWordLen);
  uint64_t halves = 2 * (1 + data + ((lcr & uart_bit::kLcrParity) ? 1 : 0));
  halves += (lcr & uart_bit::kLcrStop2) ? (data == 5 ? 3 : 4) : 2;
  return halves * kSecond / (2 * uint64_t(bps));
}

// Whether a character sent with (bps, lcr) reads back intact at ours: the
// rates within 2 % and the same data bits and parity.
bool same_line(const LineChar& c, uint32_t bps, uint8_t lcr) {
  uint64_t a = c.bps, b = bps;
  bool rate_ok = a * 100 >= b * 98 && a * 100 <= b * 102;
  return rate_ok && (c.lcr & 0x3B) == (lcr & 0x3B) && !c.brk;
}

}  // namespace

LinePeer::LinePeer(Machine& m, Uart16550& uart, Options options) : m_(m), uart_(uart), opt_(options) {
  uart_.on_transmit = [this](const LineChar& c) { on_char(c); };
  uart_.on_modem_outputs = [this](const ModemOutputs& o) {
    rts_ = o.rts;
    dtr_ = o.dtr;
    kick();
  };
  ModemOutputs o = uart_.modem_outputs();
  rts_ = o.rts;
  dtr_ = o.dtr;
  uart_.set_cts(true);
  uart_.set_dsr(true);
  uart_.set_dcd(true);
}

LinePeer::~LinePeer() {
  if (tx_event_) m_.cancel(tx_event_);
  for (EventId id : later_) m_.cancel(id);
  uart_.on_transmit = nullptr;
  uart_.on_modem_outputs = nullptr;
}

Nanos LinePeer::frame_time() const { return frame_of(opt_.bps, opt_.lcr); }

bool LinePeer::held_off() const { return (opt_.honour_rts && !rts_) || (opt_.honour_xon_xoff && xoff_); }

void LinePeer::send(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) queue_.push_back(LineChar{b, opt_.bps, opt_.lcr, false});
  kick();
}

void LinePeer::send_after(Nanos delay, const std::vector<uint8_t>& bytes) {
  later_.push_back(m_.schedule_in(delay, [this, bytes] { send(bytes); }));
}

void LinePeer::send_char(const LineChar& c) {
  queue_.push_back(c);
  kick();
}

void LinePeer::on_char(const LineChar& c) {
  last_rx_ = m_.now();
  if (!same_line(c, opt_.bps, opt_.lcr)) {
    ++line_errors_;
    return;
  }
  uint8_t data = uint8_t(c.data & ((1u << (5 + (opt_.lcr & uart_bit::kLcrWordLen))) - 1));
  if (opt_.honour_xon_xoff && (data == kXon || data == kXoff)) {
    ++flow_chars_;
    xoff_ = data == kXoff;
    kick();
    return;
  }
  received_.push_back(data);
}

void LinePeer::kick() {
  // A character already on the line is finished; the next one waits for
  // the flow to allow it.
  if (sending_ || queue_.empty() || held_off()) return;
  sending_ = true;
  LineChar c = queue_.front();
  queue_.pop_front();
  tx_event_ = m_.schedule_in(frame_of(c.bps, c.lcr), [this, c] {
    tx_event_ = 0;
    sending_ = false;
    ++sent_;
    uart_.receive(c);
    kick();
  });
}

}  // namespace sim
