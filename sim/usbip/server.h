// The board's USB device exported over USB/IP: a TCP server, on loopback
// unless told otherwise, that the Linux usbip tools and vhci-hcd attach to
// (`usbip list -r HOST`, `usbip attach -r HOST -b 1-1`). It replaces the
// built-in host model: the device sits on the server's own port
// (DevicePort) and the client's URBs run there.
//
// No threads: the sockets are polled from a machine event every frame
// (1 ms of board time), so in realtime mode a URB waits at most a frame
// before it reaches the bus. Where the peers act only while the board
// stands (tests and fuzzing in virtual time, clients in the same process),
// sleep_when_idle() lets the server sleep as one blocked in poll() would:
// after a poll that found nothing to do it polls again only when the board
// is next run or the device leaves an importer.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/usbip/connection.h"
#include "sim/usbip/device_port.h"

namespace sim::usbip {

struct Endpoint {
  std::string address = "127.0.0.1";  // IPv4, dotted
  uint16_t port = kDefaultPort;        // 0: any free port (tests)
};
// "[ADDR:]PORT"; ADDR may also be "localhost". nullopt and *error when not.
std::optional<Endpoint> parse_endpoint(const std::string& text, std::string* error);

class Server {
 public:
  static constexpr Nanos kPollInterval = kMilli;
  static constexpr size_t kMaxConnections = 8;
  using Report = std::function<void(const std::string& line)>;

  // Listens at once; on failure ok() is false and error() says why.
  Server(Machine& m, usb::Device& device, Endpoint where, Report report);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return bound_port_; }  // the port actually bound
  const std::string& address() const { return where_.address; }
  DevicePort& device_port() { return *port_; }
  bool imported() const { return importer_ != nullptr; }

  // One poll of every socket (also run every kPollInterval).
  void poll();
  // See above; off unless asked for.
  void sleep_when_idle(bool on);
  bool asleep() const { return asleep_; }
  // Imports accepted so far (an importer's end detaches the device).
  uint64_t imports() const { return imports_; }
  size_t connections() const { return connections_.size(); }  // open now, the importer's among them

 private:
  void wake();
  void accept_new();
  void schedule_poll(Nanos delay);
  void port_state(DevicePort::State s);

  Machine& m_;
  Endpoint where_;
  Report report_;
  std::unique_ptr<DevicePort> port_;
  int listen_fd_ = -1;
  uint16_t bound_port_ = 0;
  std::string error_;
  std::vector<std::unique_ptr<Connection>> connections_;
  Connection* importer_ = nullptr;
  bool drop_import_ = false;
  EventId poll_event_ = 0;
  std::vector<pollfd> fds_;  // kept between polls: one allocation, not one a frame
  bool idle_ = false;        // the last poll found nothing to do
  bool sleep_when_idle_ = false;
  bool asleep_ = false;
  int run_listener_ = 0;
  uint64_t imports_ = 0;
};

}  // namespace sim::usbip
