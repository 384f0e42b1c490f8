// One TCP connection of the USB/IP server. It starts with one operation
// request: a device list (answered, then the connection ends) or an import
// of the board's device (answered after the port reset; the connection then
// carries URBs until the client closes it).
//
// Every field a peer sends is checked before it is used: the protocol
// version, the operation code, the bus id's terminating zero, the URB
// command, the device id, the direction, the endpoint number, the buffer
// length (at most kMaxTransfer) and the absence of isochronous packets. A
// URB whose fields are consistent but that the device cannot carry out is
// failed (see UrbRunner); a message that breaks the framing or names another
// device ends the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/usbip/device_port.h"
#include "sim/usbip/urb_runner.h"

namespace sim::usbip {

class Connection {
 public:
  static constexpr size_t kMaxTransfer = 1u << 20;   // bytes of one URB's buffer
  static constexpr size_t kReadChunk = 64 * 1024;
  static constexpr size_t kReadPerPoll = 1u << 20;
  static constexpr size_t kOutputLimit = 4u << 20;   // replies waiting: stop taking requests
  // Requests waiting unread: enough for the largest URB; beyond it the
  // socket is left to fill (the client then waits).
  static constexpr size_t kInputLimit = kMaxTransfer + 2 * kReadChunk;

  struct Hooks {
    std::function<bool()> import_free;                // no other connection holds the device
    std::function<void(bool imported)> import_changed;
    std::function<void(const std::string&)> report;
  };

  // Takes ownership of the connected socket `fd`.
  Connection(int fd, std::string peer, DevicePort& port, Hooks hooks);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads what has arrived, acts on every complete message, sends replies.
  // `readable`: the socket has input (or an error) waiting.
  void poll(bool readable = true);
  int fd() const { return fd_; }
  // Replies waiting to go, or a failed send not yet acted on.
  bool wants_output() const { return out_head_ < out_.size() || !send_error_.empty(); }
  bool closed() const { return phase_ == Phase::kClosed; }
  bool imported() const { return phase_ == Phase::kImporting || phase_ == Phase::kUrbs; }
  // Ends the connection at once (the device went away, the server stops).
  void close(const std::string& why);
  const std::string& peer() const { return peer_; }

 private:
  enum class Phase { kRequest, kImporting, kUrbs, kClosing, kClosed };

  bool read_input();
  void process();
  bool process_request();  // false: wait for more bytes
  bool process_urb();
  void send(std::vector<uint8_t> bytes);
  // Sends what is waiting; `may_close`: a failure (or the last byte of a
  // closing reply) ends the connection now.
  void flush(bool may_close = true);
  size_t available() const { return in_.size() - in_head_; }
  const uint8_t* head() const { return in_.data() + in_head_; }
  void consume(size_t n);

  int fd_;
  std::string peer_;
  DevicePort& port_;
  Hooks hooks_;
  Phase phase_ = Phase::kRequest;
  std::vector<uint8_t> in_, out_;
  size_t in_head_ = 0, out_head_ = 0;
  std::string send_error_;  // a send failed; the next poll closes
  std::unique_ptr<UrbRunner> urbs_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace sim::usbip
