// A small CDC-ACM function written for the host model's tests: it answers
// the standard requests from fixed descriptors, keeps what the host sends and
// can be told to NAK, STALL or stay silent, so that each behaviour of the
// host side can be seen on its own.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/usb_host/bus.h"
#include "sim/usb_host/usb_types.h"

namespace usbhost_test {

using sim::usb::Handshake;
using sim::usb::InResult;
using sim::usb::Pid;
using sim::usb::SetupPacket;

class ScriptedDevice : public sim::usb::Device {
 public:
  enum class Answer { kNormal, kStall, kNakForever, kSilent };

  explicit ScriptedDevice(sim::Machine& m);

  void set_attached(bool on);

  // ---- knobs -----------------------------------------------------------------
  std::function<Answer(const SetupPacket&)> answer = [](const SetupPacket&) { return Answer::kNormal; };
  bool nak_bulk_out = false;
  int stall_bulk_in = 0;  // this many IN tokens on endpoint 2 get STALL
  // Packets endpoint 2 IN sends, in order (an empty one is a zero-length packet).
  std::deque<std::vector<uint8_t>> bulk_in;
  void queue_bulk_in(const std::vector<uint8_t>& bytes);  // in 64-byte packets
  std::deque<std::vector<uint8_t>> notify_in;             // endpoint 1 IN

  // ---- what the host did -------------------------------------------------------
  struct Setup {
    sim::Nanos time;
    uint8_t address;
    SetupPacket setup;
    std::vector<uint8_t> data;  // OUT data stage
  };
  std::vector<Setup> setups;
  std::vector<sim::Nanos> resets;
  int sofs = 0, resumes = 0, notify_polls = 0;
  std::vector<size_t> ep0_in_packets;   // sizes of the data packets sent on endpoint 0
  std::vector<size_t> bulk_out_packets; // sizes of the accepted packets on endpoint 2 OUT
  std::vector<uint8_t> bulk_out_data;
  uint8_t address() const { return address_; }
  uint8_t configuration() const { return config_; }
  // The class requests the host sent, in order, as text.
  std::vector<std::string> class_requests() const;

  // ---- sim::usb::Device -----------------------------------------------------------
  bool attached() const override { return attached_; }
  void on_attach_change(std::function<void(bool)> fn) override { listener_ = std::move(fn); }
  void bus_reset(bool asserted) override;
  void sof(uint16_t) override { ++sofs; }
  void resume() override { ++resumes; }
  Handshake setup(uint8_t address, const uint8_t (&packet)[8]) override;
  InResult in(uint8_t address, uint8_t endpoint) override;
  Handshake out(uint8_t address, uint8_t endpoint, Pid pid, std::span<const uint8_t> data) override;

  static const std::vector<uint8_t>& device_descriptor();
  static const std::vector<uint8_t>& config_descriptor();
  static std::vector<uint8_t> string_descriptor(uint8_t index);

 private:
  enum class Stage { kIdle, kInData, kOutData, kStatusIn, kStatusOut, kStalled, kNak };
  void complete_status();

  sim::Machine& m_;
  bool attached_ = false;
  std::function<void(bool)> listener_;
  uint8_t address_ = 0, pending_address_ = 0, config_ = 0;
  bool address_pending_ = false;
  Stage stage_ = Stage::kIdle;
  std::vector<uint8_t> ep0_data_;
  size_t ep0_pos_ = 0;
  size_t ep0_expect_ = 0;
  Pid ep0_toggle_ = Pid::kData1;
  std::map<int, Pid> toggles_;  // endpoint address -> next data PID
};

}  // namespace usbhost_test
