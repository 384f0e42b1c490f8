// The board with the USB device started, for the driver's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/usb.h"
#include "sim/board/board.h"
#include "sim/devices/gpio.h"
#include "sim/devices/udc.h"
#include "support/bus_driver.h"

namespace usbtest {

inline std::string stderr_of(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

inline std::vector<uint8_t> bytes_of(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Requests by name.
inline SetupPacket get_descriptor(uint8_t type, uint8_t index, uint16_t length) {
  return {0x80, sim::usb::kGetDescriptor, uint16_t(type << 8 | index), 0, length};
}
inline SetupPacket set_configuration(uint8_t value) { return {0x00, sim::usb::kSetConfiguration, value, 0, 0}; }
inline SetupPacket set_line_coding(uint16_t length = 7) { return {0x21, sim::usb::kCdcSetLineCoding, 0, 0, length}; }
inline SetupPacket set_control_line_state(uint16_t lines) {
  return {0x21, sim::usb::kCdcSetControlLineState, lines, 0, 0};
}

// 115200 baud, one stop bit, no parity, 8 data bits.
inline std::vector<uint8_t> coding_115200_8n1() { return {0x00, 0xC2, 0x01, 0x00, 0, 0, 8}; }

// A started device (CreateUSBDevice, pins 7.0/7.1, usb_Init) on the QM
// board, with a bare host on its bus.
class UsbDevice : public testing::Test {
 protected:
  void SetUp() override {
    dev = CreateUSBDevice();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(usb_SetUSBPins(dev, 7, 0, 7, 1));
    ASSERT_TRUE(usb_Init(dev));
  }
  void TearDown() override {
    if (dev) usb_Close(dev);
  }

  // Reset, address 5, configuration 1: state 5.
  void configure() {
    bus.reset();
    ASSERT_TRUE(bus.set_address(5));
    ASSERT_TRUE(bus.control(set_configuration(1)).ok());
    ASSERT_EQ(usb_State(dev), USB_STATE_CONFIGURED);
  }
  // ... and the line coding set: state 7, data may flow.
  void make_ready() {
    configure();
    ASSERT_TRUE(bus.control(set_line_coding(), coding_115200_8n1()).ok());
    ASSERT_TRUE(bus.control(set_control_line_state(sim::usb::kCdcDtr | sim::usb::kCdcRts)).ok());
    ASSERT_TRUE(usb_Ready(dev));
  }
  // Reaches device state `state` (3, 4, 5 or 7) from a bus reset.
  void reach(int state) {
    bus.reset();
    if (state == USB_STATE_DEFAULT) return;
    ASSERT_TRUE(bus.set_address(5));
    if (state == USB_STATE_ADDRESS) return;
    ASSERT_TRUE(bus.control(set_configuration(1)).ok());
    if (state == USB_STATE_CONFIGURED) return;
    ASSERT_TRUE(bus.control(set_line_coding(), coding_115200_8n1()).ok());
    ASSERT_EQ(usb_State(dev), state);
  }

  sim::Board board;
  sim::Machine& m = board.machine();
  sim::UsbDeviceController& udc = *board.udc();
  BusDriver bus{m, udc};
  usb_device* dev = nullptr;
};

}  // namespace usbtest
