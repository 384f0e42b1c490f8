/*
 * Turns tty-style calls into CDC class requests and into bulk and interrupt transfers for one
 * bound device. Bytes from write() wait in out_pending_ until pump_writes() moves them into
 * transfers. Received bytes land in rx_ through read_done() and leave through read(). probe() has
 * to bind a device before open() succeeds. Completion callbacks compare the binding_ they captured
 * with the present one, because probe() and disconnect() reset the in-flight counters those
 * callbacks would otherwise lower. Requests still running hold ctrl_pending_ above zero, which
 * keeps new output back.
 */
#include "sim/usb_host/cdc_acm.h"

#include <algorithm>
#include <cstdio>

namespace sim::usb {

// --------------------------------------------------------- line coding ----
std::vector<uint8_t> LineCoding::bytes() const {
  // The rate goes out low byte first: 9600 is 0x2580, so 9600 8N1 becomes 80 25 00 00 00 00 08.
  return {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24), stop_bits, parity,
          data_bits};
}

// Fewer than 7 bytes give the default coding, 9600 8N1; bytes after the seventh are ignored.
LineCoding LineCoding::from(std::span<const uint8_t> b) {
  LineCoding c{};
  if (b.size() < 7) return c;
  c.rate = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  c.stop_bits = b[4];
  c.parity = b[5];
  c.data_bits = b[6];
  return c;
}

std::string LineCoding::describe() const {
  static const char kParity[] = "NOEMS";
  static const char* const kStop[] = {"1", "1.5", "2"};
  char buf[48];
  // Codes outside the two tables print as '?' instead of indexing past them. Rate 9600, 7 data
  // bits, parity 2 and stop code 2 print "9600 7E2".
  std::snprintf(buf, sizeof buf, "%u %u%c%s", rate, data_bits, parity < 5 ? kParity[parity] : '?',
                stop_bits < 3 ? kStop[stop_bits] : "?");
  return buf;
}

// -------------------------------------------------------------- driver ----
CdcAcm::CdcAcm(UsbCore& core) : core_(core) { core_.set_driver(this); }

CdcAcm::~CdcAcm() {
  core_.set_driver(nullptr);
  ++binding_;
}

// Chooses both interfaces and the three endpoints before it writes a member, so a refused
// configuration leaves the driver's state as it was.
bool CdcAcm::probe(UsbCore& core, const Configuration& config) {
  const InterfaceDescriptor* comm = nullptr;
  for (const auto& i : config.interfaces)
    if (i.bAlternateSetting == 0 && i.bInterfaceClass == kClassComm && i.bInterfaceSubClass == kSubclassAcm) {
      comm = &i;
      break;
    }
  if (!comm) return false;
  // The union descriptor names the data interface; without one, the next
  // data-class interface is taken.
  const InterfaceDescriptor* data = nullptr;
  // Byte 4 of a union descriptor is its first subordinate interface, hence the length check. With
  // several unions the last one decides.
  for (const auto& cs : comm->class_specific)
    if (cs.size() >= 5 && cs[2] == kCdcUnionSubtype) data = config.interface(cs[4]);
  // This search also runs when the union names an interface that the configuration does not
  // contain.
  if (!data)
    for (const auto& i : config.interfaces)
      if (i.bAlternateSetting == 0 && i.bInterfaceClass == kClassCdcData) {
        data = &i;
        break;
      }
  // The interface named by the union has not had its class checked yet, so it is checked here.
  if (!data || data->bInterfaceClass != kClassCdcData) return false;
  const EndpointDescriptor *notify = nullptr, *in = nullptr, *out = nullptr;
  for (const auto& e : comm->endpoints)
    if (e.type() == 3 && e.is_in()) notify = &e;
  for (const auto& e : data->endpoints) {
    if (e.type() != 2) continue;
    if (e.is_in() && !in) in = &e;
    if (!e.is_in() && !out) out = &e;
  }
  // Both bulk packet sizes must be nonzero: they size the transfers, and maxp_out_ is also a
  // divisor in pump_writes().
  if (!notify || !in || !out || !in->wMaxPacketSize || !out->wMaxPacketSize) return false;

  comm_if_ = comm->bInterfaceNumber;
  data_if_ = data->bInterfaceNumber;
  // The direction bit is stripped here and put back as 0x80 where an IN endpoint address is
  // needed.
  ep_notify_ = notify->bEndpointAddress & 0x0F;
  ep_in_ = in->bEndpointAddress & 0x0F;
  ep_out_ = out->bEndpointAddress & 0x0F;
  maxp_notify_ = notify->wMaxPacketSize;
  maxp_in_ = in->wMaxPacketSize;
  maxp_out_ = out->wMaxPacketSize;
  bound_ = true;
  // Makes callbacks of the earlier binding stale before the counters are zeroed; a late one would
  // otherwise take an unsigned counter below zero.
  ++binding_;
  ++probes_;
  open_ = closing_ = throttled_ = notify_inflight_ = false;
  reads_inflight_ = writes_inflight_ = ctrl_pending_ = 0;
  out_inflight_bytes_ = 0;
  out_pending_.clear();
  notification_.clear();
  // The driver starts every device at 9600 8N1.
  line_ = LineCoding{};
  // Has to come after the counter reset and the new binding_, since ctrl_msg() captures the
  // binding and raises ctrl_pending_.
  ctrl_msg(kCdcSetLineCoding, 0, line_.bytes());
  (void)core;
  return true;
}

