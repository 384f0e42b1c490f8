// The host side (controller, core, cdc-acm, pipe) against a scripted
// function: what goes over the bus, in what order and in which frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "scripted_device.h"
#include "sim/usb_host/usb_host.h"

namespace usbhost_test {
namespace {

using sim::kMicro;
using sim::kMilli;
using sim::kSecond;
using sim::Nanos;
using namespace sim::usb;
using Answer = ScriptedDevice::Answer;

// Runs the USB host against a scripted device in virtual time and checks what the device recorded:
// requests, packet sizes, resets and frames. A typical test attaches the device, waits until the
// driver is bound, acts through the pipe or the core, lets time run on and then compares the
// record. The machine, device and host are shared through the fixture, and the records grow for
// the whole test, so a test notes a count first or clears a list before it acts. Payload bytes
// shift by one every 253 positions, so a lost or repeated packet does not go unnoticed.
std::vector<uint8_t> pattern(size_t n, unsigned seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 31 + i / 253 + seed) & 0xFF);
  return v;
}

class Host : public testing::Test {
 protected:
  // The driver counts as bound before its first class request has reached the device. Waiting for
  // that request here keeps it out of the counts a test takes afterwards. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  void attach_and_bind() {
    dev.set_attached(true);
    ASSERT_TRUE(host.wait_bound(2 * kSecond)) << host.core().state_name();
    // Let the probe's request finish.
    ASSERT_TRUE(run([&] { return !dev.class_requests().empty(); }, 50 * kMilli));
  }
  // Gives false when t passes before the condition holds.
  bool run(const std::function<bool()>& cond, Nanos t) { return host.wait_until(cond, t); }
  // The condition never holds, so the whole of t passes.
  void settle(Nanos t = 20 * kMilli) { host.wait_until([] { return false; }, t); }
  // The start is held to the size of the list, so an n beyond its end gives an empty result
  // instead of an iterator out of range.
  std::vector<std::string> requests_since(size_t n) {
    auto all = dev.class_requests();
    return {all.begin() + std::min(n, all.size()), all.end()};
  }

  // The order of these members matters: the device needs the machine, the host needs both, and the
  // pipe is a reference into the host. They are destroyed in reverse, so the host goes while the
  // machine and device still exist.
  sim::Machine m;
  ScriptedDevice dev{m};
  UsbHost host{m, dev};
  PipeBridge& pipe = host.pipe();
};

TEST_F(Host, EnumeratesAsLinuxDoes) {
  dev.set_attached(true);
  ASSERT_TRUE(host.wait_bound(2 * kSecond));
  settle();
  std::vector<std::string> seen;
  // wIndex holds the language for string requests, so it is printed with the address; the
  // description alone would not show it.
  for (const auto& s : dev.setups) {
    char where[32];
    std::snprintf(where, sizeof where, "@%u lang=%04X ", s.address, s.setup.wIndex);
    seen.push_back(where + s.setup.describe());
  }
  // The 9-byte read fetches just the configuration header, whose total length, 67, sizes the next
  // read. String 0 lists the languages, and the later string reads use 0409 from it.
  const std::vector<std::string> expected = {
      "@0 lang=0000 GET_DESCRIPTOR(DEVICE) wLength=64",
      "@0 lang=0000 SET_ADDRESS(2) wIndex=0 wLength=0",
      "@2 lang=0000 GET_DESCRIPTOR(DEVICE) wLength=18",
      "@2 lang=0000 GET_DESCRIPTOR(CONFIG) wLength=9",
      "@2 lang=0000 GET_DESCRIPTOR(CONFIG) wLength=67",
      "@2 lang=0000 GET_DESCRIPTOR(STRING) wLength=255",
      "@2 lang=0409 GET_DESCRIPTOR(type 3 index 2) wLength=255",
      "@2 lang=0409 GET_DESCRIPTOR(type 3 index 1) wLength=255",
      "@2 lang=0409 GET_DESCRIPTOR(type 3 index 3) wLength=255",
      "@2 lang=0409 GET_DESCRIPTOR(type 3 index 4) wLength=255",
      "@2 lang=0000 SET_CONFIGURATION(1) wIndex=0 wLength=0",
      "@2 lang=0409 GET_DESCRIPTOR(type 3 index 5) wLength=255",
      "@2 lang=0409 GET_DESCRIPTOR(type 3 index 6) wLength=255",
      "@2 lang=0000 SET_LINE_CODING(0) wLength=7",
  };
  EXPECT_EQ(seen, expected);
  // Reset after a stable connection of 100 ms, reset again after the first read.
  ASSERT_EQ(dev.resets.size(), 2u);
  EXPECT_GE(dev.resets[0], 100 * kMilli);
  EXPECT_LT(dev.resets[0], dev.setups[0].time);
  EXPECT_GT(dev.resets[1], dev.setups[0].time);
  EXPECT_LT(dev.resets[1], dev.setups[1].time);
  // The first read is taken in one short packet of the 64 the host expects;
  // the second in packets of bMaxPacketSize0.
  EXPECT_EQ(dev.ep0_in_packets[0], 8u);
  // The 18-byte device descriptor arrives as 8 + 8 + 2. Entry 0 is the single packet of the first
  // read, so the comparison starts at entry 1.
  EXPECT_EQ(std::vector<size_t>(dev.ep0_in_packets.begin() + 1, dev.ep0_in_packets.begin() + 4),
            (std::vector<size_t>{8, 8, 2}));
  // The rate comes first, low byte first: 80 25 00 00 is 0x2580, or 9600. Then follow stop bits,
  // parity and 8 data bits.
  EXPECT_EQ(dev.class_requests().back(), "SET_LINE_CODING(0) wLength=7 80 25 00 00 00 00 08");
  EXPECT_EQ(host.core().strings().at(2), "string 2");
  EXPECT_EQ(host.core().raw_configuration(), ScriptedDevice::config_descriptor());
  EXPECT_EQ(dev.configuration(), 1);
  EXPECT_EQ(host.hc().toggle_errors(), 0u);
}

