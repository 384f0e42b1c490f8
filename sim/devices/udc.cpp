/*
 * Models a USB function as two sides that meet in the channel array. Port accesses from the CPU
 * are cut by decode() into whole registers for reg_read() and reg_write(), while setup(), in() and
 * out() carry the host's tokens through activity() and answers() to one channel. The CPU arms a
 * channel with READY; a completed transaction moves the packet by DMA, clears READY and raises a
 * status bit, so each packet needs a new arming. The interrupt line is recomputed only in
 * update_irq(), which has to follow a change of the control, enable or status register. Delays run
 * as events in virtual time.
 */
#include "udc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pci_host.h"

namespace sim {

using usb::Handshake;
using usb::InResult;
using usb::Pid;

UsbDeviceController::UsbDeviceController(Machine& m, int irq, Timing timing)
    : m_(m), irq_(&m.irq(irq)), timing_(timing) {
  power_on_state();
}

UsbDeviceController::~UsbDeviceController() {
  // The callbacks of pending events and of the port mapping capture `this`, so both have to go
  // before the object does.
  for (EventId e : {reset_event_, enable_event_, idle_event_})
    if (e) m_.cancel(e);
  if (map_) m_.ports().unmap(map_);
  irq_.set(false);
}

// ------------------------------------------------------------ bus glue ----
void UsbDeviceController::attach_pci(PciFunction& fn) {
  // Both observers run the same function, which reads the command register and BAR0 afresh, so the
  // order in which they are programmed does not matter.
  auto apply = [this, &fn] {
    uint16_t cmd = fn.command();
    map_io((cmd & PCI_COMMAND_IO) ? uint16_t(fn.bar_base(0)) : 0);
    bus_master_ = cmd & PCI_COMMAND_MASTER;
  };
  fn.observe(PCI_BAR0, 4, [apply](uint32_t) { apply(); });
  fn.observe(PCI_COMMAND, 2, [apply](uint32_t) { apply(); });
  apply();
}

// The base is rounded down to a multiple of 128, so 0xD0F4 maps at 0xD080. After a conflict
// io_base_ stays 0, which lets a later call with the same base try again.
void UsbDeviceController::map_io(uint16_t base) {
  base &= uint16_t(~(kRegionSize - 1));
  if (base == io_base_ && (base == 0 || map_)) return;
  if (map_) m_.ports().unmap(map_);
  map_ = 0;
  io_base_ = 0;
  if (!base) return;
  // The 32-bit counter matters for the topmost block: 0xFF80 + 128 is 0x10000, which 16 bits
  // cannot hold.
  for (uint32_t a = base; a < uint32_t(base) + kRegionSize; ++a)
    if (m_.ports().claimed(uint16_t(a))) {
      std::fprintf(stderr, "board: USB device controller at 0x%04X conflicts, not decoded\n", base);
      return;
    }
  map_ = m_.ports().map(base, kRegionSize,
                        BusHandler{[this](uint32_t o, unsigned s) { return read(o, s); },
                                   [this](uint32_t o, unsigned s, uint32_t v) { write(o, s, v); }},
                        "USB device controller");
  io_base_ = base;
}

void UsbDeviceController::set_pullup(bool on) {
  if (on == pullup_) return;
  pullup_ = on;
  if (on) activity();  // an attached function on an idle bus suspends after 3 ms
  if (attach_listener_) attach_listener_(on);
}

// ----------------------------------------------------------- registers ----
UsbDeviceController::Decoded UsbDeviceController::decode(uint32_t off) {
  struct Entry {
    uint8_t start;
    uint8_t width;
    Reg reg;
    int index;
  };
  static const Entry table[] = {
      {kAddr, 1, R_ADDR, 0},           {kCtrl, 1, R_CTRL, 0},
      {kFrame, 2, R_FRAME, 0},         {kIntEnable, 4, R_INT_ENABLE, 0},
      {kIntStatus, 4, R_INT_STATUS, 0}, {kEp0Ctl, 2, R_EP_CTL, 0},
      {out_ctl(1), 2, R_EP_CTL, 1},    {out_ctl(2), 2, R_EP_CTL, 2},
      {out_ctl(3), 2, R_EP_CTL, 3},    {in_ctl(1), 2, R_EP_CTL, 4},
      {in_ctl(2), 2, R_EP_CTL, 5},     {in_ctl(3), 2, R_EP_CTL, 6},
      {kSetupDlr, 4, R_DLR, 0},        {kSetupBuf, 4, R_BUF, 0},
      {out_dlr(0), 4, R_DLR, 1},       {in_dlr(0), 4, R_DLR, 2},
      {out_dlr(1), 4, R_DLR, 3},       {in_dlr(1), 4, R_DLR, 4},
      {out_dlr(2), 4, R_DLR, 5},       {in_dlr(2), 4, R_DLR, 6},
      {out_dlr(3), 4, R_DLR, 7},       {in_dlr(3), 4, R_DLR, 8},
      {out_buf(0), 4, R_BUF, 1},       {in_buf(0), 4, R_BUF, 2},
      {out_buf(1), 4, R_BUF, 3},       {in_buf(1), 4, R_BUF, 4},
      {out_buf(2), 4, R_BUF, 5},       {in_buf(2), 4, R_BUF, 6},
      {out_buf(3), 4, R_BUF, 7},       {in_buf(3), 4, R_BUF, 8},
  };
  auto lookup = [](uint32_t o) {
    for (const Entry& e : table)
      if (o >= e.start && o < uint32_t(e.start) + e.width) return Decoded{e.reg, e.index, e.start, e.width};
    // An offset without a register counts as one byte wide, so the loops in read() and write()
    // step over a gap byte by byte.
    return Decoded{R_NONE, 0, uint8_t(o), 1};
  };
  // Every register access is decoded: once per offset of the block, then
  // looked up.
  static const auto decoded = [&] {
    std::array<Decoded, kRegionSize> d{};
    for (uint32_t o = 0; o < kRegionSize; ++o) d[o] = lookup(o);
    return d;
  }();
  // An access near the end of the block can run past it. Those bytes take the slow path and match
  // nothing, as the last register ends at 0x67.
  return off < kRegionSize ? decoded[off] : lookup(off);
}

uint32_t UsbDeviceController::reg_read(const Decoded& d) const {
  switch (d.reg) {
    // Bit 7 comes from enabled_, not from addr_, so it reads 0 during the enable delay although
    // the CPU has already set it.
    case R_ADDR: return uint32_t(addr_ & 0x7F) | (enabled_ ? kAddrEnable : 0);
    case R_CTRL: return ctrl_ | (resetting_ ? kCtrlReset : 0);
    case R_FRAME: return frame_;
    case R_INT_ENABLE: return int_enable_;
    case R_INT_STATUS: return int_status_;
    case R_EP_CTL: return ep_ctl_[d.index];
    case R_DLR: return ch_[d.index].dlr;
    case R_BUF: return ch_[d.index].buf;
    case R_NONE: return 0;
  }
  return 0;
}

// `mask` covers the bytes actually written, and merge() keeps the others. A 16-bit write of 0x8000
// at 0x26 arrives as value 0x80000000 with mask 0xFFFF0000: it arms endpoint 0 OUT and leaves the
// length alone.
void UsbDeviceController::reg_write(const Decoded& d, uint32_t value, uint32_t mask) {
  auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
  if (d.reg == R_CTRL) {
    uint32_t v = merge(ctrl_);
    // ctrl_ never stores the reset bit, so only a freshly written 1 gets here. Writing it during a
    // reset starts the delay over.
    if (v & kCtrlReset) {
      start_reset();
    } else if (!resetting_) {
      ctrl_ = uint8_t(v & kCtrlIntEnable);
      update_irq();
    }
    return;
  }
  if (resetting_) return;  // the rest of the controller is held in reset
  switch (d.reg) {
    case R_ADDR: {
      // A new address applies at once; only the enable bit is delayed. Clearing that bit disables
      // the device immediately and drops a pending enable.
      addr_ = uint8_t(merge(addr_));
      if (!(addr_ & kAddrEnable)) {
        enabled_ = false;
        if (enable_event_) m_.cancel(enable_event_);
        enable_event_ = 0;
      } else if (!enabled_ && !enable_event_) {
        enable_event_ = m_.schedule_in(timing_.enable, [this] {
          enable_event_ = 0;
          if (addr_ & kAddrEnable) enabled_ = true;
        });
      }
      break;
    }
    case R_INT_ENABLE:
      int_enable_ = merge(int_enable_) & kIntImplemented;
      update_irq();
      break;
    case R_INT_STATUS:
      // Only written bytes can clear status bits, so a byte write leaves the flags in the other
      // three bytes pending.
      int_status_ &= ~(value & mask);
      update_irq();
      break;
    case R_EP_CTL: {
      ep_ctl_[d.index] = uint16_t(merge(ep_ctl_[d.index]));
      // A newly configured endpoint starts with DATA0. Index 0 is endpoint
      // 0 (both directions), 1..3 OUT n, 4..6 IN n.
      if (d.index == 0) {
        ch_[ch_out(0)].toggle = ch_[ch_in(0)].toggle = Pid::kData0;
      } else if (d.index <= 3) {
        ch_[ch_out(d.index)].toggle = Pid::kData0;
      } else {
        ch_[ch_in(d.index - 3)].toggle = Pid::kData0;
      }
      break;
    }
    case R_DLR: ch_[d.index].dlr = merge(ch_[d.index].dlr); break;
    case R_BUF: ch_[d.index].buf = merge(ch_[d.index].buf); break;
    case R_FRAME:
    case R_NONE:
    case R_CTRL: break;
  }
}

// Gathers the value register by register. A 4-byte read at 0x06 takes two bytes of the frame
// number, then the low half of the interrupt enable register as bits 31..16.
uint32_t UsbDeviceController::read(uint32_t offset, unsigned size) {
  uint32_t v = 0;
  unsigned i = 0;
  while (i < size) {
    Decoded d = decode(offset + i);
    uint32_t r = reg_read(d);
    for (unsigned k = offset + i - d.start; k < d.width && i < size; ++k, ++i) v |= ((r >> (8 * k)) & 0xFF) << (8 * i);
  }
  return v;
}

// Calls reg_write() once for each register touched, with all its bytes together, so side effects
// such as a toggle reset run once per register even in a wide access.
void UsbDeviceController::write(uint32_t offset, unsigned size, uint32_t value) {
  unsigned i = 0;
  while (i < size) {
    Decoded d = decode(offset + i);
    uint32_t v = 0, mask = 0;
    for (unsigned k = offset + i - d.start; k < d.width && i < size; ++k, ++i) {
      v |= ((value >> (8 * i)) & 0xFF) << (8 * k);
      mask |= 0xFFu << (8 * k);
    }
    if (d.reg != R_NONE) reg_write(d, v, mask);
  }
}

// Clears the register side only. Pull-up, port mapping, bus mastering and the suspend state
// survive, and the caller has to update the interrupt line.
void UsbDeviceController::power_on_state() {
  addr_ = 0;
  ctrl_ = 0;
  frame_ = 0;
  int_enable_ = 0;
  int_status_ = 0;
  ep_ctl_.fill(0);
  ch_.fill(Channel{});
  enabled_ = false;
  if (enable_event_) m_.cancel(enable_event_);
  enable_event_ = 0;
}

void UsbDeviceController::start_reset() {
  power_on_state();
  resetting_ = true;
  if (reset_event_) m_.cancel(reset_event_);
  reset_event_ = m_.schedule_in(timing_.reset, [this] {
    reset_event_ = 0;
    resetting_ = false;
  });
  // The control register is now 0, so this drops the line.
  update_irq();
}

bool UsbDeviceController::irq_level() const { return (ctrl_ & kCtrlIntEnable) && (int_status_ & int_enable_); }

void UsbDeviceController::update_irq() { irq_.set(irq_level()); }

// Status bits latch even when not enabled, so enabling one later can raise the line at once.
// Events during a controller reset are lost.
void UsbDeviceController::raise(uint32_t bits) {
  if (resetting_) return;
  int_status_ |= bits;
  update_irq();
}

// ------------------------------------------------------- bus activity ----
void UsbDeviceController::activity() {
  last_activity_ = m_.now();
  if (suspended_) {
    suspended_ = false;
    raise(kIntResume);
  }
  // One timer is kept rather than moved on every token. With traffic at 0 and 2 ms and a 3 ms
  // limit, it fires at 3 ms, finds the deadline is now 5 ms and check_idle() schedules itself
  // again for then.
  if (!idle_event_) idle_event_ = m_.schedule_at(last_activity_ + timing_.suspend_idle, [this] { check_idle(); });
}

void UsbDeviceController::check_idle() {
  idle_event_ = 0;
  // Here the timer lapses without a successor; the next activity() starts a new one, which it can
  // do because idle_event_ was zeroed first.
  if (in_bus_reset_ || !pullup_ || suspended_) return;
  Nanos due = last_activity_ + timing_.suspend_idle;
  if (m_.now() < due) {
    idle_event_ = m_.schedule_at(due, [this] { check_idle(); });
    return;
  }
  suspended_ = true;
  raise(kIntSuspend);
}

void UsbDeviceController::bus_reset(bool asserted) {
  if (!asserted) {
    in_bus_reset_ = false;
    activity();
    return;
  }
  in_bus_reset_ = true;
  // Suspend ends here without a resume interrupt; the bus reset interrupt below reports the change
  // instead.
  suspended_ = false;
  if (resetting_) return;
  addr_ &= kAddrEnable;
  for (size_t i = 0; i < ch_.size(); ++i) {
    ch_[i].toggle = Pid::kData0;
    if (i != size_t(ch_setup())) ch_[i].dlr = 0;
  }
  // The SETUP buffer keeps READY and its length, so the host's first request after the reset can
  // still be received.
  ch_[ch_setup()].dlr &= ~kDlrStall;
  raise(kIntBusReset);
}

void UsbDeviceController::sof(uint16_t frame) {
  // Comes before the reset check, so frames hold off suspend even while the controller is in
  // reset.
  activity();
  if (resetting_) return;
  frame_ = frame & 0x7FF;
  raise(kIntSof);
}

void UsbDeviceController::resume() { activity(); }

bool UsbDeviceController::answers(uint8_t address) const {
  return pullup_ && !resetting_ && !in_bus_reset_ && enabled_ && (addr_ & 0x7F) == address;
}

void UsbDeviceController::dma_read(uint32_t phys, uint8_t* out, size_t n) {
  if (n == 0) return;  // a zero-length packet moves nothing (and may have no buffer)
  // The sum is taken in 64 bits: 0xFFFFFFF8 plus 16 would wrap to 8 in 32 bits and pass as
  // conventional memory. Other ranges go byte by byte over the memory bus.
  if (uint64_t(phys) + n <= Machine::kConventionalSize) {
    std::memcpy(out, m_.conventional() + phys, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(m_.mem_read(uint32_t(phys + i), 1));
}

void UsbDeviceController::dma_write(uint32_t phys, const uint8_t* data, size_t n) {
  if (n == 0) return;
  if (uint64_t(phys) + n <= Machine::kConventionalSize) {
    std::memcpy(m_.conventional() + phys, data, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) m_.mem_write(uint32_t(phys + i), 1, data[i]);
}

// --------------------------------------------------------- transactions ----
Handshake UsbDeviceController::setup(uint8_t address, const uint8_t (&packet)[8]) {
  // Counts as bus activity even if the token is for another address, since suspend depends on the
  // bus and not on this device.
  activity();
  if (!answers(address) || !(ep_ctl_[0] & kEpEnable)) return Handshake::kTimeout;
  Channel& s = ch_[ch_setup()];
  if (!(s.dlr & kDlrReady) || !bus_master_) return Handshake::kNak;
  dma_write(s.buf, packet, 8);
  s.dlr = (s.dlr & ~(kDlrReady | kDlrLength)) | 8;
  // A SETUP ends whatever control transfer was in progress.
  for (int c : {ch_in(0), ch_out(0)}) {
    ch_[c].dlr = 0;
    ch_[c].toggle = Pid::kData1;
  }
  // Raised last, so that the packet, its length and the disarmed endpoint 0 are in place when the
  // line goes up.
  raise(kIntSetup);
  return Handshake::kAck;
}

InResult UsbDeviceController::in(uint8_t address, uint8_t endpoint) {
  activity();
  if (endpoint > 3 || !answers(address)) return {};
  uint16_t ctl = ep_ctl_in(endpoint);
  if (!(ctl & kEpEnable)) return {};
  Channel& c = ch_[ch_in(endpoint)];
  // Tested before READY, so a stalled endpoint answers STALL whether or not a buffer is armed or
  // bus mastering is on.
  if (c.dlr & kDlrStall) return InResult{Handshake::kStall, Pid::kData0, {}};
  if (!(c.dlr & kDlrReady) || !bus_master_) return InResult{Handshake::kNak, Pid::kData0, {}};
  InResult r{Handshake::kAck, Pid::kData1, {}};
  if (!(c.dlr & kDlrStatus)) {
    // At most one packet goes out per arming: length 100 with a maximum packet size of 64 sends 64
    // bytes, and the address and length are not advanced for the rest.
    size_t len = std::min<size_t>(c.dlr & kDlrLength, ctl & kEpMaxPacket);
    r.data.resize(len);
    dma_read(c.buf, r.data.data(), len);
    r.pid = c.toggle;
    c.toggle = usb::toggled(c.toggle);
  }
  c.dlr &= ~kDlrReady;
  raise(int_in(endpoint));
  return r;
}

Handshake UsbDeviceController::out(uint8_t address, uint8_t endpoint, Pid pid, std::span<const uint8_t> data) {
  activity();
  if (endpoint > 3 || !answers(address)) return Handshake::kTimeout;
  uint16_t ctl = ep_ctl_out(endpoint);
  if (!(ctl & kEpEnable)) return Handshake::kTimeout;
  Channel& c = ch_[ch_out(endpoint)];
  if (c.dlr & kDlrStall) return Handshake::kStall;
  if (!(c.dlr & kDlrReady) || !bus_master_) return Handshake::kNak;
  bool status = c.dlr & kDlrStatus;
  size_t accept = status ? 0 : std::min<size_t>(c.dlr & kDlrLength, ctl & kEpMaxPacket);
  // More than the buffer takes: not acknowledged, the buffer stays armed.
  if (data.size() > accept) return Handshake::kTimeout;
  if (!status) {
    // Returns with the buffer still armed, the toggle unchanged and no interrupt, so the next new
    // packet finds everything as it was.
    if (pid != c.toggle) return Handshake::kAck;  // a retransmission: already have it
    c.toggle = usb::toggled(c.toggle);
  }
  dma_write(c.buf, data.data(), data.size());
  // The received size replaces the armed one: armed with 64 and sent 18 bytes, the length reads
  // 18. A status handshake accepts only an empty packet and leaves the toggle alone.
  c.dlr = (c.dlr & ~(kDlrReady | kDlrLength)) | uint32_t(data.size());
  raise(int_out(endpoint));
  return Handshake::kAck;
}

}  // namespace sim
