// The driver end to end against the host model: enumeration as the host's
// USB core does it, the cdc-acm driver opening and closing the port, a
// megabyte each way through a program that reads slowly, and bus events
// the host causes (reset, suspend and resume).
#include <algorithm>
#include <optional>

#include "sim/usb_host/usb_host.h"
#include "usb_fixture.h"

namespace usbtest {
namespace {

using namespace sim::usb;

std::vector<uint8_t> stream(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    v[i] = uint8_t(seed >> 24);
  }
  return v;
}

class HostSide : public testing::Test {
 protected:
  void SetUp() override {
    dev = CreateUSBDevice();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(usb_SetUSBPins(dev, 7, 0, 7, 1));
    ASSERT_TRUE(usb_Init(dev));
    usb_SetTimeOut(dev, 2000);
    ASSERT_TRUE(host.wait_bound(3 * sim::kSecond));
  }
  void TearDown() override {
    if (dev) usb_Close(dev);
  }
  void run(sim::Nanos t) { board.machine().run_for(t); }

  sim::Board board;
  UsbHost host{board};
  usb_device* dev = nullptr;
};

TEST_F(HostSide, EnumerationEndsReadyWithTheProbesLineCoding) {
  run(20 * sim::kMilli);  // the probe's request completes after the binding
  EXPECT_EQ(host.core().state(), UsbCore::State::kConfigured);
  EXPECT_EQ(host.core().enumerations(), 1);
  EXPECT_EQ(usb_State(dev), USB_STATE_READY);
  EXPECT_TRUE(usb_Ready(dev));
  EXPECT_EQ(bytes_of(usb_GetLineCoding(dev), 7), (LineCoding{9600, 0, 0, 8}.bytes()));
  // The host's first look at the device got the short answer.
  const auto& log = host.core().log();
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& l) { return l.find("wLength=64 -> 8 bytes") != std::string::npos; }),
            log.end());
  // What the host read is byte for byte the device's tables.
  EXPECT_EQ(host.core().raw_device_descriptor(), bytes_of(&desc_Device, sizeof desc_Device));
  EXPECT_EQ(host.core().raw_configuration(), bytes_of(&desc_Config_Set, sizeof desc_Config_Set));
  for (const auto& [index, raw] : host.core().raw_strings()) {
    SCOPED_TRACE(int(index));
    ASSERT_LT(index, USB_STRING_COUNT);
    EXPECT_EQ(raw, bytes_of(&StringDescTable[index], StringDescTable[index].bLength));
  }
  EXPECT_EQ(host.core().strings().at(1), "ZUL Electronics INC.");
  EXPECT_EQ(host.core().strings().at(2), "KavrinQM USB Device");
  EXPECT_EQ(host.core().strings().at(3), "1.0.0");
}