// The steps form one sequence: each starts from the port state the one before left, so moving or
// removing one changes what later steps send.
TEST_F(Host, PortSettingsReachTheDeviceAsCdcAcmSendsThem) {
  attach_and_bind();
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> sent;
  };
  // The fields are rate, stop bits, parity and data bits, so {115200, 2, 2, 7} goes out as 00 C2
  // 01 00 02 02 07.
  const LineCoding k9600{9600, 0, 0, 8}, k115200{115200, 0, 0, 8}, k7e2{115200, 2, 2, 7}, kB0{0, 2, 2, 7};
  // In the control line state, bit 0 is DTR and bit 1 is RTS: 3 raises both, 2 holds RTS alone.
  // Rate 0 sends no coding, so going back to 7E2 only has to raise DTR again.
  std::vector<Step> steps = {
      {"open", [&] { pipe.open(); }, {"SET_CONTROL_LINE_STATE(3) wLength=0"}},
      {"same settings", [&] { pipe.set_line_coding(k9600); }, {}},
      {"close", [&] { pipe.close(); }, {"SET_CONTROL_LINE_STATE(0) wLength=0"}},
      {"reopen", [&] { pipe.open(); }, {"SET_CONTROL_LINE_STATE(3) wLength=0"}},
      {"115200", [&] { pipe.set_line_coding(k115200); }, {"SET_LINE_CODING(0) wLength=7 00 C2 01 00 00 00 08"}},
      {"7E2", [&] { pipe.set_line_coding(k7e2); }, {"SET_LINE_CODING(0) wLength=7 00 C2 01 00 02 02 07"}},
      {"B0 drops DTR", [&] { pipe.set_line_coding(kB0); }, {"SET_CONTROL_LINE_STATE(2) wLength=0"}},
      {"rate again", [&] { pipe.set_line_coding(k7e2); }, {"SET_CONTROL_LINE_STATE(3) wLength=0"}},
      {"no HUPCL", [&] { pipe.set_line_coding(k7e2, false); }, {}},
      {"close without HUPCL", [&] { pipe.close(); }, {}},
      {"changed while closed", [&] { pipe.set_line_coding(k115200); }, {}},
      {"open applies it", [&] { pipe.open(); },
       {"SET_CONTROL_LINE_STATE(3) wLength=0", "SET_LINE_CODING(0) wLength=7 00 C2 01 00 00 00 08"}},
  };
  // An empty list is a check too: the step must send nothing, as when the settings are unchanged
  // or the port is closed.
  for (const Step& s : steps) {
    size_t before = dev.class_requests().size();
    s.act();
    settle();
    EXPECT_EQ(requests_since(before), s.sent) << s.what;
  }
  EXPECT_TRUE(host.acm().last_error().empty()) << host.acm().last_error();
}

