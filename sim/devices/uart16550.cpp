#include "uart16550.h"

#include <cmath>

namespace sim {

using namespace uart_bit;

namespace {

// Frame geometry of an LCR value.
unsigned data_bits(uint8_t lcr) { return 5u + (lcr & kLcrWordLen); }
bool has_parity(uint8_t lcr) { return (lcr & kLcrParity) != 0; }

// The parity bit a sender with this LCR puts after `data`.
bool parity_bit(uint8_t lcr, uint8_t data) {
  unsigned ones = 0;
  for (unsigned i = 0; i < data_bits(lcr); ++i) ones += (data >> i) & 1u;
  bool even = (lcr & kLcrEven) != 0;
  if (lcr & kLcrStick) return !even;  // stick: EPS 0 sends 1, EPS 1 sends 0
  return even ? (ones & 1u) != 0 : (ones & 1u) == 0;
}

// The sender's frame as line levels: start bit, data bits LSB first,
// parity, stop bits; the idle line (mark, 1) follows.
struct Frame {
  std::array<bool, 12> bit{};
  unsigned length = 0;
  bool brk = false;
  bool at(unsigned i) const { return brk ? false : (i < length ? bit[i] : true); }
};

Frame frame_of(const LineChar& c) {
  Frame f;
  f.brk = c.brk;
  f.bit[f.length++] = false;
  for (unsigned i = 0; i < data_bits(c.lcr); ++i) f.bit[f.length++] = ((c.data >> i) & 1u) != 0;
  if (has_parity(c.lcr)) f.bit[f.length++] = parity_bit(c.lcr, c.data);
  f.bit[f.length++] = true;
  if (c.lcr & kLcrStop2) f.bit[f.length++] = true;
  return f;
}

}  // namespace

Uart16550::Uart16550(Machine& m, std::string name, uint16_t base, int irq) : m_(m), name_(std::move(name)) {
  set_irq(irq);
  set_base(base);
}

Uart16550::~Uart16550() {
  if (tx_event_) m_.cancel(tx_event_);
  if (timeout_event_) m_.cancel(timeout_event_);
  if (break_event_) m_.cancel(break_event_);
  if (bus_handle_) m_.ports().unmap(bus_handle_);
  pin_.set(false);
}

// ------------------------------------------------------------ bus glue ----
bool Uart16550::set_base(uint16_t base) {
  if (bus_handle_) {
    m_.ports().unmap(bus_handle_);
    bus_handle_ = 0;
  }
  base_ = 0;
  if (base == 0) return true;
  for (unsigned i = 0; i < uart_reg::kCount; ++i)
    if (base + i > 0xFFFF || m_.ports().claimed(base + i)) return false;
  BusHandler h;
  // A wider access to this byte-wide device is split into byte cycles.
  h.read = [this](uint32_t off, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(off + i < uart_reg::kCount ? read(off + i) : 0xFF) << (8 * i);
    return v;
  };
  h.write = [this](uint32_t off, unsigned size, uint32_t value) {
    for (unsigned i = 0; i < size && off + i < uart_reg::kCount; ++i) write(off + i, uint8_t(value >> (8 * i)));
  };
  bus_handle_ = m_.ports().map(base, uart_reg::kCount, std::move(h), name_);
  base_ = base;
  return true;
}

void Uart16550::set_irq(int irq) {
  pin_.set(false);
  irq_level_ = false;
  irq_ = (irq >= 1 && irq <= 15) ? irq : 0;
  pin_ = irq_ ? IrqPin(&m_.irq(irq_)) : IrqPin();
  update_irq();
}

void Uart16550::set_max_rate(uint32_t bps) {
  max_rate_ = bps;
  // A clock that comes back lets a waiting transmitter go on.
  start_transmitter();
  update_irq();
}

void Uart16550::set_fifo_depth(unsigned depth) {
  unsigned d = depth >= 32 ? 32 : 16;
  if (d == depth_) return;
  depth_ = d;
  rx_.clear();
  tx_.clear();
  timeout_pending_ = false;
  update_irq();
}

// ------------------------------------------------------------- timing ----
uint32_t Uart16550::bit_rate() const {
  uint32_t div = divisor() ? divisor() : 0x10000;  // the 16-bit counter reloads 0 as 65536
  return max_rate_ / div;
}

Nanos Uart16550::char_time() const {
  if (max_rate_ == 0) return 0;
  uint64_t div = divisor() ? divisor() : 0x10000;
  unsigned d = data_bits(lcr_);
  uint64_t halves = 2 * (1 + d + (has_parity(lcr_) ? 1 : 0));
  halves += (lcr_ & kLcrStop2) ? (d == 5 ? 3 : 4) : 2;  // 1, 1.5 or 2 stop bits
  return halves * kSecond * div / (2 * uint64_t(max_rate_));
}

// ---------------------------------------------------------- registers ----
unsigned Uart16550::rx_trigger() const {
  static constexpr unsigned k16[4] = {1, 4, 8, 14};
  static constexpr unsigned k32[4] = {1, 8, 16, 28};
  unsigned sel = (fcr_ & kFcrTrigger) >> 6;
  return depth_ == 32 ? k32[sel] : k16[sel];
}

bool Uart16550::interrupt_pending() const { return (iir() & kIirNoInt) == 0; }

uint8_t Uart16550::iir() const {
  uint8_t id = kIirNoInt;
  bool data_ready = fifo_mode() ? rx_.count >= rx_trigger() : rx_.count > 0;
  if ((ier_ & kIerRls) && (lsr_errors_ & kLsrErrors))
    id = kIirRls;
  else if ((ier_ & kIerRda) && data_ready)
    id = kIirRda;
  else if ((ier_ & kIerRda) && timeout_pending_)
    id = kIirTimeout;
  else if ((ier_ & kIerThre) && thr_ipending_)
    id = kIirThre;
  else if ((ier_ & kIerMs) && msr_deltas_)
    id = kIirMs;
  return uint8_t(id | (fifo_mode() ? kIirFifos : 0));
}

uint8_t Uart16550::lsr() const {
  uint8_t v = lsr_errors_;
  if (rx_.count) v |= kLsrDr;
  if (tx_.count == 0) v |= kLsrThre;
  if (tx_.count == 0 && !tsr_busy_) v |= kLsrTemt;
  if (fifo_mode()) {
    for (unsigned i = 0; i < rx_.count; ++i)
      if (rx_.slot[(rx_.head + i) % rx_.slot.size()].errors) v |= kLsrFifoErr;
  }
  return v;
}

uint8_t Uart16550::msr_levels() const {
  bool cts = cts_in_, dsr = dsr_in_, ri = ri_in_, dcd = dcd_in_;
  if (loopback()) {
    cts = mcr_ & kMcrRts;
    dsr = mcr_ & kMcrDtr;
    ri = mcr_ & kMcrOut1;
    dcd = mcr_ & kMcrOut2;
  }
  return uint8_t((cts ? kMsrCts : 0) | (dsr ? kMsrDsr : 0) | (ri ? kMsrRi : 0) | (dcd ? kMsrDcd : 0));
}

uint8_t Uart16550::read(unsigned offset) {
  bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case uart_reg::kRbrThr:
      return dlab ? dll_ : read_rbr();
    case uart_reg::kIer:
      return dlab ? dlm_ : ier_;
    case uart_reg::kIirFcr: {
      uint8_t v = iir();
      // Reading IIR is what acknowledges a transmitter-empty interrupt.
      if ((v & 0x0F) == kIirThre) {
        thr_ipending_ = false;
        update_irq();
      }
      return v;
    }
    case uart_reg::kLcr:
      return lcr_;
    case uart_reg::kMcr:
      return mcr_;
    case uart_reg::kLsr: {
      uint8_t v = lsr();
      lsr_errors_ = 0;
      update_irq();
      return v;
    }
    case uart_reg::kMsr: {
      uint8_t v = uint8_t(msr_levels() | msr_deltas_);
      msr_deltas_ = 0;
      update_irq();
      return v;
    }
    case uart_reg::kScr:
      return scr_;
  }
  return 0xFF;
}