// Queued output is dropped, but rx_ and termios_ stay: bytes already received can still be read,
// and the settings are there for the next open().
void CdcAcm::disconnect() {
  bound_ = false;
  ++binding_;
  open_ = closing_ = throttled_ = notify_inflight_ = false;
  reads_inflight_ = writes_inflight_ = ctrl_pending_ = 0;
  out_inflight_bytes_ = 0;
  out_pending_.clear();  // lost with the device
  tell();
}

// Needs no checks here, because submit_reads() does nothing while the port is closed, throttled or
// already has its reads queued.
void CdcAcm::resumed() { submit_reads(); }

// Sends a class request to the communication interface and returns without waiting. A failed
// request is noted in last_error_ but still lowers ctrl_pending_, so a device that stalls it does
// not block output for good.
void CdcAcm::ctrl_msg(uint8_t request, uint16_t value, std::vector<uint8_t> data) {
  SetupPacket s{kTypeClass | kRecipInterface, request, value, comm_if_, uint16_t(data.size())};
  if (request == kCdcSetLineCoding) ++line_codings_sent_;
  uint64_t b = binding_;
  ++ctrl_pending_;
  core_.control(s, std::move(data), [this, b, s](const TransferResult& r) {
    if (b != binding_) return;
    --ctrl_pending_;
    if (r.status != Status::kOk) last_error_ = s.describe() + ": " + name(r.status);
    pump_writes();
  });
}

void CdcAcm::set_control(uint16_t lines) {
  ctrlout_ = lines;
  ctrl_msg(kCdcSetControlLineState, lines, {});
}

// ------------------------------------------------------------ tty side ----
bool CdcAcm::open() {
  if (!bound_) return false;
  if (open_) return true;
  open_ = true;
  // Reopening while old output still drains cancels the pending shutdown, so the last write
  // completion does not drop the lines of the reopened port.
  closing_ = false;
  submit_notify();
  submit_reads();
  // A stored rate of 0 means hang up, so opening then raises no lines and sends no coding.
  if (termios_.rate != 0) set_control(kCdcDtr | kCdcRts);
  // Settings a program made while the port was closed are what it sets
  // right after opening.
  if (termios_.rate != 0 && !(termios_ == line_)) {
    line_ = termios_;
    ctrl_msg(kCdcSetLineCoding, 0, line_.bytes());
  }
  return true;
}

// With open_ false, write() accepts nothing more, while pump_writes() goes on because it tests
// bound_ alone. The completion that empties the buffer then calls shutdown().
void CdcAcm::close() {
  if (!open_) return;
  open_ = false;
  closing_ = true;
  // Output still queued drains first, then the lines drop.
  if (chars_in_buffer() == 0) shutdown();
}

void CdcAcm::shutdown() {
  closing_ = false;
  if (!bound_) return;
  if (hupcl_) set_control(0);
  // The cancelled transfers complete with kCancelled, on which read_done() and notify_done()
  // return without submitting again.
  core_.hc().cancel(core_.address(), uint8_t(0x80 | ep_in_));
  core_.hc().cancel(core_.address(), uint8_t(0x80 | ep_notify_));
  // Unread input is discarded, and the throttle with it; a throttle left set would keep the next
  // open() from reading.
  rx_.clear();
  throttled_ = false;
}