TEST_F(Host, BytesWrittenAfterASettingsChangeWaitForIt) {
  attach_and_bind();
  pipe.open();
  settle();
  // Set only after the port is open, so the coding request made below is the one that hangs.
  dev.answer = [](const SetupPacket& s) {
    return s.bRequest == kCdcSetLineCoding ? Answer::kNakForever : Answer::kNormal;
  };
  pipe.set_line_coding({115200, 0, 0, 8});
  pipe.write(std::string("abc"));
  settle(50 * kMilli);
  EXPECT_TRUE(dev.bulk_out_data.empty()) << "sent before the settings took effect";
  // The request times out; the bytes follow.
  ASSERT_TRUE(run([&] { return dev.bulk_out_data.size() == 3; }, UsbCore::kControlTimeout + 10 * kMilli));
  EXPECT_EQ(host.acm().last_error(), "SET_LINE_CODING(0) wLength=7: timed out");
}

// As Linux's cdc-acm: a write whose length is a multiple of 64 ends with a
// zero-length packet only for a device with the zero-packet quirk.
TEST_F(Host, BulkOutTransfersEndWithAZeroLengthPacketOnMultiplesOf64OnlyWithTheQuirk) {
  attach_and_bind();
  pipe.open();
  EXPECT_FALSE(host.acm().zero_packet_quirk()) << "the quirk is off by default";
  // The device's byte record is not cleared between sizes, unlike its packet list, so the total
  // covers both passes: 2 * 4738 = 9476 bytes.
  size_t total = 0;
  for (bool quirk : {false, true}) {
    host.acm().set_zero_packet_quirk(quirk);
    const uint64_t zlps_before = host.acm().zero_packets();
    uint64_t zlps = 0;
    for (size_t size : {1, 63, 64, 512, 513, 1024, 1280, 1281}) {
      dev.bulk_out_packets.clear();
      auto data = pattern(size, unsigned(size));
      pipe.write(data);
      ASSERT_TRUE(pipe.wait_sent(kSecond)) << size;
      // Transfers of up to 20 packets, each ending short, with its last
      // full packet, or (quirk) with a ZLP.
      std::vector<size_t> want;
      // The zero-length packet belongs to each transfer, not to the write. With the quirk, 1281
      // bytes go as twenty packets of 64, one of 0, then one of 1; 513 bytes go as eight of 64 and
      // one of 1, with no empty packet.
      for (size_t at = 0; at < size; at += 1280) {
        size_t n = std::min<size_t>(1280, size - at);
        for (size_t p = 0; p < n; p += 64) want.push_back(std::min<size_t>(64, n - p));
        if (quirk && n % 64 == 0) {
          want.push_back(0);
          ++zlps;
        }
      }
      EXPECT_EQ(dev.bulk_out_packets, want) << size << (quirk ? " with the quirk" : " without the quirk");
      total += size;
      EXPECT_TRUE(std::equal(data.begin(), data.end(), dev.bulk_out_data.end() - ptrdiff_t(size))) << size;
    }
    // The host's counter runs on over both passes, hence the difference. It is 0 without the quirk
    // and 5 with it, from the sizes 64, 512, 1024, 1280 and 1281.
    EXPECT_EQ(host.acm().zero_packets() - zlps_before, zlps);
  }
  EXPECT_EQ(dev.bulk_out_data.size(), total);
}

// A start of frame every 1 ms from when the last one was due, even when the
// clock reaches each one late (a board whose platform calls cost more than
// the time left to the frame).
TEST_F(Host, FramesFollowEachOtherAtExactly1ms) {
  // Steps of 333 us do not divide 1 ms. If each frame were timed from the late arrival of the
  // last, one would come every fourth step, 1332 us apart, giving about 225 in 300 ms.
  attach_and_bind();
  uint64_t frames = 0;
  const int id = host.hc().on_frame([&] { ++frames; });
  const Nanos t0 = m.now();
  while (m.now() - t0 < 300 * kMilli) m.interrupt_point(333 * kMicro);
  // The listener refers to a local counter, so it is removed before the test returns.
  host.hc().remove_frame_listener(id);
  EXPECT_NEAR(double(frames), 300.0, 1.0);
}