void Uart16550::write(unsigned offset, uint8_t value) {
  bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case uart_reg::kRbrThr:
      if (dlab)
        dll_ = value;
      else
        write_thr(value);
      break;
    case uart_reg::kIer:
      if (dlab) {
        dlm_ = value;
      } else {
        uint8_t before = ier_;
        ier_ = value & 0x0F;
        // Enabling the transmitter interrupt with the holding register
        // empty raises it at once.
        if ((ier_ & kIerThre) && !(before & kIerThre) && tx_.count == 0) thr_ipending_ = true;
        if (!(ier_ & kIerThre)) thr_ipending_ = false;
        update_irq();
      }
      break;
    case uart_reg::kIirFcr:
      write_fcr(value);
      break;
    case uart_reg::kLcr:
      write_lcr(value);
      break;
    case uart_reg::kMcr:
      write_mcr(value);
      break;
    case uart_reg::kLsr:
    case uart_reg::kMsr:
      break;  // read-only (factory test on some parts)
    case uart_reg::kScr:
      scr_ = value;
      break;
  }
}

void Uart16550::write_fcr(uint8_t value) {
  bool was_on = fifo_mode();
  bool on = (value & kFcrEnable) != 0;
  bool had_tx = tx_.count != 0;
  if (on != was_on) {
    // Switching the FIFOs on or off empties both.
    rx_.clear();
    tx_.clear();
    timeout_pending_ = false;
  }
  // The other bits are only programmed while the FIFOs are enabled.
  fcr_ = on ? uint8_t(value & (kFcrEnable | kFcrTrigger)) : 0;
  if (on && (value & kFcrRxReset)) {
    rx_.clear();
    timeout_pending_ = false;
  }
  if (on && (value & kFcrTxReset)) tx_.clear();
  if ((had_tx || on != was_on) && tx_.count == 0 && (ier_ & kIerThre)) thr_ipending_ = true;
  restart_timeout();
  update_irq();
}

