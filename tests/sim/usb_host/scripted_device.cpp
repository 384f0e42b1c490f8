/*
 * Acts as the device end of the bus, one token at a time. setup() records a request and picks a
 * stage and a reply buffer; later in() and out() calls on endpoint 0 move through that stage until
 * complete_status() returns it to idle. Bulk and notification traffic comes from queues the test
 * fills, and one map holds the next data PID of each such endpoint. Tokens are answered only while
 * attached and at the current address, which changes when a status stage completes or the bus is
 * reset.
 */
#include "scripted_device.h"

#include <algorithm>

namespace usbhost_test {

using namespace sim::usb;

ScriptedDevice::ScriptedDevice(sim::Machine& m) : m_(m) {}

// The listener hears real changes only, and attached_ is already updated when it runs. Address and
// configuration stay until bus_reset().
void ScriptedDevice::set_attached(bool on) {
  if (on == attached_) return;
  attached_ = on;
  if (listener_) listener_(on);
}

const std::vector<uint8_t>& ScriptedDevice::device_descriptor() {
  static const std::vector<uint8_t> d = {18, 1, 0x10, 0x01, 2, 0, 0, 8, 0x34, 0x12,
                                         0x78, 0x56, 0x01, 0x00, 1, 2, 3, 1};
  return d;
}

const std::vector<uint8_t>& ScriptedDevice::config_descriptor() {
  // The third byte, 67, is the length of the whole set (9+9+5+5+4+5+7+9+7+7), so it must change
  // with any descriptor added or removed.
  static const std::vector<uint8_t> d = {
      9, 2, 67, 0, 2, 1, 4, 0x80, 50,            // configuration
      9, 4, 0, 0, 1, 2, 2, 1, 5,                 // interface 0: communications, ACM
      5, 0x24, 0, 0x10, 0x01,                    // header
      5, 0x24, 1, 0, 1,                          // call management
      4, 0x24, 2, 6,                             // abstract control management
      5, 0x24, 6, 0, 1,                          // union: data interface 1
      7, 5, 0x81, 3, 8, 0, 255,                  // notification endpoint
      9, 4, 1, 0, 2, 0x0A, 0, 0, 6,              // interface 1: data
      7, 5, 0x82, 2, 64, 0, 0,                   // bulk IN
      7, 5, 0x02, 2, 64, 0, 0,                   // bulk OUT
  };
  return d;
}

// Index 0 lists language codes; others are text with two bytes per character, so "string 2" has 8
// characters and a length byte of 18.
std::vector<uint8_t> ScriptedDevice::string_descriptor(uint8_t index) {
  if (index == 0) return {4, 3, 0x09, 0x04};
  std::string text = "string " + std::to_string(index);
  std::vector<uint8_t> d = {uint8_t(2 + 2 * text.size()), 3};
  for (char c : text) {
    d.push_back(uint8_t(c));
    d.push_back(0);
  }
  return d;
}

// 130 bytes become packets of 64, 64 and 2. An exact multiple of 64 gets no closing empty packet;
// a test that wants one pushes it onto bulk_in itself.
void ScriptedDevice::queue_bulk_in(const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at < bytes.size(); at += 64)
    bulk_in.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 64));
}

std::vector<std::string> ScriptedDevice::class_requests() const {
  std::vector<std::string> out;
  for (const Setup& s : setups) {
    if ((s.setup.bmRequestType & 0x60) != kTypeClass) continue;
    std::string line = s.setup.describe();
    for (uint8_t b : s.data) {
      // Room for exactly a space, two digits and the terminator.
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", b);
      line += hex;
    }
    out.push_back(line);
  }
  return out;
}

void ScriptedDevice::bus_reset(bool asserted) {
  // Only the start of a reset acts, so each one is logged once. Queues, knobs and records survive
  // it.
  if (!asserted) return;
  resets.push_back(m_.now());
  address_ = pending_address_ = config_ = 0;
  address_pending_ = false;
  stage_ = Stage::kIdle;
  toggles_.clear();
}