TEST_F(Host, FramesCarryAtMostNineteenBulkPacketsAndControlGoesFirst) {
  attach_and_bind();
  // The idle bulk IN endpoint is polled once a frame, not every 100 us: its
  // NAKs would take the bus time of the nineteenth packet.
  host.hc().set_bulk_nak_retry(kMilli);
  pipe.open();
  settle();
  // 256 KiB is 4096 packets of 64 bytes. At 19 a frame that takes at least 216 frames, so the
  // stream is still running when the control request is made 50 ms in.
  auto data = pattern(256 * 1024);
  pipe.write(data);
  // A control request in the middle of the stream is served in its frame.
  settle(50 * kMilli);
  size_t before = host.hc().control_log().size();
  Nanos asked = m.now();
  pipe.set_line_coding({57600, 0, 0, 8});
  ASSERT_TRUE(run([&] { return host.hc().control_log().size() > before; }, 10 * kMilli));
  EXPECT_LE(host.hc().control_log().back().completed - asked, 2 * kMilli);
  ASSERT_TRUE(pipe.wait_sent(2 * kSecond));
  EXPECT_EQ(dev.bulk_out_data, data);
  // The maximum must equal 19: a higher value breaks the frame's limit, and a lower one means the
  // host left bus time unused.
  unsigned most = 0;
  for (unsigned n : host.hc().bulk_packets_per_frame()) most = std::max(most, n);
  EXPECT_EQ(most, 19u);
}

TEST_F(Host, NakedPacketsAreRetriedUntilTheDeviceTakesThem) {
  attach_and_bind();
  pipe.open();
  dev.nak_bulk_out = true;
  auto data = pattern(5000);
  pipe.write(data);
  settle(30 * kMilli);
  EXPECT_TRUE(dev.bulk_out_data.empty());
  dev.nak_bulk_out = false;
  ASSERT_TRUE(pipe.wait_sent(kSecond));
  EXPECT_EQ(dev.bulk_out_data, data);

  // IN: polled while the device has nothing, read as soon as it has.
  settle(30 * kMilli);
  // Another seed makes these bytes differ from those sent out, so data from the wrong direction
  // would not match.
  auto back = pattern(3000, 7);
  dev.queue_bulk_in(back);
  ASSERT_TRUE(pipe.wait_for_bytes(back.size(), 100 * kMilli));
  EXPECT_EQ(pipe.read_all(), back);
}

TEST_F(Host, StallsTimeOutsAndSilenceAreReported) {
  attach_and_bind();
  struct Case {
    Answer answer;
    Status status;
    // A stall and silence must be reported within 5 ms; only endless NAKs may use up the control
    // timeout.
    Nanos within;
  } cases[] = {
      {Answer::kStall, Status::kStall, 5 * kMilli},
      {Answer::kNakForever, Status::kTimeout, UsbCore::kControlTimeout + 5 * kMilli},
      {Answer::kSilent, Status::kProtocol, 5 * kMilli},
  };
  for (const Case& c : cases) {
    // Only request 0x42 gets the scripted answer, so other requests to the device still succeed.
    dev.answer = [&](const SetupPacket& s) { return s.bRequest == 0x42 ? c.answer : Answer::kNormal; };
    std::optional<Status> got;
    Nanos start = m.now();
    host.core().control(SetupPacket{0xC0, 0x42, 0, 0, 4}, {}, [&](const TransferResult& r) { got = r.status; });
    ASSERT_TRUE(run([&] { return got.has_value(); }, c.within)) << int(c.answer);
    EXPECT_EQ(*got, c.status) << int(c.answer);
    // With the limit on the wait above, this holds the report to between the timeout and 5 ms
    // after it.
    if (c.status == Status::kTimeout) {
      EXPECT_GE(m.now() - start, UsbCore::kControlTimeout);
    }
  }
}