void Uart16550::write_lcr(uint8_t value) {
  bool break_before = (lcr_ & kLcrBreak) != 0;
  lcr_ = value;
  bool brk = (lcr_ & kLcrBreak) != 0;
  if (brk && !break_before) {
    // The line must stay spacing for a whole frame before the far end
    // sees a break.
    break_event_ = m_.schedule_in(char_time(), [this] {
      break_event_ = 0;
      break_check();
    });
  } else if (!brk && break_event_) {
    m_.cancel(break_event_);
    break_event_ = 0;
  }
}

void Uart16550::break_check() {
  if (!(lcr_ & kLcrBreak)) return;
  LineChar c{0, bit_rate(), uint8_t(lcr_ & 0x3F), true};
  if (loopback())
    accept(c);
  else if (on_transmit)
    on_transmit(c);
}

void Uart16550::write_mcr(uint8_t value) {
  uint8_t before = msr_levels();
  mcr_ = value & 0x1F;
  modem_inputs_changed(before);
  notify_outputs();
  update_irq();
}

ModemOutputs Uart16550::modem_outputs() const {
  // In loopback the outputs are held inactive towards the line.
  if (loopback()) return ModemOutputs{};
  return ModemOutputs{(mcr_ & kMcrDtr) != 0, (mcr_ & kMcrRts) != 0, (mcr_ & kMcrOut1) != 0, (mcr_ & kMcrOut2) != 0};
}

void Uart16550::notify_outputs() {
  ModemOutputs now = modem_outputs();
  bool changed = now.dtr != last_outputs_.dtr || now.rts != last_outputs_.rts || now.out1 != last_outputs_.out1 ||
                 now.out2 != last_outputs_.out2;
  last_outputs_ = now;
  if (changed && on_modem_outputs) on_modem_outputs(now);
}

// ------------------------------------------------------------ receive ----
uint8_t Uart16550::read_rbr() {
  if (rx_.count == 0) return last_rbr_;
  last_rbr_ = rx_.pop().data;
  reveal_head();
  timeout_pending_ = false;
  restart_timeout();
  update_irq();
  return last_rbr_;
}

void Uart16550::reveal_head() {
  // PE, FE and BI belong to the character at the top of the FIFO.
  if (rx_.count) lsr_errors_ |= rx_.front().errors;
}

void Uart16550::receive(const LineChar& c) {
  if (loopback()) return;  // the receive input is disconnected in loopback
  accept(c);
}

void Uart16550::accept(const LineChar& c) {
  if (max_rate_ == 0) return;  // no clock: the receiver does not sample
  // Sample the sender's bit stream in the middle of each of our bit cells.
  Frame f = frame_of(c);
  double ts = 1.0 / double(c.bps ? c.bps : 1);
  double tr = 1.0 / double(bit_rate() ? bit_rate() : 1);
  auto sample = [&](unsigned k) { return f.at(unsigned(std::floor((k + 0.5) * tr / ts))); };
  if (sample(0)) return;  // no start bit seen: the line looked idle
  unsigned d = data_bits(lcr_);
  uint8_t data = 0;
  bool any_one = false;
  unsigned k = 1;
  for (unsigned i = 0; i < d; ++i, ++k)
    if (sample(k)) {
      data |= uint8_t(1u << i);
      any_one = true;
    }
  uint8_t errors = 0;
  if (has_parity(lcr_)) {
    bool p = sample(k++);
    any_one |= p;
    if (p != parity_bit(lcr_, data)) errors |= kLsrPe;
  }
  bool stop = sample(k);
  if (!stop) errors |= kLsrFe;
  if (!stop && !any_one && c.brk) errors = kLsrBi;  // spacing for a whole frame: one zero character
  push_rx(data, errors);
}

