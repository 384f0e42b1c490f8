// The URBs of one imported connection, run as transfers of the exporting
// port's host controller: control transfers on endpoint 0, bulk and
// interrupt transfers on the endpoints of the active configuration.
//
// Every URB is answered once: a RET_SUBMIT when its transfer ends (a STALL
// is -EPIPE, a device that stops answering -EPROTO, more data than asked
// for -EOVERFLOW), or, when the client unlinks it first, a RET_UNLINK with
// -ECONNRESET and no RET_SUBMIT. A URB the device never completes (an IN
// endpoint that keeps NAKing) stays pending until the client unlinks it.
// A URB that names no endpoint of the device, or whose lengths disagree,
// fails at once.
//
// The exporting host keeps the device's address: a client's SET_ADDRESS
// completes without reaching the device, and a client's port reset request
// resets the bus and gives the address back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "sim/usb_host/host_controller.h"
#include "sim/usbip/device_port.h"
#include "sim/usbip/protocol.h"

namespace sim::usbip {

class UrbRunner {
 public:
  using Send = std::function<void(std::vector<uint8_t> bytes)>;

  static constexpr size_t kMaxPending = 256;                // URBs in flight
  static constexpr size_t kMaxPendingBytes = 16u << 20;     // buffer bytes in flight

  UrbRunner(DevicePort& port, Send send);
  // Pending URBs are cancelled without replies (the connection is gone).
  ~UrbRunner();
  UrbRunner(const UrbRunner&) = delete;
  UrbRunner& operator=(const UrbRunner&) = delete;

  // `h` is a CMD_SUBMIT whose framing the connection has checked; `out` is
  // its OUT buffer (empty for IN).
  void submit(const Header& h, std::vector<uint8_t> out);
  void unlink(const Header& h);
  size_t pending() const { return pending_.size(); }

 private:
  struct Urb {
    uint64_t token = 0;     // tells a stale completion from a reused seqnum
    uint64_t transfer = 0;  // host controller transfer id, 0 while none
    size_t bytes = 0;
  };
  using Result = usb::TransferResult;

  void fail(uint32_t seqnum, int32_t status);
  uint64_t track(uint32_t seqnum, size_t bytes);
  std::function<void(const Result&)> completion(uint32_t seqnum, uint64_t token, uint32_t length, bool in,
                                                uint32_t flags, std::function<void()> on_ok = nullptr);
  void finish(uint32_t seqnum, int32_t status, std::span<const uint8_t> data, uint32_t actual);
  void submit_control(const Header& h, std::vector<uint8_t> out);
  void submit_endpoint(const Header& h, std::vector<uint8_t> out);

  DevicePort& port_;
  Send send_;
  std::map<uint32_t, Urb> pending_;
  size_t pending_bytes_ = 0;
  uint64_t next_token_ = 1;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The URB status a transfer outcome gives (0 or a negative errno).
int32_t urb_status(usb::Status s);

}  // namespace sim::usbip
