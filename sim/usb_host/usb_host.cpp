/*
 * Builds the host side of the cable in layers, each on the one made before it, and ties the
 * board's cable-sense pin to VBUS.
 */
#include "sim/usb_host/usb_host.h"

#include "sim/board/board.h"
#include "sim/devices/gpio.h"
#include "sim/devices/udc.h"

namespace sim::usb {

namespace {
Device& controller_of(Board& board) {
  if (!board.udc()) board.machine().halt("the board's SoC model has no USB device controller");
  return *board.udc();
}
}  // namespace

UsbHost::UsbHost(Board& board) : UsbHost(board.machine(), controller_of(board)) {
  GpioBlock& gpio = board.gpio();
  hc_->on_vbus([&gpio](bool on) { gpio.drive(board_pins::kUsbCableSense, on); });
}

UsbHost::UsbHost(Machine& m, Device& device)
    : machine_(m),
      hc_(std::make_unique<HostController>(m, device)),
      core_(std::make_unique<UsbCore>(*hc_)),
      acm_(std::make_unique<CdcAcm>(*core_)),
      pipe_(std::make_unique<PipeBridge>(*acm_)) {}

UsbHost::~UsbHost() {
  // Torn down from the top layer to the bottom, so that no layer outlives one it was built on.
  pty_.reset();
  pipe_.reset();
  acm_.reset();
  core_.reset();
  hc_.reset();
}

PtyBridge* UsbHost::pty(std::string* error) {
  if (!pty_) pty_ = std::make_unique<PtyBridge>(*hc_, *acm_);
  // A bridge that failed to open is kept: later calls do not make a new one.
  if (!pty_->ok()) {
    if (error) *error = pty_->error();
    return nullptr;
  }
  return pty_.get();
}

}  // namespace sim::usb