void Uart16550::push_rx(uint8_t data, uint8_t errors) {
  if (rx_.count >= capacity()) {
    // Overrun: in FIFO mode the new character is lost; with one holding
    // register it overwrites the unread one. Either way one is gone.
    lsr_errors_ |= kLsrOe;
    ++overruns_;
    if (!fifo_mode()) {
      rx_.slot[rx_.head] = RxEntry{data, errors};
      lsr_errors_ |= errors;
    }
  } else {
    rx_.push(RxEntry{data, errors}, capacity());
    if (rx_.count == 1) reveal_head();
  }
  timeout_pending_ = false;
  restart_timeout();
  update_irq();
}

void Uart16550::restart_timeout() {
  if (timeout_event_) {
    m_.cancel(timeout_event_);
    timeout_event_ = 0;
  }
  if (!fifo_mode() || rx_.count == 0) return;
  // Four character times with neither a new character nor a read.
  timeout_event_ = m_.schedule_in(4 * char_time(), [this] {
    timeout_event_ = 0;
    if (fifo_mode() && rx_.count) {
      timeout_pending_ = true;
      update_irq();
    }
  });
}

// ----------------------------------------------------------- transmit ----
void Uart16550::write_thr(uint8_t value) {
  thr_ipending_ = false;
  if (tx_.count < capacity())
    tx_.push(value, capacity());
  else if (!fifo_mode())
    tx_.slot[tx_.head] = value;  // a full holding register is overwritten
  // else: written into a full FIFO, the byte is lost
  start_transmitter();
  update_irq();
}

void Uart16550::start_transmitter() {
  if (tsr_busy_ || tx_.count == 0 || max_rate_ == 0) return;
  tsr_ = tx_.pop();
  tsr_busy_ = true;
  tsr_char_ = LineChar{tsr_, bit_rate(), uint8_t(lcr_ & 0x3F), false};
  if (tx_.count == 0 && (ier_ & kIerThre)) thr_ipending_ = true;
  tx_event_ = m_.schedule_in(char_time(), [this] {
    tx_event_ = 0;
    transmit_done();
  });
}

void Uart16550::transmit_done() {
  tsr_busy_ = false;
  LineChar c = tsr_char_;
  // During a break the line is held spacing; the character is not seen.
  if (!(lcr_ & kLcrBreak)) {
    if (loopback())
      accept(c);
    else if (on_transmit)
      on_transmit(c);
  }
  start_transmitter();
  update_irq();
}

// -------------------------------------------------------- modem status ----
void Uart16550::set_cts(bool on) {
  uint8_t before = msr_levels();
  cts_in_ = on;
  modem_inputs_changed(before);
}

void Uart16550::set_dsr(bool on) {
  uint8_t before = msr_levels();
  dsr_in_ = on;
  modem_inputs_changed(before);
}

void Uart16550::set_ri(bool on) {
  uint8_t before = msr_levels();
  ri_in_ = on;
  modem_inputs_changed(before);
}

void Uart16550::set_dcd(bool on) {
  uint8_t before = msr_levels();
  dcd_in_ = on;
  modem_inputs_changed(before);
}

void Uart16550::modem_inputs_changed(uint8_t before) {
  uint8_t now = msr_levels();
  uint8_t changed = before ^ now;
  if (changed & kMsrCts) msr_deltas_ |= kMsrDcts;
  if (changed & kMsrDsr) msr_deltas_ |= kMsrDdsr;
  if ((before & kMsrRi) && !(now & kMsrRi)) msr_deltas_ |= kMsrTeri;  // ring ended
  if (changed & kMsrDcd) msr_deltas_ |= kMsrDdcd;
  update_irq();
}

// ---------------------------------------------------------------- IRQ ----
void Uart16550::update_irq() {
  // OUT2 gates the UART's interrupt output onto the board's IRQ line.
  bool level = interrupt_pending() && (mcr_ & kMcrOut2);
  irq_level_ = level;
  pin_.set(level);
}

}  // namespace sim
