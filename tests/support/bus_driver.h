// A bare host for register-exact tests of the driver: it speaks to the
// device controller transaction by transaction (SETUP, IN, OUT, frames,
// bus reset) and lets the board run between them, so that the firmware's
// interrupt handler answers as it would on a real bus. Unlike a host stack
// it sends whatever it is told, malformed or not.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/usb_host/bus.h"
#include "sim/usb_host/usb_types.h"

namespace usbtest {

using sim::usb::Handshake;
using sim::usb::Pid;
using sim::usb::SetupPacket;

// What one control transfer saw.
struct ControlResult {
  Handshake setup = Handshake::kTimeout;
  std::vector<uint8_t> in;             // data stage received
  std::vector<Handshake> data;         // handshakes of the data stage (NAKs left out)
  Handshake status = Handshake::kTimeout;  // the status stage; kNak: never answered
  // The request was refused: a STALL in its data or status stage.
  bool stalled() const;
  // Answered as a whole: every stage acknowledged.
  bool ok() const;
};

class BusDriver {
 public:
  // Time the board runs after each transaction before the next one.
  static constexpr sim::Nanos kTurnaround = 20 * sim::kMicro;
  // NAKed tries before a transaction is given up as unanswered.
  static constexpr int kNakTries = 200;

  BusDriver(sim::Machine& m, sim::usb::Device& dev);
  ~BusDriver();
  BusDriver(const BusDriver&) = delete;
  BusDriver& operator=(const BusDriver&) = delete;

  // Start of frame every millisecond (keeps the device from suspending).
  void start_frames();
  void stop_frames();
  uint16_t frame() const { return frame_; }
  void reset();  // 10 ms of bus reset, then frames; address 0
  void run(sim::Nanos t) { m_.run_for(t); }

  uint8_t address = 0;

  // Transactions: each returns after the board has had kTurnaround.
  Handshake setup(const SetupPacket& s);
  Handshake setup_raw(const uint8_t (&bytes)[8]);
  sim::usb::InResult in(uint8_t ep);
  Handshake out(uint8_t ep, Pid pid, std::span<const uint8_t> data);
  // Retries NAKs up to kNakTries; the last handshake is returned.
  sim::usb::InResult in_retry(uint8_t ep);
  Handshake out_retry(uint8_t ep, Pid pid, std::span<const uint8_t> data);

  // A whole control transfer with 8-byte packets: the data stage reads
  // until a short packet or wLength, or writes `out` (all of it, even
  // beyond wLength), then the status stage.
  ControlResult control(const SetupPacket& s, std::vector<uint8_t> out = {});
  // Set_Address, then a frame so that the address takes effect.
  bool set_address(uint8_t a);

  // Bulk endpoint 2 with its own toggles.
  Handshake bulk_out(std::span<const uint8_t> packet);  // one packet, NAKs retried
  std::optional<std::vector<uint8_t>> bulk_in();        // one packet, nullopt unless ACKed
  void reset_toggles() { out_toggle_ = in_expect_ = Pid::kData0; }
  void reset_in_toggle() { in_expect_ = Pid::kData0; }
  void reset_out_toggle() { out_toggle_ = Pid::kData0; }
  // Reads bulk IN until the device has nothing armed; the packets in order.
  std::vector<std::vector<uint8_t>> drain_in();

 private:
  void frame_tick();
  sim::Machine& m_;
  sim::usb::Device& dev_;
  uint16_t frame_ = 0;
  sim::EventId frame_event_ = 0;
  Pid out_toggle_ = Pid::kData0;
  Pid in_expect_ = Pid::kData0;
};

}  // namespace usbtest
