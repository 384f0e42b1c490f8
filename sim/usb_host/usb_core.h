// The host's USB core and root-hub port logic: it notices a device arrive,
// enumerates it the way the Linux USB core does, keeps its descriptors and
// binds a class driver to it.
//
// Enumeration after a connect that stayed stable for 100 ms:
//   port reset (50 ms) and 10 ms recovery;
//   GET_DESCRIPTOR(device) with wLength 64 at address 0, ep0 max packet 64;
//   a second port reset;
//   SET_ADDRESS(n), 10 ms settle, ep0 max packet from bMaxPacketSize0;
//   GET_DESCRIPTOR(device, 18);
//   GET_DESCRIPTOR(config, 9), then GET_DESCRIPTOR(config, wTotalLength);
//   the strings: language list, product, manufacturer, serial number (each
//   with wLength 255), the configuration's string;
//   SET_CONFIGURATION(1); the interface strings; the driver's probe.
// A failed step is retried from the port reset (up to 3 attempts), as the
// hub driver does; then the device is given up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/usb_host/descriptors.h"
#include "sim/usb_host/host_controller.h"
#include "sim/usb_host/lifetime.h"

namespace sim::usb {

class UsbCore;

// A class driver (cdc-acm). probe() is offered every configured device and
// returns whether it took it; disconnect() ends the binding.
class ClassDriver {
 public:
  virtual ~ClassDriver() = default;
  virtual bool probe(UsbCore& core, const Configuration& config) = 0;
  virtual void disconnect() = 0;
  // The bus was suspended and has resumed (the device kept its state).
  virtual void resumed() {}
};

class UsbCore {
 public:
  enum class State {
    kDetached,     // nothing on the port
    kDebouncing,   // connect seen, waiting for it to be stable
    kEnumerating,
    kConfigured,   // enumerated and configured; a driver may be bound
    kSuspended,
    kFailed,       // enumeration given up; waits for a reconnect
  };
  static constexpr Nanos kDebounce = 100 * kMilli;
  static constexpr Nanos kResetTime = 50 * kMilli;
  static constexpr Nanos kResetRecovery = 10 * kMilli;
  static constexpr Nanos kSetAddressSettle = 10 * kMilli;
  static constexpr Nanos kControlTimeout = 5000 * kMilli;
  static constexpr int kEnumerationAttempts = 3;

  explicit UsbCore(HostController& hc);
  ~UsbCore();
  UsbCore(const UsbCore&) = delete;
  UsbCore& operator=(const UsbCore&) = delete;

  void set_driver(ClassDriver* driver) { driver_ = driver; }
  HostController& hc() { return hc_; }
  Machine& machine() { return hc_.machine(); }

  State state() const { return state_; }
  const char* state_name() const;
  uint8_t address() const { return address_; }
  uint16_t ep0_maxp() const { return ep0_maxp_; }
  const DeviceDescriptor& device_descriptor() const { return device_; }
  const Configuration& configuration() const { return config_; }
  const std::vector<uint8_t>& raw_device_descriptor() const { return raw_device_; }
  const std::vector<uint8_t>& raw_configuration() const { return raw_config_; }
  // Strings read during enumeration, by index (UTF-16 decoded to UTF-8).
  const std::map<uint8_t, std::string>& strings() const { return strings_; }
  const std::map<uint8_t, std::vector<uint8_t>>& raw_strings() const { return raw_strings_; }
  // One line per step ("port reset", "GET_DESCRIPTOR(DEVICE) wLength=64 -> 8 bytes", ...).
  const std::vector<std::string>& log() const { return log_; }
  int enumerations() const { return enumerations_; }  // completed ones

  // A control transfer to the device at its current address (as
  // usb_control_msg): data stage IN of wLength bytes or OUT of `out`.
  void control(const SetupPacket& setup, std::vector<uint8_t> out, TransferDone done,
               Nanos timeout = kControlTimeout);

  // Host-side power management of the bus and a forced re-enumeration.
  void suspend();
  void resume();
  void reset_device();  // bus reset and enumeration anew (the driver is unbound)

 private:
  void connect_changed(bool connected);
  void start_enumeration();
  void step(std::function<void()> next);  // runs `next` from an event
  void enum_fail(const std::string& why);
  void reset_then(std::function<void()> next);
  void get_device64();
  void set_address();
  void get_device18();
  void get_config9();
  void get_config_all(uint16_t total);
  void read_strings(std::vector<uint8_t> indexes, std::function<void()> next);
  void set_configuration();
  void configured();
  void unbind();
  void note(std::string line);

  HostController& hc_;
  ClassDriver* driver_ = nullptr;
  bool bound_ = false;
  State state_ = State::kDetached;
  uint64_t generation_ = 0;  // bumped on every disconnect/restart; stale callbacks check it
  int attempt_ = 0;
  int enumerations_ = 0;
  uint8_t address_ = 0;
  uint8_t next_address_ = 2;  // 1 is the root hub
  uint16_t ep0_maxp_ = 64;
  EventId debounce_event_ = 0;
  std::vector<uint8_t> raw_device_, raw_config_;
  DeviceDescriptor device_;
  Configuration config_;
  uint16_t langid_ = 0x0409;
  std::map<uint8_t, std::string> strings_;
  std::map<uint8_t, std::vector<uint8_t>> raw_strings_;
  std::vector<std::string> log_;
  Lifetime life_;  // last member: ends first
};

}  // namespace sim::usb