// What a host program gets back from requests through the host's USB core
// (as with usb_control_msg): the answer, or the stall that refuses it.
TEST_F(HostSide, RequestsThroughTheHostStack) {
  struct Case {
    const char* what;
    SetupPacket setup;
    std::vector<uint8_t> out;
    Status status;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"Get_Status", {0x80, kGetStatus, 0, 0, 2}, {}, Status::kOk, {0, 0}},
      {"Get_Configuration", {0x80, kGetConfiguration, 0, 0, 1}, {}, Status::kOk, {1}},
      {"Get_Interface 1", {0x81, kGetInterface, 0, 1, 1}, {}, Status::kStall, {}},  // ready: not answered
      {"string 7", get_descriptor(3, 7, 255), {}, Status::kStall, {}},
      {"type 4", get_descriptor(4, 0, 255), {}, Status::kStall, {}},
      {"configuration, wLength 9", get_descriptor(2, 0, 9), {}, Status::kOk, bytes_of(&desc_Config_Set, 9)},
      {"Get_Line_Coding", {0xA1, kCdcGetLineCoding, 0, 0, 255}, {}, Status::kOk, LineCoding{9600, 0, 0, 8}.bytes()},
      {"Send_Break", {0x21, kCdcSendBreak, 100, 0, 0}, {}, Status::kOk, {}},
      {"class request 0x24", {0x21, 0x24, 0, 0, 0}, {}, Status::kStall, {}},
      {"vendor read", {0xC0, 1, 0, 0, 4}, {}, Status::kStall, {}},
      {"Set_Feature remote wake-up", {0x00, kSetFeature, kFeatureRemoteWakeup, 0, 0}, {}, Status::kStall, {}},
      {"Set_Descriptor string 7", {0x00, kSetDescriptor, 0x0307, 0, 4}, {4, 3, 'x', 0}, Status::kStall, {}},
  };
  run(20 * sim::kMilli);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<TransferResult> result;
    host.core().control(c.setup, c.out, [&](const TransferResult& r) { result = r; });
    ASSERT_TRUE(host.wait_until([&] { return result.has_value(); }, 100 * sim::kMilli));
    EXPECT_EQ(name(result->status), name(c.status));
    if (c.status == Status::kOk) {
      EXPECT_EQ(result->data, c.data);
    }
  }
  EXPECT_EQ(dev->break_value, 100);
  EXPECT_EQ(usb_State(dev), USB_STATE_READY);
}

TEST_F(HostSide, OpeningClosingAndNewLineSettings) {
  PipeBridge& port = host.pipe();
  ASSERT_TRUE(port.open());
  run(20 * sim::kMilli);
  EXPECT_EQ(usb_GetControlLineState(dev), kCdcDtr | kCdcRts);
  EXPECT_EQ(usb_State(dev), USB_STATE_READY);
  port.close();
  run(20 * sim::kMilli);
  EXPECT_EQ(usb_GetControlLineState(dev), 0);
  EXPECT_EQ(usb_State(dev), USB_STATE_CONFIGURED);
  // Reopened with the same settings: the host sends no line coding, only
  // DTR; the line was set since the configuration, so the device is ready.
  const size_t codings = host.acm().line_codings_sent();
  ASSERT_TRUE(port.open());
  run(20 * sim::kMilli);
  EXPECT_EQ(host.acm().line_codings_sent(), codings);
  EXPECT_EQ(usb_State(dev), USB_STATE_READY);
  uint8_t b = 1;
  EXPECT_EQ(usb_Send(dev, &b, 1), 1);
  port.close();
  run(20 * sim::kMilli);
  EXPECT_EQ(usb_State(dev), USB_STATE_CONFIGURED);
  port.set_line_coding(LineCoding{115200, 0, 0, 8});
  ASSERT_TRUE(port.open());
  run(20 * sim::kMilli);
  EXPECT_EQ(usb_State(dev), USB_STATE_READY);
  EXPECT_EQ(bytes_of(usb_GetLineCoding(dev), 7), coding_115200_8n1());
}