// A board that serves a host for days keeps its memory: the record of
// control transfers holds the last ones only, newest last.
TEST_F(Host, TheControlRecordKeepsTheLastTransfersOnly) {
  attach_and_bind();
  const size_t limit = sim::usb::HostController::kControlHistory;
  size_t done = 0;
  // One and a half times the limit plus 10 makes the record overflow. The index travels in wValue,
  // so the last entry must carry limit + limit / 2 + 9.
  for (size_t i = 0; i < limit + limit / 2 + 10; ++i) {
    host.core().control(SetupPacket{0xC0, 0x42, uint16_t(i), 0, 4}, {}, [&](const TransferResult&) { ++done; });
    ASSERT_TRUE(run([&] { return done == i + 1; }, 10 * kMilli)) << i;
    // Checked after each transfer, so the record may not exceed the limit even for a moment
    // between trims.
    ASSERT_LE(host.hc().control_log().size(), limit) << i;
  }
  EXPECT_EQ(host.hc().control_log().back().setup.wValue, uint16_t(limit + limit / 2 + 9));
}

TEST_F(Host, NotificationsArePolledAtTheirIntervalAndPutTogether) {
  attach_and_bind();
  pipe.open();
  settle(10 * kMilli);
  // The serial-state notification in two packets: header, then its data.
  dev.notify_in.push_back({0xA1, 0x20, 0, 0, 0, 0, 2, 0});
  // The header's last two bytes announce 2 bytes of data, so the state is complete only with this
  // packet: 03 00, low byte first, is 0x0003.
  dev.notify_in.push_back({0x03, 0x00});
  int polls = dev.notify_polls;
  // At one frame per millisecond this is 1280 frames, and 1280 / 128 = 10 polls wherever in the
  // interval the wait begins.
  settle(1280 * kMilli);
  EXPECT_EQ(host.acm().serial_state(), 0x0003);
  EXPECT_EQ(dev.notify_polls - polls, 10) << "every 128 frames";
}

TEST_F(Host, BulkInStallIsClearedAndReadingGoesOn) {
  attach_and_bind();
  // Set before the port opens, so the stall is in place when reading starts.
  dev.stall_bulk_in = 1;
  pipe.open();
  auto data = pattern(200);
  dev.queue_bulk_in(data);
  ASSERT_TRUE(pipe.wait_for_bytes(data.size(), 100 * kMilli));
  EXPECT_EQ(pipe.read_all(), data);
  auto it = std::find_if(dev.setups.begin(), dev.setups.end(),
                         [](const auto& s) { return s.setup.bRequest == kClearFeature; });
  ASSERT_NE(it, dev.setups.end());
  // The request goes to the endpoint (type 0x02), and 0x82 names endpoint 2 in the IN direction.
  EXPECT_EQ(it->setup, (SetupPacket{0x02, kClearFeature, kFeatureEndpointHalt, 0x82, 0}));
}

TEST_F(Host, AFullReceiveBufferStopsReadingUntilTheProgramReads) {
  attach_and_bind();
  pipe.open();
  pipe.set_reading(false);
  auto data = pattern(100 * 1024, 3);
  dev.queue_bulk_in(data);
  settle(300 * kMilli);
  EXPECT_TRUE(host.acm().throttled());
  EXPECT_GE(host.acm().available(), CdcAcm::kReceiveLimit);
  // The count may pass the limit by at most 2 * 128 = 256 bytes; the rest must stay in the device,
  // so nothing is dropped.
  EXPECT_LT(host.acm().available(), CdcAcm::kReceiveLimit + 2 * 128 + 1);
  EXPECT_FALSE(dev.bulk_in.empty()) << "the rest waits in the device";
  pipe.set_reading(true);
  ASSERT_TRUE(pipe.wait_for_bytes(data.size(), kSecond));
  EXPECT_EQ(pipe.read_all(), data);
}

TEST_F(Host, ResumeAsksTheDeviceForItsStatus) {
  attach_and_bind();
  host.core().suspend();
  int sofs = dev.sofs;
  settle(10 * kMilli);
  EXPECT_EQ(dev.sofs, sofs) << "no frames while suspended";
  host.core().resume();
  ASSERT_TRUE(run([&] { return dev.setups.back().setup.bRequest == kGetStatus; }, 30 * kMilli));
  settle();
  EXPECT_EQ(dev.resumes, 1);
  EXPECT_EQ(host.core().state(), UsbCore::State::kConfigured);
  // Still the first probe: a resume that succeeds keeps the driver bound and does not enumerate
  // again.
  EXPECT_EQ(host.acm().probes(), 1);

  // A device that does not answer it is taken as gone and enumerated anew.
  dev.answer = [](const SetupPacket& s) { return s.bRequest == kGetStatus ? Answer::kStall : Answer::kNormal; };
  host.core().suspend();
  settle(10 * kMilli);
  host.core().resume();
  ASSERT_TRUE(run([&] { return host.acm().probes() == 2; }, 2 * kSecond));
  // Two resets from the first enumeration and two from the second; the resume that succeeded added
  // none.
  EXPECT_EQ(dev.resets.size(), 4u);
}