// Settings made while closed or unbound are only stored, and open() sends them later. Control
// lines go out before the coding when both change.
void CdcAcm::set_termios(const LineCoding& coding, bool hupcl) {
  LineCoding old = termios_;
  termios_ = coding;
  hupcl_ = hupcl;
  if (!bound_ || !open_) return;
  LineCoding newline = coding;
  uint16_t newctrl = ctrlout_;
  if (coding.rate == 0) {  // B0: hang up, keep the rate
    // Going from 9600 to 0 clears DTR, and with the rate kept the coding equals line_, so no
    // SET_LINE_CODING follows. Going back to 9600 raises DTR again.
    newline.rate = line_.rate;
    newctrl &= uint16_t(~kCdcDtr);
  } else if (old.rate == 0) {
    newctrl |= kCdcDtr;
  }
  if (newctrl != ctrlout_) set_control(newctrl);
  if (!(newline == line_)) {
    line_ = newline;
    ctrl_msg(kCdcSetLineCoding, 0, line_.bytes());
  }
}

void CdcAcm::send_break(uint16_t duration_ms) {
  if (!bound_ || !open_) return;
  // The value 0xFFFF starts a break without an end; the timed request with value 0 below stops it.
  // The timer checks the binding but not open_, so the break also ends if the port is closed
  // meanwhile.
  ctrl_msg(kCdcSendBreak, 0xFFFF, {});
  uint64_t b = binding_;
  core_.machine().schedule_in(Nanos(duration_ms) * kMilli, life_.guard([this, b] {
    if (b == binding_) ctrl_msg(kCdcSendBreak, 0, {});
  }));
}

size_t CdcAcm::write_room() const {
  if (!bound_ || !open_) return 0;
  // With 64-byte packets this is 16 * 20 * 64 = 20480 bytes, shared by waiting and in-flight
  // output.
  size_t capacity = size_t(kWriteTransfers) * kWritePackets * maxp_out_;
  size_t used = chars_in_buffer();
  return used < capacity ? capacity - used : 0;
}

size_t CdcAcm::write(std::span<const uint8_t> bytes) {
  size_t n = std::min(bytes.size(), write_room());
  out_pending_.insert(out_pending_.end(), bytes.begin(), bytes.begin() + n);
  pump_writes();
  return n;
}

void CdcAcm::pump_writes() {
  // The port's requests are synchronous for the program: what it writes
  // after opening or changing settings leaves only once they are done.
  while (bound_ && ctrl_pending_ == 0 && writes_inflight_ < kWriteTransfers && !out_pending_.empty()) {
    // A transfer takes what is waiting, up to 1280 bytes with 64-byte packets; it does not wait to
    // be filled.
    size_t n = std::min<size_t>(out_pending_.size(), size_t(kWritePackets) * maxp_out_);
    std::vector<uint8_t> data(out_pending_.begin(), out_pending_.begin() + n);
    out_pending_.erase(out_pending_.begin(), out_pending_.begin() + n);
    ++writes_inflight_;
    // The bytes move from pending to in flight, so chars_in_buffer() stays the same until the
    // transfer completes.
    out_inflight_bytes_ += n;
    if (zero_packet_quirk_ && n % maxp_out_ == 0) ++zero_packets_;
    uint64_t b = binding_;
    core_.hc().bulk_out(core_.address(), ep_out_, maxp_out_, std::move(data), zero_packet_quirk_,
                        [this, b, n](const TransferResult& r) {
                          if (b != binding_) return;
                          --writes_inflight_;
                          // Takes off the whole length, not r.actual: what a failed transfer did
                          // not deliver is not sent again. bytes_out_ counts the acknowledged
                          // part.
                          out_inflight_bytes_ -= n;
                          bytes_out_ += r.actual;
                          // clear_halt() raises ctrl_pending_, which holds back pump_writes()
                          // until the request is done.
                          if (r.status == Status::kStall) clear_halt(ep_out_);
                          else if (r.status != Status::kOk) last_error_ = std::string("bulk OUT: ") + name(r.status);
                          pump_writes();
                          if (closing_ && chars_in_buffer() == 0) shutdown();
                          tell();
                        });
  }
}