// A host program sets the configuration the device already has (usbfs
// does): the request is accepted in the configured and the ready state, and
// both sides start their bulk pipes again from DATA0, so nothing the host
// sends next is taken for a repeated packet and dropped.
TEST_F(HostSide, SetConfigurationAgainRestartsTheBulkToggles) {
  PipeBridge& port = host.pipe();
  ASSERT_TRUE(port.open());
  run(20 * sim::kMilli);
  for (int ready : {1, 0}) {
    SCOPED_TRACE(ready ? "ready" : "configured");
    if (!ready) {
      port.close();
      run(20 * sim::kMilli);
    }
    ASSERT_EQ(usb_State(dev), ready ? USB_STATE_READY : USB_STATE_CONFIGURED);
    // One packet first, so that the toggles stand at DATA1.
    const std::vector<uint8_t> one = stream(10, 5);
    if (ready) {
      port.write(one);
      ASSERT_TRUE(host.wait_until([&] { return usb_QueryRxQueue(dev) == 10; }, 100 * sim::kMilli));
      usb_FlushRxQueue(dev);
    }
    std::optional<TransferResult> result;
    host.core().control({0x00, kSetConfiguration, 1, 0, 0}, {}, [&](const TransferResult& r) { result = r; });
    ASSERT_TRUE(host.wait_until([&] { return result.has_value(); }, 100 * sim::kMilli));
    EXPECT_EQ(name(result->status), name(Status::kOk));
    EXPECT_EQ(usb_State(dev), ready ? USB_STATE_READY : USB_STATE_CONFIGURED);
  }
  // The host restarts its pipes, as its core does after the request.
  host.hc().reset_endpoint(host.core().address(), 0x02);
  host.hc().reset_endpoint(host.core().address(), 0x82);
  ASSERT_TRUE(port.open());
  run(20 * sim::kMilli);
  ASSERT_EQ(usb_State(dev), USB_STATE_READY);
  const std::vector<uint8_t> twenty = stream(20, 6);
  port.write(twenty);
  ASSERT_TRUE(host.wait_until([&] { return usb_QueryRxQueue(dev) == 20; }, 100 * sim::kMilli));
  std::vector<uint8_t> got(20);
  EXPECT_EQ(usb_Receive(dev, got.data(), 20), 20);
  EXPECT_EQ(got, twenty);
  EXPECT_EQ(host.hc().toggle_errors(), 0u);
}

// A megabyte each way at once, with a program that reads in bursts and
// lets the receive queue fill up to its threshold between them.
TEST_F(HostSide, AMegabyteEachWayWithASlowReader) {
  constexpr size_t kSize = 1 << 20;
  const std::vector<uint8_t> to_device = stream(kSize, 1), to_host = stream(kSize, 2);
  uint64_t out_naks = 0;
  host.hc().on_transaction([&](const Transaction& t) {
    if (t.kind == Transaction::kOut && t.endpoint == 2 && t.handshake == Handshake::kNak) ++out_naks;
  });
  PipeBridge& port = host.pipe();
  ASSERT_TRUE(port.open());
  port.write(to_device);

  std::vector<uint8_t> got_device, got_host;
  got_device.reserve(kSize);
  got_host.reserve(kSize);
  size_t sent = 0;
  int peak = 0;
  while (got_device.size() < kSize || got_host.size() < kSize) {
    // The program's pass: send a little, read a little.
    if (sent < kSize) {
      int n = usb_Send(dev, to_host.data() + sent, int(std::min<size_t>(1000, kSize - sent)));
      ASSERT_GT(n, 0) << "at " << sent;
      sent += size_t(n);
    }
    peak = std::max(peak, usb_QueryRxQueue(dev));
    for (int i = 0; i < 700 && usb_QueryRxQueue(dev) > 0; ++i) got_device.push_back(uint8_t(usb_Read(dev)));
    // The host side takes what has arrived; the board runs on meanwhile.
    port.wait_until([] { return false; }, 2 * sim::kMilli);
    std::vector<uint8_t> chunk = port.read_all();
    got_host.insert(got_host.end(), chunk.begin(), chunk.end());
    ASSERT_LT(board.machine().now(), 60 * sim::kSecond) << got_device.size() << " / " << got_host.size();
  }
  EXPECT_TRUE(got_device == to_device);
  EXPECT_TRUE(got_host == to_host);
  EXPECT_GE(peak, 4096 - USB_RX_HEADROOM);  // the queue reached its threshold...
  EXPECT_GT(out_naks, 0u);                  // ...and the host was held off meanwhile
  EXPECT_EQ(host.hc().toggle_errors(), 0u);
}