TEST_F(Host, DisconnectUnbindsAndAReconnectEnumeratesAgain) {
  attach_and_bind();
  pipe.open();
  dev.set_attached(false);
  settle();
  EXPECT_FALSE(host.acm().bound());
  EXPECT_EQ(host.core().state(), UsbCore::State::kDetached);
  dev.set_attached(true);
  ASSERT_TRUE(host.wait_bound(2 * kSecond));
  // The first enumeration gave address 2; the next one moves on instead of using it again.
  EXPECT_EQ(dev.address(), 3) << "a new address";
  EXPECT_EQ(host.acm().probes(), 2);
}

TEST_F(Host, EnumerationGivesUpAfterThreeAttempts) {
  // The first descriptor read still works, so each attempt gets as far as its second reset before
  // it fails: 3 * 2 = 6.
  dev.answer = [](const SetupPacket& s) { return s.bRequest == kSetAddress ? Answer::kSilent : Answer::kNormal; };
  dev.set_attached(true);
  ASSERT_TRUE(run([&] { return host.core().state() == UsbCore::State::kFailed; }, 5 * kSecond));
  EXPECT_EQ(dev.resets.size(), 6u) << "two resets per attempt";
  EXPECT_EQ(host.core().log().back(), "unable to enumerate USB device");
  EXPECT_FALSE(host.acm().bound());
}

TEST(HostLifetime, AHostGoneMidEnumerationLeavesNoEventBehind) {
  sim::Machine m;
  ScriptedDevice dev{m};
  dev.set_attached(true);
  // The first reset comes no sooner than 100 ms after the connection, so each cut destroys the
  // host at a different point after that. The machine and device outlive every host.
  for (Nanos cut : {105 * kMilli, 152 * kMilli, 165 * kMilli, 230 * kMilli}) {
    {
      UsbHost host{m, dev};
      host.pipe().write(pattern(100));
      m.run_for(cut);  // inside a reset, its recovery, the address settle, ...
    }
    // Time runs on without the host, so an event it left in the queue would come due here and call
    // into freed memory.
    m.run_for(100 * kMilli);
  }
  SUCCEED() << "nothing ran into a destroyed host (the sanitizer run checks)";
}

TEST(Descriptors, MalformedConfigurationsAreRefused) {
  auto good = ScriptedDevice::config_descriptor();
  struct Case {
    const char* what;
    // Each case spoils one thing. Byte 2 is the low byte of the total length, 67. Byte 9 is the
    // length of the first descriptor after the header, and 0 there would never move a parser on.
    // Byte 60 starts the last 7-byte descriptor, so a length of 40 would reach 100. Byte 37 starts
    // an endpoint descriptor, which needs 7 bytes, not 3.
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"too short", [](auto& d) { d.resize(8); }},
      {"total beyond the data", [](auto& d) { d[2] = 200; }},
      {"total below 9", [](auto& d) { d[2] = 4; }},
      {"zero-length descriptor", [](auto& d) { d[9] = 0; }},
      {"descriptor past the total", [](auto& d) { d[60] = 40; }},
      {"short endpoint", [](auto& d) { d[37] = 3; }},
  };
  std::string error;
  // The unspoiled descriptor must pass first, so that a refusal below comes from the change made
  // to it.
  ASSERT_TRUE(parse_configuration(good, &error)) << error;
  for (const Case& c : cases) {
    auto d = good;
    c.spoil(d);
    // Cleared so that each refusal has to give its own message.
    error.clear();
    EXPECT_FALSE(parse_configuration(d, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  EXPECT_FALSE(parse_string_descriptor(std::vector<uint8_t>{40, 3, 'a', 0}));  // longer than the data
  // Length 6 is a 2-byte header and two UTF-16 units, low byte first; 0x00E9 becomes the two UTF-8
  // bytes C3 A9.
  EXPECT_EQ(parse_string_descriptor(std::vector<uint8_t>{6, 3, 'h', 0, 0xE9, 0}), "h\xC3\xA9");
}

}  // namespace
}  // namespace usbhost_test
