// The host computer at the other end of the board's USB cable: host
// controller, USB core and cdc-acm driver, with the byte stream reachable
// as an in-process pipe (tests) and as a pty (people, host tools).
#pragma once

#include <memory>
#include <string>

#include "sim/usb_host/cdc_acm.h"
#include "sim/usb_host/host_controller.h"
#include "sim/usb_host/pipe_bridge.h"
#include "sim/usb_host/pty_bridge.h"
#include "sim/usb_host/usb_core.h"

namespace sim {
class Board;
}

namespace sim::usb {

class UsbHost {
 public:
  // The host on the board's USB port: the controller model is the device,
  // the cable-sense input follows the cable.
  explicit UsbHost(Board& board);
  // A host in front of any device (tests with a scripted device).
  UsbHost(Machine& m, Device& device);
  ~UsbHost();
  UsbHost(const UsbHost&) = delete;
  UsbHost& operator=(const UsbHost&) = delete;

  HostController& hc() { return *hc_; }
  UsbCore& core() { return *core_; }
  CdcAcm& acm() { return *acm_; }
  PipeBridge& pipe() { return *pipe_; }
  // The pty bridge, made on first call; nullptr (and *error) when no pty
  // could be opened.
  PtyBridge* pty(std::string* error = nullptr);

  bool wait_until(const std::function<bool()>& cond, Nanos timeout) {
    return run_until(machine_, cond, timeout);
  }
  // Until the cdc-acm driver has bound to an enumerated device.
  bool wait_bound(Nanos timeout) { return wait_until([this] { return acm_->bound(); }, timeout); }

 private:
  Machine& machine_;
  std::unique_ptr<HostController> hc_;
  std::unique_ptr<UsbCore> core_;
  std::unique_ptr<CdcAcm> acm_;
  std::unique_ptr<PipeBridge> pipe_;
  std::unique_ptr<PtyBridge> pty_;
};

}  // namespace sim::usb
