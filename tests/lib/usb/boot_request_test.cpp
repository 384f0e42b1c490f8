// The host's request to go back to the boot loader (usb_EnableBootRequest):
// what the host's cdc-acm driver sends when a program sets the line to
// 1200 bit/s and closes the port, and the device leaving the bus, the
// mailbox write and the reset pulse that answer it, against everything
// that must not look like it.
#include <optional>

#include "sim/devices/kbc.h"
#include "sim/usb_host/usb_host.h"
#include "usb_fixture.h"

namespace usbtest {
namespace {

using namespace sim::usb;

constexpr uint16_t kMailboxPort = 0xF21A;

class BootRequest : public testing::Test {
 protected:
  void SetUp() override {
    dev = CreateUSBDevice();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(usb_SetUSBPins(dev, 7, 0, 7, 1));
    ASSERT_TRUE(usb_Init(dev));
    ASSERT_TRUE(host.wait_bound(3 * sim::kSecond));
    run(20 * sim::kMilli);
  }
  void TearDown() override {
    if (dev) usb_Close(dev);
  }
  void run(sim::Nanos t) { board.machine().run_for(t); }
  void set_rate(uint32_t rate) {
    LineCoding c = host.acm().termios();
    c.rate = rate;
    host.acm().set_termios(c);
  }
  // The time of the first write of `value` to `port` since tracing began.
  std::optional<sim::Nanos> written(uint16_t port, uint32_t value) {
    for (const sim::BusCycle& c : board.machine().port_trace())
      if (c.kind == sim::BusCycle::kOut && c.port == port && c.value == value) return c.time;
    return std::nullopt;
  }

  sim::Board board;
  sim::Kbc& kbc = board.machine().make<sim::Kbc>(board.machine());
  UsbHost host{board};
  usb_device* dev = nullptr;
};

TEST_F(BootRequest, TheHostsRequestAndWhatIsNotOne) {
  enum class Host { kTouchAndClose, kTouchAndHangUp, kTouchThenReopen, kCloseAt9600, kTouchStayingOpen };
  struct Case {
    const char* what;
    bool enable, disable_after;
    Host host;
    bool resets;
  };
  const Case cases[] = {
      {"1200 bit/s, then the port closed", true, false, Host::kTouchAndClose, true},
      {"1200 bit/s, then the rate 0 drops DTR with the port open", true, false, Host::kTouchAndHangUp, true},
      {"opened again at once: the request holds", true, false, Host::kTouchThenReopen, true},
      {"closed at 9600 bit/s", true, false, Host::kCloseAt9600, false},
      {"1200 bit/s with DTR held", true, false, Host::kTouchStayingOpen, false},
      {"a program that did not ask for it", false, false, Host::kTouchAndClose, false},
      {"a program that asked and withdrew", true, true, Host::kTouchAndClose, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const uint64_t resets = kbc.resets();
    if (c.enable) {
      ASSERT_TRUE(usb_EnableBootRequest(dev));
    }
    if (c.disable_after) usb_DisableBootRequest(dev);
    CdcAcm& acm = host.acm();
    ASSERT_TRUE(acm.open());
    set_rate(9600);
    run(10 * sim::kMilli);
    board.machine().trace_ports(true);
    const sim::Nanos start = board.machine().now();
    switch (c.host) {
      case Host::kTouchAndClose:
        set_rate(1200);
        acm.close();
        break;
      case Host::kTouchAndHangUp:
        set_rate(1200);
        set_rate(0);
        break;
      case Host::kTouchThenReopen:
        set_rate(1200);
        acm.close();
        run(3 * sim::kMilli);
        acm.open();
        break;
      case Host::kCloseAt9600:
        acm.close();
        break;
      case Host::kTouchStayingOpen:
        set_rate(1200);
        break;
    }
    run(100 * sim::kMilli);
    board.machine().trace_ports(false);
    const auto mailbox = written(kMailboxPort, 0x5A);
    const auto pulse = written(sim::kbc_reg::kCommand, sim::kbc_cmd::kPulseReset);
    EXPECT_EQ(kbc.resets() - resets, c.resets ? 1u : 0u);
    EXPECT_EQ(host.acm().bound(), !c.resets) << "the device leaves the bus before the reset";
    EXPECT_EQ(mailbox.has_value(), c.resets);
    EXPECT_EQ(pulse.has_value(), c.resets);
    if (mailbox && pulse) {
      EXPECT_LT(*mailbox, *pulse);  // the request for a session is in place before the reset
      // The host's request has had its status stage long before.
      EXPECT_GE(*pulse - start, 15 * sim::kMilli);
      EXPECT_TRUE(acm.last_error().empty()) << acm.last_error();
    }
  }
}

TEST_F(BootRequest, NullDeviceIsRefused) {
  EXPECT_EQ(stderr_of([] { EXPECT_FALSE(usb_EnableBootRequest(nullptr)); }),
            "usb_EnableBootRequest: USB device is null.\n");
  EXPECT_EQ(stderr_of([] { usb_DisableBootRequest(nullptr); }), "usb_DisableBootRequest: USB device is null.\n");
}

}  // namespace
}  // namespace usbtest
