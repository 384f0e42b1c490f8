// The full-speed USB bus between a host and one device function, seen from
// the host: the device side of every transaction. The device controller
// model implements it; the host model, a USB/IP export or a capture drive
// it. One call is one transaction (token, data, handshake); the host always
// acknowledges data it receives, so an IN that returns data has completed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace sim::usb {

enum class Handshake : uint8_t {
  kAck,
  kNak,      // the function is not ready: try again later
  kStall,    // the endpoint is halted or the request is not supported
  kTimeout,  // no answer at all (not addressed, not enabled, bad packet)
};

enum class Pid : uint8_t { kData0 = 0, kData1 = 1 };

inline Pid toggled(Pid p) { return p == Pid::kData0 ? Pid::kData1 : Pid::kData0; }
inline const char* name(Handshake h) {
  switch (h) {
    case Handshake::kAck: return "ACK";
    case Handshake::kNak: return "NAK";
    case Handshake::kStall: return "STALL";
    case Handshake::kTimeout: return "timeout";
  }
  return "?";
}

struct InResult {
  Handshake handshake = Handshake::kTimeout;
  Pid pid = Pid::kData0;       // of the data packet (handshake kAck only)
  std::vector<uint8_t> data;  // the data packet (handshake kAck only)
};

constexpr uint8_t kMaxAddress = 127;
constexpr unsigned kFullSpeedBitsPerMs = 12000;  // 12 Mbit/s

class Device {
 public:
  virtual ~Device() = default;

  // The function's pull-up is on the bus (the host sees it attached).
  virtual bool attached() const = 0;
  // Called when attached() changes.
  virtual void on_attach_change(std::function<void(bool attached)> fn) = 0;

  // Bus events. bus_reset(true) starts the reset signalling, (false) ends it.
  virtual void bus_reset(bool asserted) = 0;
  virtual void sof(uint16_t frame) = 0;  // start of frame; 11-bit frame number
  // Resume signalling after the host has let the bus idle (the function
  // suspends on its own after 3 ms without bus activity).
  virtual void resume() = 0;

  // Transactions addressed to (address, endpoint).
  virtual Handshake setup(uint8_t address, const uint8_t (&packet)[8]) = 0;
  virtual InResult in(uint8_t address, uint8_t endpoint) = 0;
  virtual Handshake out(uint8_t address, uint8_t endpoint, Pid pid, std::span<const uint8_t> data) = 0;
};

}  // namespace sim::usb
