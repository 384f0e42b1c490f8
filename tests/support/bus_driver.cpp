#include "bus_driver.h"

namespace usbtest {

using sim::usb::InResult;

bool ControlResult::stalled() const {
  if (status == Handshake::kStall) return true;
  for (Handshake h : data)
    if (h == Handshake::kStall) return true;
  return false;
}

bool ControlResult::ok() const {
  if (setup != Handshake::kAck || status != Handshake::kAck) return false;
  for (Handshake h : data)
    if (h != Handshake::kAck) return false;
  return true;
}

BusDriver::BusDriver(sim::Machine& m, sim::usb::Device& dev) : m_(m), dev_(dev) {}

BusDriver::~BusDriver() { stop_frames(); }

void BusDriver::frame_tick() {
  frame_ = uint16_t((frame_ + 1) & 0x7FF);
  dev_.sof(frame_);
  frame_event_ = m_.schedule_in(sim::kMilli, [this] { frame_tick(); });
}

void BusDriver::start_frames() {
  if (!frame_event_) frame_event_ = m_.schedule_in(sim::kMilli, [this] { frame_tick(); });
}

void BusDriver::stop_frames() {
  if (frame_event_) m_.cancel(frame_event_);
  frame_event_ = 0;
}

void BusDriver::reset() {
  stop_frames();
  dev_.bus_reset(true);
  m_.run_for(10 * sim::kMilli);
  dev_.bus_reset(false);
  address = 0;
  reset_toggles();
  start_frames();
  m_.run_for(sim::kMilli);
}

Handshake BusDriver::setup_raw(const uint8_t (&bytes)[8]) {
  Handshake h = dev_.setup(address, bytes);
  m_.run_for(kTurnaround);
  return h;
}

Handshake BusDriver::setup(const SetupPacket& s) {
  auto b = s.bytes();
  uint8_t raw[8];
  for (int i = 0; i < 8; ++i) raw[i] = b[i];
  return setup_raw(raw);
}

InResult BusDriver::in(uint8_t ep) {
  InResult r = dev_.in(address, ep);
  m_.run_for(kTurnaround);
  return r;
}

Handshake BusDriver::out(uint8_t ep, Pid pid, std::span<const uint8_t> data) {
  Handshake h = dev_.out(address, ep, pid, data);
  m_.run_for(kTurnaround);
  return h;
}

InResult BusDriver::in_retry(uint8_t ep) {
  InResult r;
  for (int i = 0; i < kNakTries; ++i) {
    r = in(ep);
    if (r.handshake != Handshake::kNak) break;
  }
  return r;
}

Handshake BusDriver::out_retry(uint8_t ep, Pid pid, std::span<const uint8_t> data) {
  Handshake h = Handshake::kNak;
  for (int i = 0; i < kNakTries; ++i) {
    h = out(ep, pid, data);
    if (h != Handshake::kNak) break;
  }
  return h;
}

ControlResult BusDriver::control(const SetupPacket& s, std::vector<uint8_t> out_data) {
  ControlResult r;
  r.setup = setup(s);
  if (r.setup != Handshake::kAck) return r;
  constexpr size_t kMaxp = 8;
  Pid pid = Pid::kData1;
  if (s.device_to_host() && s.wLength > 0) {
    while (r.in.size() < s.wLength) {
      InResult p = in_retry(0);
      r.data.push_back(p.handshake);
      if (p.handshake != Handshake::kAck) return r;
      r.in.insert(r.in.end(), p.data.begin(), p.data.end());
      if (p.data.size() < kMaxp) break;
    }
    uint8_t none[1];
    r.status = out_retry(0, Pid::kData1, std::span<const uint8_t>(none, size_t(0)));
    return r;
  }
  if (!out_data.empty()) {
    for (size_t off = 0; off < out_data.size(); off += kMaxp) {
      size_t n = std::min(kMaxp, out_data.size() - off);
      Handshake h = out_retry(0, pid, std::span<const uint8_t>(out_data.data() + off, n));
      r.data.push_back(h);
      if (h != Handshake::kAck) return r;
      pid = sim::usb::toggled(pid);
    }
  }
  InResult st = in_retry(0);
  r.status = st.handshake;
  if (st.handshake == Handshake::kAck && !st.data.empty()) r.in = st.data;  // a status stage carries no data
  return r;
}

bool BusDriver::set_address(uint8_t a) {
  ControlResult r = control({0x00, 5, a, 0, 0});
  if (!r.ok()) return false;
  m_.run_for(sim::kMilli + kTurnaround);  // the next frame tick latches it
  address = a;
  return true;
}

Handshake BusDriver::bulk_out(std::span<const uint8_t> packet) {
  Handshake h = out_retry(2, out_toggle_, packet);
  if (h == Handshake::kAck) out_toggle_ = sim::usb::toggled(out_toggle_);
  return h;
}

std::optional<std::vector<uint8_t>> BusDriver::bulk_in() {
  InResult r = in(2);
  if (r.handshake != Handshake::kAck) return std::nullopt;
  if (r.pid != in_expect_) return std::vector<uint8_t>{};  // a repeat the host drops
  in_expect_ = sim::usb::toggled(in_expect_);
  return r.data;
}

std::vector<std::vector<uint8_t>> BusDriver::drain_in() {
  std::vector<std::vector<uint8_t>> packets;
  while (auto p = bulk_in()) packets.push_back(*p);
  return packets;
}

}  // namespace usbtest