size_t CdcAcm::read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), rx_.size());
  std::copy_n(rx_.begin(), n, out.begin());
  rx_.erase(rx_.begin(), rx_.begin() + n);
  // Reading resumes below half the limit, not just under it: after throttling at 65536 bytes, at
  // most 32767 may be left. This avoids switching on and off with each small read.
  if (throttled_ && rx_.size() < kReceiveLimit / 2) {
    throttled_ = false;
    submit_reads();
  }
  return n;
}

void CdcAcm::submit_reads() {
  while (bound_ && open_ && !throttled_ && reads_inflight_ < kReadTransfers) {
    ++reads_inflight_;
    uint64_t b = binding_;
    // Asks for two packets, 128 bytes at a packet size of 64; a short packet completes the
    // transfer earlier.
    core_.hc().bulk_in(core_.address(), ep_in_, maxp_in_, 2 * maxp_in_, [this, b](const TransferResult& r) {
      if (b == binding_) read_done(r);
    });
  }
}

void CdcAcm::read_done(const TransferResult& r) {
  // Lowered first, so that submit_reads() has room to queue a replacement.
  --reads_inflight_;
  switch (r.status) {
    case Status::kOk:
    case Status::kOverflow:
      rx_.insert(rx_.end(), r.data.begin(), r.data.end());
      bytes_in_ += r.data.size();
      // Another read may still be in flight and is stored too, so rx_ can grow somewhat past the
      // limit.
      if (rx_.size() >= kReceiveLimit) throttled_ = true;
      if (r.status == Status::kOverflow) last_error_ = "bulk IN: overflow";
      break;
    case Status::kStall:
      clear_halt(uint8_t(0x80 | ep_in_));
      return;  // reading resumes once the halt is cleared
    case Status::kProtocol:
      last_error_ = "bulk IN: no answer";
      // Try again a frame later rather than at once.
      core_.machine().schedule_in(kMilli, life_.guard([this, b = binding_] {
        if (b == binding_) submit_reads();
      }));
      return;
    default:
      return;  // cancelled, or the device is gone
  }
  // Listeners run before the resubmission: one that drains rx_ here can lift the throttle.
  if (!r.data.empty()) tell();
  submit_reads();
}

// Clears the halt on the device, then the controller's toggle and halt state. Traffic restarts
// even if the request failed; a further STALL leads back here.
void CdcAcm::clear_halt(uint8_t ep_address) {
  last_error_ = ep_address & 0x80 ? "bulk IN: STALL" : "bulk OUT: STALL";
  SetupPacket s{kTypeStandard | kRecipEndpoint, kClearFeature, kFeatureEndpointHalt, ep_address, 0};
  uint64_t b = binding_;
  ++ctrl_pending_;
  core_.control(s, {}, [this, b, ep_address](const TransferResult& r) {
    if (b != binding_) return;
    --ctrl_pending_;
    if (r.status == Status::kOk) core_.hc().reset_endpoint(core_.address(), ep_address);
    if (ep_address & 0x80) submit_reads();
    else pump_writes();
  });
}

void CdcAcm::submit_notify() {
  if (!bound_ || !open_ || notify_inflight_) return;
  notify_inflight_ = true;
  uint64_t b = binding_;
  core_.hc().interrupt_in(core_.address(), ep_notify_, maxp_notify_, kNotifyInterval,
                          [this, b](const TransferResult& r) {
                            if (b == binding_) notify_done(r);
                          });
}

void CdcAcm::notify_done(const TransferResult& r) {
  notify_inflight_ = false;
  // Polling stops on these two; after other failures it goes on with a new transfer.
  if (r.status == Status::kCancelled || r.status == Status::kNoDevice) return;
  if (r.status == Status::kOk) {
    // A notification may come in pieces: the 8-byte header, then its data.
    notification_.insert(notification_.end(), r.data.begin(), r.data.end());
    if (notification_.size() >= 8) {
      // Bytes 6 and 7 hold the length of the data. A serial state has 2 bytes of it, so want is
      // 10, and an 8-byte endpoint delivers it as 8 + 2.
      size_t want = 8 + size_t(notification_[6] | notification_[7] << 8);
      if (notification_.size() >= want) {
        if (notification_[1] == kCdcNotifySerialState && want >= 10)
          serial_state_ = uint16_t(notification_[8] | notification_[9] << 8);
        notification_.clear();
      } else if (want > 64) {
        notification_.clear();  // nothing of this size is a notification
      }
    }
  }
  submit_notify();
}

void CdcAcm::tell() {
  for (auto& fn : activity_) fn();
}

}  // namespace sim::usb