Handshake ScriptedDevice::setup(uint8_t address, const uint8_t (&packet)[8]) {
  if (!attached_ || address != address_) return Handshake::kTimeout;
  SetupPacket s = SetupPacket::from(packet);
  // Logged before answer() is asked, so the callback already finds this request in setups; kSilent
  // takes it out again.
  setups.push_back(Setup{m_.now(), address, s, {}});
  ep0_toggle_ = Pid::kData1;
  ep0_data_.clear();
  ep0_pos_ = 0;
  switch (answer(s)) {
    // The SETUP packet itself is still acknowledged; the host meets the STALL at its next endpoint
    // 0 token.
    case Answer::kStall: stage_ = Stage::kStalled; return Handshake::kAck;
    case Answer::kNakForever: stage_ = Stage::kNak; return Handshake::kAck;
    case Answer::kSilent: setups.pop_back(); return Handshake::kTimeout;
    case Answer::kNormal: break;
  }
  uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue);
  // Stall is the default: a request that no branch below recognises keeps this stage.
  stage_ = Stage::kStalled;
  if (s.bmRequestType == 0x80 && s.bRequest == kGetDescriptor) {
    if (type == kDescDevice) ep0_data_ = device_descriptor();
    else if (type == kDescConfig) ep0_data_ = config_descriptor();
    else if (type == kDescString && index <= 6) ep0_data_ = string_descriptor(index);
    else return Handshake::kAck;
    // The host gets no more than it asked for: wLength 9 cuts the 67-byte configuration to 9
    // bytes.
    ep0_data_.resize(std::min<size_t>(ep0_data_.size(), s.wLength));
    stage_ = Stage::kInData;
  } else if (s.bmRequestType == 0x80 && s.bRequest == kGetStatus) {
    ep0_data_ = {0, 0};
    stage_ = Stage::kInData;
  } else if (s.bmRequestType == 0x00 && s.bRequest == kSetAddress) {
    // Held back until the status stage, because the host still sends that stage to the old
    // address.
    pending_address_ = uint8_t(s.wValue);
    address_pending_ = true;
    stage_ = Stage::kStatusIn;
  } else if (s.bmRequestType == 0x00 && s.bRequest == kSetConfiguration) {
    config_ = uint8_t(s.wValue);
    toggles_.clear();
    stage_ = Stage::kStatusIn;
  } else if (s.bmRequestType == 0x02 && s.bRequest == kClearFeature) {
    // The low byte of wIndex has the form of the map's keys, such as 0x82 for endpoint 2 IN. With
    // the entry gone, the endpoint starts again at DATA0.
    toggles_.erase(s.wIndex & 0xFF);
    stage_ = Stage::kStatusIn;
  } else if ((s.bmRequestType & 0x60) == kTypeClass) {
    if (s.device_to_host()) {
      ep0_data_.assign(s.wLength, 0);
      stage_ = Stage::kInData;
    } else {
      ep0_expect_ = s.wLength;
      stage_ = s.wLength ? Stage::kOutData : Stage::kStatusIn;
    }
  }
  return Handshake::kAck;
}

void ScriptedDevice::complete_status() {
  stage_ = Stage::kIdle;
  if (address_pending_) address_ = pending_address_;
  address_pending_ = false;
}

InResult ScriptedDevice::in(uint8_t address, uint8_t endpoint) {
  if (!attached_ || address != address_) return {};
  if (endpoint == 0) {
    switch (stage_) {
      case Stage::kStalled: return {Handshake::kStall, Pid::kData0, {}};
      case Stage::kNak: return {Handshake::kNak, Pid::kData0, {}};
      case Stage::kInData: {
        // An 18-byte descriptor goes out as 8, 8 and 2. Once everything is sent, a further IN gets
        // an empty packet.
        size_t n = std::min<size_t>(8, ep0_data_.size() - ep0_pos_);
        InResult r{Handshake::kAck, ep0_toggle_, {ep0_data_.begin() + ep0_pos_, ep0_data_.begin() + ep0_pos_ + n}};
        ep0_pos_ += n;
        ep0_toggle_ = toggled(ep0_toggle_);
        ep0_in_packets.push_back(n);
        return r;
      }
      case Stage::kStatusIn:
        complete_status();
        return {Handshake::kAck, Pid::kData1, {}};
      default: return {Handshake::kNak, Pid::kData0, {}};
    }
  }
  // Bit 7 keeps the IN toggle apart from the OUT toggle of the same endpoint number.
  Pid& t = toggles_.try_emplace(0x80 | endpoint, Pid::kData0).first->second;
  if (endpoint == 2) {
    // A STALL uses up neither a queued packet nor the toggle, so the data follows once the count
    // reaches 0.
    if (stall_bulk_in > 0) {
      --stall_bulk_in;
      return {Handshake::kStall, Pid::kData0, {}};
    }
    if (bulk_in.empty()) return {Handshake::kNak, Pid::kData0, {}};
    InResult r{Handshake::kAck, t, std::move(bulk_in.front())};
    bulk_in.pop_front();
    t = toggled(t);
    return r;
  }
  if (endpoint == 1) {
    ++notify_polls;
    if (notify_in.empty()) return {Handshake::kNak, Pid::kData0, {}};
    InResult r{Handshake::kAck, t, std::move(notify_in.front())};
    notify_in.pop_front();
    t = toggled(t);
    return r;
  }
  return {};
}

Handshake ScriptedDevice::out(uint8_t address, uint8_t endpoint, Pid pid, std::span<const uint8_t> data) {
  if (!attached_ || address != address_) return Handshake::kTimeout;
  if (endpoint == 0) {
    switch (stage_) {
      case Stage::kStalled: return Handshake::kStall;
      case Stage::kNak: return Handshake::kNak;
      case Stage::kInData:  // the host's status stage
        complete_status();
        return Handshake::kAck;
      case Stage::kOutData:
        // A packet with the wrong PID is a repeat: acknowledged, so the host moves on, but not
        // stored twice.
        if (pid == ep0_toggle_) {
          setups.back().data.insert(setups.back().data.end(), data.begin(), data.end());
          ep0_toggle_ = toggled(ep0_toggle_);
        }
        if (setups.back().data.size() >= ep0_expect_) stage_ = Stage::kStatusIn;
        return Handshake::kAck;
      default: return Handshake::kNak;
    }
  }
  if (endpoint != 2) return Handshake::kTimeout;
  // Refused before the toggle is looked at, so the host's retry with the same PID is accepted
  // later.
  if (nak_bulk_out) return Handshake::kNak;
  Pid& t = toggles_.try_emplace(endpoint, Pid::kData0).first->second;
  if (pid != t) return Handshake::kAck;  // a repeat
  t = toggled(t);
  bulk_out_packets.push_back(data.size());
  bulk_out_data.insert(bulk_out_data.end(), data.begin(), data.end());
  return Handshake::kAck;
}

}  // namespace usbhost_test
