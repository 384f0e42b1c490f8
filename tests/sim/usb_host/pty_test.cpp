// The pty bridge: a real pseudo-terminal whose slave a program opens,
// configures, writes and reads, while the board runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "scripted_device.h"
#include "sim/usb_host/usb_host.h"

namespace usbhost_test {
namespace {

using sim::kMilli;
using sim::kSecond;
using namespace sim::usb;

TEST(Pty, SlaveOpenSettingsDataAndCloseReachTheDevice) {
  sim::Machine m;
  ScriptedDevice dev{m};
  UsbHost host{m, dev};
  std::string error;
  PtyBridge* pty = host.pty(&error);
  ASSERT_NE(pty, nullptr) << error;
  dev.set_attached(true);
  ASSERT_TRUE(host.wait_bound(2 * kSecond));
  // The kernel hands pty data over asynchronously: give it wall time while
  // virtual time runs.
  auto wait = [&](const std::function<bool()>& cond, sim::Nanos t) {
    return host.wait_until(
        [&] {
          usleep(200);
          return cond();
        },
        t);
  };
  auto settle = [&](sim::Nanos t) { wait([] { return false; }, t); };
  settle(20 * kMilli);
  size_t before = dev.class_requests().size();

  int fd = ::open(pty->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  settle(20 * kMilli);
  EXPECT_TRUE(host.acm().is_open());
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  cfsetspeed(&t, B115200);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  settle(20 * kMilli);

  const std::string hello = "hello, board";
  ASSERT_EQ(::write(fd, hello.data(), hello.size()), ssize_t(hello.size()));
  ASSERT_TRUE(wait([&] { return dev.bulk_out_data.size() == hello.size(); }, 100 * kMilli));
  EXPECT_EQ(std::string(dev.bulk_out_data.begin(), dev.bulk_out_data.end()), hello);

  const std::string reply = "hello, host";
  dev.queue_bulk_in(std::vector<uint8_t>(reply.begin(), reply.end()));
  std::string got;
  ASSERT_TRUE(wait(
      [&] {
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
        return got.size() >= reply.size();
      },
      100 * kMilli));
  EXPECT_EQ(got, reply);

  ::close(fd);
  settle(20 * kMilli);
  EXPECT_FALSE(host.acm().is_open());
  auto all = dev.class_requests();
  std::vector<std::string> sent(all.begin() + ptrdiff_t(before), all.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"SET_CONTROL_LINE_STATE(3) wLength=0",
                                            "SET_LINE_CODING(0) wLength=7 00 C2 01 00 00 00 08",
                                            "SET_CONTROL_LINE_STATE(0) wLength=0"}));
}

// The request to restart into the boot loader, as a program makes it on a
// tty (qbxload, or stty 1200): the rate 1200, then the rate 0 (which drops
// DTR and keeps the coding), then the close. The device sees it as from
// Linux's cdc-acm: the coding of 1200 bit/s, DTR dropped with RTS held,
// then both lines down.
TEST(Pty, TheRequestToRestartReachesTheDeviceAsFromCdcAcm) {
  sim::Machine m;
  ScriptedDevice dev{m};
  UsbHost host{m, dev};
  std::string error;
  PtyBridge* pty = host.pty(&error);
  ASSERT_NE(pty, nullptr) << error;
  dev.set_attached(true);
  ASSERT_TRUE(host.wait_bound(2 * kSecond));
  auto settle = [&](sim::Nanos t) {
    host.wait_until(
        [] {
          usleep(200);
          return false;
        },
        t);
  };
  settle(20 * kMilli);
  int fd = ::open(pty->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  t.c_cflag |= HUPCL;
  cfsetspeed(&t, B115200);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  settle(20 * kMilli);
  const size_t before = dev.class_requests().size();
  for (speed_t rate : {B1200, B0}) {
    cfsetspeed(&t, rate);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    settle(20 * kMilli);
  }
  ::close(fd);
  settle(20 * kMilli);
  auto all = dev.class_requests();
  std::vector<std::string> sent(all.begin() + ptrdiff_t(before), all.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"SET_LINE_CODING(0) wLength=7 B0 04 00 00 00 00 08",
                                            "SET_CONTROL_LINE_STATE(2) wLength=0",
                                            "SET_CONTROL_LINE_STATE(0) wLength=0"}));
}

// A program that writes a whole request and closes the port at once (as
// "cat file > port" does): a tty's close waits until the bytes are out, so
// every byte reaches the device before DTR drops.
TEST(Pty, CloseRightAfterAWriteDrainsBeforeDtrDrops) {
  sim::Machine m;
  ScriptedDevice dev{m};
  UsbHost host{m, dev};
  std::string error;
  PtyBridge* pty = host.pty(&error);
  ASSERT_NE(pty, nullptr) << error;
  size_t bytes_at_dtr_drop = SIZE_MAX;
  dev.answer = [&](const SetupPacket& s) {
    if (s.bRequest == 0x22 && s.wValue == 0) bytes_at_dtr_drop = dev.bulk_out_data.size();
    return ScriptedDevice::Answer::kNormal;
  };
  dev.set_attached(true);
  ASSERT_TRUE(host.wait_bound(2 * kSecond));
  auto wait = [&](const std::function<bool()>& cond, sim::Nanos t) {
    return host.wait_until(
        [&] {
          usleep(200);
          return cond();
        },
        t);
  };
  int fd = ::open(pty->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  std::vector<uint8_t> data(40 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
  size_t written = 0;
  ASSERT_TRUE(wait(
      [&] {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n > 0) written += size_t(n);
        return written == data.size();
      },
      5 * kSecond));
  ::close(fd);
  ASSERT_TRUE(wait([&] { return bytes_at_dtr_drop != SIZE_MAX; }, 5 * kSecond));
  EXPECT_EQ(dev.bulk_out_data.size(), data.size());
  EXPECT_EQ(dev.bulk_out_data, data);
  EXPECT_EQ(bytes_at_dtr_drop, data.size());
}

}  // namespace
}  // namespace usbhost_test
