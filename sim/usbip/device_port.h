// The exporting host's side of the cable: the board's USB device on a root
// port of its own, driven by a host controller. As a host's hub driver
// leaves a device that it hands to USB/IP, the port enumerates the device
// when it connects, up to the addressed state (reset, address, device and
// configuration descriptors), so that a client can be told what it is.
//
// A client's view of the port reaches the device: an import (the client's
// port reset on attach) and a client's reset request reset the bus and give
// the device its address again; a detach cuts the cable for a moment (no
// frames, no VBUS: the device sees the host go away and suspends), after
// which the device is enumerated anew for the next client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/usb_host/descriptors.h"
#include "sim/usb_host/host_controller.h"
#include "sim/usbip/protocol.h"

namespace sim::usbip {

class DevicePort {
 public:
  enum class State {
    kAbsent,       // nothing on the port (no pull-up, or the cable is cut)
    kEnumerating,  // connect seen; being reset, addressed and read
    kReady,        // addressed, descriptors known: can be exported
    kFailed,       // enumeration gave up; waits for the device to reconnect
  };
  using Report = std::function<void(const std::string& line)>;

  static constexpr uint8_t kAddress = 2;  // 1 is the root hub
  static constexpr uint32_t kBusNumber = 1;
  static constexpr Nanos kDebounce = 100 * kMilli;
  static constexpr Nanos kResetTime = 50 * kMilli;
  static constexpr Nanos kRecovery = 10 * kMilli;
  static constexpr Nanos kControlTimeout = 5000 * kMilli;
  static constexpr Nanos kDetachUnplug = 100 * kMilli;
  static constexpr int kAttempts = 3;

  DevicePort(Machine& m, usb::Device& device, Report report);
  ~DevicePort();
  DevicePort(const DevicePort&) = delete;
  DevicePort& operator=(const DevicePort&) = delete;

  usb::HostController& hc() { return *hc_; }
  Machine& machine() { return m_; }
  State state() const { return state_; }
  bool ready() const { return state_ == State::kReady; }
  // Nothing of the port's own is under way (no debounce, reset, recovery
  // or enumeration step waiting).
  bool settled() const { return event_ == 0 && state_ != State::kEnumerating; }
  std::string busid() const;
  uint32_t devid() const { return kBusNumber << 16 | kAddress; }
  uint8_t address() const { return kAddress; }
  uint16_t ep0_maxp() const { return ep0_maxp_; }
  // What the device list and the import reply say (valid while ready).
  const ExportedDevice& exported() const { return exported_; }
  const usb::Configuration& configuration() const { return config_; }
  // The endpoint with this address in the active configuration; null when
  // there is none (also before the client has set a configuration).
  const usb::EndpointDescriptor* endpoint(uint8_t ep_address) const;
  // Endpoint bookkeeping of requests that passed to the device.
  void configuration_set(uint8_t value);
  void interface_set(uint8_t interface);
  void halt_cleared(uint8_t ep_address);

  // Bus reset and a new address; `done(ok)` runs from an event.
  void reset(std::function<void(bool ok)> done);
  // The client went away: the cable is cut for kDetachUnplug, then the
  // device is enumerated again.
  void disconnect();
  // Called when the state changes (to kReady, or away from it).
  void on_state(std::function<void(State)> fn) { state_listener_ = std::move(fn); }

 private:
  void connect_changed(bool connected);
  void set_state(State s);
  void enumerate();
  void attempt_failed(const std::string& why);
  void control(const usb::SetupPacket& setup, uint8_t address,
               std::function<void(const usb::TransferResult&)> next);
  void after(Nanos delay, std::function<void()> fn);
  void read_descriptors();
  void finish_enumeration(std::vector<uint8_t> config);

  Machine& m_;
  Report report_;
  std::unique_ptr<usb::HostController> hc_;
  State state_ = State::kAbsent;
  uint64_t generation_ = 0;  // bumped on every restart; stale callbacks check it
  int attempt_ = 0;
  uint16_t ep0_maxp_ = 8;
  uint8_t active_config_ = 0;
  EventId event_ = 0;
  usb::DeviceDescriptor device_;
  usb::Configuration config_;
  ExportedDevice exported_;
  std::function<void(State)> state_listener_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

const char* name(DevicePort::State s);

}  // namespace sim::usbip
