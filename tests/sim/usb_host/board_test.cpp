// The host on the board's USB port: the cable and the bus switch decide
// what the host sees.
#include <gtest/gtest.h>

#include "sim/board/board.h"
#include "sim/devices/gpio.h"
#include "sim/devices/udc.h"
#include "sim/usb_host/usb_host.h"

namespace {

using sim::kMilli;
namespace pins = sim::board_pins;

// Builds a USB host on a simulated board and checks the signals between them: moving the cable
// changes the board's cable-sense pin, while a connection also needs the device's pull-up.
TEST(HostOnBoard, CableSenseFollowsTheCableAndTheBusSwitchTheDevice) {
  sim::Board board;
  sim::usb::UsbHost host(board);
  sim::GpioBlock& gpio = board.gpio();
  EXPECT_TRUE(gpio.level(pins::kUsbCableSense));
  host.hc().plug(false);
  EXPECT_FALSE(gpio.level(pins::kUsbCableSense));
  host.hc().plug(true);
  EXPECT_TRUE(gpio.level(pins::kUsbCableSense));

  // The cable is in by now, yet the host sees nothing until the pull-up is set; pulling the cable
  // later ends the connection with the pull-up still on.
  EXPECT_FALSE(host.hc().connected()) << "the bus switch pin is an input, pulled high";
  board.udc()->set_pullup(true);
  EXPECT_TRUE(host.hc().connected());
  EXPECT_EQ(host.core().state(), sim::usb::UsbCore::State::kDebouncing);
  host.hc().plug(false);
  EXPECT_FALSE(host.hc().connected());
  EXPECT_EQ(host.core().state(), sim::usb::UsbCore::State::kDetached);
}

// The statement runs in a child process, and its error output must contain the text.
TEST(HostOnBoard, AModelWithoutTheControllerStopsTheBoard) {
  EXPECT_DEATH(
      {
        sim::BoardConfig config;
        config.model = 41;
        sim::Board board(config);
        sim::usb::UsbHost host(board);
      },
      "no USB device controller");
}

}  // namespace