TEST_F(HostSide, ResetInTheMiddleOfATransferAndEnumerationAgain) {
  PipeBridge& port = host.pipe();
  ASSERT_TRUE(port.open());
  port.write(stream(3000, 5));
  std::vector<uint8_t> out = stream(3000, 6);
  ASSERT_EQ(usb_Send(dev, out.data(), 3000), 3000);
  run(1 * sim::kMilli);
  ASSERT_GT(usb_QueryRxQueue(dev) + usb_QueryTxQueue(dev), 0);
  host.core().reset_device();
  ASSERT_TRUE(host.wait_until([&] { return usb_State(dev) == USB_STATE_DEFAULT; }, 200 * sim::kMilli));
  EXPECT_EQ(usb_QueryRxQueue(dev), 0);
  EXPECT_EQ(usb_QueryTxQueue(dev), 0);
  EXPECT_FALSE(usb_Ready(dev));
  ASSERT_TRUE(host.wait_bound(3 * sim::kSecond)) << [&] {
    std::string all;
    for (const auto& l : host.core().log()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(host.core().enumerations(), 2);
  EXPECT_EQ(usb_State(dev), USB_STATE_READY);
  port.read_all();
  ASSERT_TRUE(port.open());
  run(10 * sim::kMilli);
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(usb_Send(dev, hello.data(), 5), 5);
  ASSERT_TRUE(port.wait_for_bytes(5, 100 * sim::kMilli));
  EXPECT_EQ(port.read_all(), hello);
  port.write(hello);
  std::vector<uint8_t> back(5);
  EXPECT_EQ(usb_Receive(dev, back.data(), 5), 5);
  EXPECT_EQ(back, hello);
}

TEST_F(HostSide, SerialStateReachesTheHostAndFollowsChanges) {
  ASSERT_TRUE(host.pipe().open());  // the host polls the notification endpoint while open
  run(10 * sim::kMilli);
  usb_SetSerialState(dev, 0x0003);  // DCD and DSR
  ASSERT_TRUE(host.wait_until([&] { return host.acm().serial_state() == 0x0003; }, 2 * sim::kSecond));
  // Once running, the notification carries whatever the state is now.
  usb_SetSerialState(dev, 0x0001);
  ASSERT_TRUE(host.wait_until([&] { return host.acm().serial_state() == 0x0001; }, 2 * sim::kSecond));
  usb_SetSerialState(dev, 0x0041);
  ASSERT_TRUE(host.wait_until([&] { return host.acm().serial_state() == 0x0041; }, 2 * sim::kSecond));
  EXPECT_EQ(host.acm().last_error(), "");
}

TEST_F(HostSide, SuspendAndResumeKeepTheDevice) {
  host.core().suspend();
  ASSERT_TRUE(host.wait_until([&] { return usb_State(dev) == USB_STATE_POWERED; }, 100 * sim::kMilli));
  EXPECT_FALSE(usb_Ready(dev));
  host.core().resume();
  ASSERT_TRUE(host.wait_until([&] { return usb_State(dev) == USB_STATE_READY; }, 200 * sim::kMilli));
  run(20 * sim::kMilli);
  // The host's Get_Status after the resume was answered: no new enumeration.
  EXPECT_EQ(host.core().state(), UsbCore::State::kConfigured);
  EXPECT_EQ(host.core().enumerations(), 1);
}

TEST_F(HostSide, SendToAHostThatDoesNotReadReturnsAfterTheTimeOut) {
  // Bound, line coding set by the probe, but nobody has opened the port:
  // the host reads nothing.
  std::vector<uint8_t> data = stream(6000, 9);
  const sim::Nanos t0 = board.machine().now();
  EXPECT_EQ(usb_Send(dev, data.data(), 6000), 4096 + 64);
  EXPECT_GE(board.machine().now() - t0, 2 * sim::kSecond);
  EXPECT_LT(board.machine().now() - t0, 2 * sim::kSecond + 100 * sim::kMilli);
  ASSERT_TRUE(host.pipe().open());
  ASSERT_TRUE(host.pipe().wait_for_bytes(4096 + 64, 200 * sim::kMilli));
  EXPECT_EQ(host.pipe().read_all(), std::vector<uint8_t>(data.begin(), data.begin() + 4096 + 64));
  usb_FlushWFIFO(dev);
  EXPECT_TRUE(usb_TxQueueEmpty(dev));
}

}  // namespace
}  // namespace usbtest
