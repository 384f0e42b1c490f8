// The bulk data path at packet level: packet sizes and zero-length packets,
// the receive threshold that holds the host off, time-outs of usb_Send and
// usb_Read, bus reset, suspend and resume, the activity LEDs and the halt
// feature of the bulk endpoints.
#include <numeric>

#include "usb_fixture.h"

namespace usbtest {
namespace {

using namespace sim::usb;

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 31 + (i >> 8));
  return v;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> all;
  for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<size_t> sizes(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<size_t> s;
  for (const auto& p : packets) s.push_back(p.size());
  return s;
}

std::vector<uint8_t> read_n(usb_device* dev, size_t n) {
  std::vector<uint8_t> got;
  for (size_t i = 0; i < n; ++i) {
    int c = usb_Read(dev);
    if (c == USB_NO_DATA) break;
    got.push_back(uint8_t(c));
  }
  return got;
}

class Bulk : public UsbDevice {
 protected:
  void SetUp() override {
    UsbDevice::SetUp();
    make_ready();
  }
  // Sends `data` to the device in 64-byte packets; the handshakes.
  std::vector<Handshake> host_sends(const std::vector<uint8_t>& data) {
    std::vector<Handshake> hs;
    for (size_t off = 0; off < data.size(); off += 64) {
      size_t n = std::min<size_t>(64, data.size() - off);
      hs.push_back(bus.bulk_out(std::span(data.data() + off, n)));
    }
    return hs;
  }
  bool led_lit(sim::GpioPin led) { return !board.gpio().level(led); }
  void run_frames(int n) {
    uint16_t target = uint16_t((bus.frame() + n) & 0x7FF);
    while (bus.frame() != target) bus.run(50 * sim::kMicro);
  }
};

TEST_F(Bulk, FullLastPacketsAreFollowedByAZeroLengthPacket) {
  struct Case {
    size_t n;
    std::vector<size_t> packets;
  };
  std::vector<size_t> eight(8, 64), sixteen(16, 64);
  const Case cases[] = {
      {1, {1}},
      {63, {63}},
      {64, {64, 0}},
      {512, [&] { auto v = eight; v.push_back(0); return v; }()},
      {513, [&] { auto v = eight; v.push_back(1); return v; }()},
      {1024, [&] { auto v = sixteen; v.push_back(0); return v; }()},
  };
  uint8_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<uint8_t> data = pattern(c.n, seed++);
    ASSERT_EQ(usb_Send(dev, data.data(), int(data.size())), int(c.n));
    auto packets = bus.drain_in();
    EXPECT_EQ(sizes(packets), c.packets);
    EXPECT_EQ(joined(packets), data);
    EXPECT_TRUE(usb_TxQueueEmpty(dev));
  }
  usb_FlushWFIFO(dev);  // idle: returns at once
}

TEST_F(Bulk, TheReceiveThresholdHoldsTheHostOffUntilTheProgramReads) {
  std::vector<uint8_t> data = pattern(49 * 64, 7);
  std::vector<Handshake> hs = host_sends(std::vector<uint8_t>(data.begin(), data.begin() + 48 * 64));
  EXPECT_EQ(hs, std::vector<Handshake>(48, Handshake::kAck));
  EXPECT_EQ(usb_QueryRxQueue(dev), 3072);
  std::span<const uint8_t> last(data.data() + 48 * 64, 64);
  EXPECT_EQ(bus.bulk_out(last), Handshake::kNak);  // 1024 free is not enough
  EXPECT_EQ(usb_QueryRxQueue(dev), 3072);
  EXPECT_EQ(usb_Read(dev), data[0]);  // below the threshold: armed again
  EXPECT_EQ(bus.bulk_out(last), Handshake::kAck);
  EXPECT_EQ(usb_QueryRxQueue(dev), 3071 + 64);
  std::vector<uint8_t> rest = read_n(dev, 3071 + 64);
  EXPECT_EQ(rest, std::vector<uint8_t>(data.begin() + 1, data.end()));
  EXPECT_TRUE(usb_RxQueueEmpty(dev));
}

// usb_Receive takes what is waiting in blocks, with the results of one
// usb_Read per byte: the same bytes in order across the queue's wrap, the
// rest left queued, the re-arm of a parked endpoint, and a short count
// once a byte does not come within the time-out.
TEST_F(Bulk, ReceiveGivesTheBytesOfOneReadPerByte) {
  usb_SetTimeOut(dev, 50);
  // Move the queue's head near the end of its storage, so the blocks wrap.
  host_sends(pattern(60 * 64 / 2, 1));
  ASSERT_EQ(read_n(dev, 60 * 32).size(), size_t(60 * 32));
  std::vector<uint8_t> data = pattern(49 * 64, 3);
  EXPECT_EQ(host_sends(std::vector<uint8_t>(data.begin(), data.begin() + 48 * 64)),
            std::vector<Handshake>(48, Handshake::kAck));
  std::span<const uint8_t> last(data.data() + 48 * 64, 64);
  ASSERT_EQ(bus.bulk_out(last), Handshake::kNak);  // parked at the threshold
  std::vector<uint8_t> got(49 * 64 + 1, 0xEE);
  EXPECT_EQ(usb_Receive(dev, got.data(), 1000), 1000);
  EXPECT_EQ(usb_QueryRxQueue(dev), 48 * 64 - 1000);
  EXPECT_EQ(bus.bulk_out(last), Handshake::kAck) << "the block read re-arms bulk OUT";
  const sim::Nanos t0 = m.now();
  EXPECT_EQ(usb_Receive(dev, got.data() + 1000, int(got.size()) - 1000), 49 * 64 - 1000);
  EXPECT_GE(m.now() - t0, 50 * sim::kMilli) << "the short count comes after the time-out";
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end() - 1), data);
  EXPECT_EQ(got.back(), 0xEE);
  EXPECT_EQ(usb_Receive(dev, got.data(), 0), 0);
  EXPECT_EQ(usb_Receive(dev, nullptr, 4), 0);
}

// A bus reset taken as the read begins (its interrupt arrives at the first
// interrupt point, the masking of the block) empties the queue under it: the
// block read stops there with nothing, as the per-byte form does, instead of
// waiting out its time-out (for ever with -1) while a reconnecting host's
// first bytes could come into the old read.
TEST_F(Bulk, AResetAsTheReadBeginsEndsItAtOnce) {
  struct Case {
    int timeout;
    bool per_byte;
  };
  for (const Case c : {Case{20, false}, Case{2000, false}, Case{20, true}, Case{-1, true}}) {
    SCOPED_TRACE(testing::Message() << "time-out " << c.timeout << (c.per_byte ? ", usb_Read" : ", usb_Receive"));
    make_ready();
    host_sends(pattern(8, 7));
    ASSERT_EQ(usb_QueryRxQueue(dev), 8);
    usb_SetTimeOut(dev, c.timeout);
    m.schedule_in(1, [&] { udc.bus_reset(true); });
    uint8_t buf[8] = {};
    const sim::Nanos t0 = m.now();
    const int n = c.per_byte ? (usb_Read(dev) == USB_NO_DATA ? 0 : 1) : usb_Receive(dev, buf, 8);
    EXPECT_EQ(n, 0);
    EXPECT_LT(m.now() - t0, sim::kMilli) << "the read ends when the reset has emptied the queue";
    EXPECT_EQ(usb_State(dev), USB_STATE_DEFAULT);
    // The host comes back: what it sends now goes to the next read.
    make_ready();
    host_sends(pattern(8, 0xF0));
    usb_SetTimeOut(dev, 50);
    std::vector<uint8_t> next(8);
    EXPECT_EQ(usb_Receive(dev, next.data(), 8), 8);
    EXPECT_EQ(next, pattern(8, 0xF0));
  }
}

// A length of 0 or less reads nothing and says nothing, on a device or on
// none, as that many usb_Read calls would; a null device with bytes asked
// for is reported once, under the name of the read.
TEST_F(Bulk, ReceiveOfNothingAsksNothing) {
  uint8_t buf[4];
  struct Case {
    bool null_device;
    int len;
    std::string message;
  };
  for (const Case& c : {Case{true, 0, ""}, Case{true, -1, ""}, Case{false, 0, ""}, Case{false, -5, ""},
                        Case{true, 4, "usb_Read: USB device is null.\n"}}) {
    SCOPED_TRACE(testing::Message() << (c.null_device ? "null device" : "device") << ", length " << c.len);
    usb_device* d = c.null_device ? nullptr : dev;
    int n = -1;
    EXPECT_EQ(stderr_of([&] { n = usb_Receive(d, buf, c.len); }), c.message);
    EXPECT_EQ(n, 0);
  }
}

TEST_F(Bulk, FlushingAFullReceiveQueueOpensTheEndpointAgain) {
  host_sends(pattern(48 * 64));
  ASSERT_EQ(bus.bulk_out(pattern(64, 1)), Handshake::kNak);
  usb_FlushRxQueue(dev);
  EXPECT_EQ(usb_QueryRxQueue(dev), 0);
  EXPECT_EQ(bus.bulk_out(pattern(64, 1)), Handshake::kAck);
  EXPECT_EQ(read_n(dev, 64), pattern(64, 1));
}

TEST_F(Bulk, SendGivesUpAfterItsTimeOutWithTheBytesThatFitted) {
  usb_SetTimeOut(dev, 2000);
  std::vector<uint8_t> data = pattern(8192, 3);
  const sim::Nanos t0 = m.now();
  int n = usb_Send(dev, data.data(), int(data.size()));
  const sim::Nanos took = m.now() - t0;
  // The queue and the packet handed to the controller.
  EXPECT_EQ(n, 4096 + 64);
  EXPECT_GE(took, 2000 * sim::kMilli);
  EXPECT_LT(took, 2100 * sim::kMilli);
  EXPECT_EQ(joined(bus.drain_in()), std::vector<uint8_t>(data.begin(), data.begin() + n));
}

TEST_F(Bulk, SendNeedsTheLineCoding) {
  ASSERT_TRUE(bus.control(set_control_line_state(0)).ok());  // port closed: state 5
  uint8_t b[3] = {1, 2, 3};
  EXPECT_EQ(usb_Send(dev, b, 3), 0);
  EXPECT_FALSE(usb_Write(dev, 'x'));
  EXPECT_TRUE(usb_TxQueueEmpty(dev));
  EXPECT_FALSE(bus.bulk_in().has_value());
}

TEST_F(Bulk, ReadWaitsForItsTimeOutOrForData) {
  usb_SetTimeOut(dev, 50);
  sim::Nanos t0 = m.now();
  EXPECT_EQ(usb_Read(dev), USB_NO_DATA);
  EXPECT_GE(m.now() - t0, 50 * sim::kMilli);
  uint8_t buf[8];
  EXPECT_EQ(usb_Receive(dev, buf, 8), 0);
  // Waiting for ever: a packet that comes 30 ms later ends the wait.
  usb_SetTimeOut(dev, -1);
  const std::vector<uint8_t> pkt = {0xFF, 0x00, 0x41};
  m.schedule_in(30 * sim::kMilli, [&] { udc.out(bus.address, 2, Pid::kData0, pkt); });
  t0 = m.now();
  EXPECT_EQ(usb_Read(dev), 0xFF);  // a data byte, never confused with no data
  EXPECT_GE(m.now() - t0, 30 * sim::kMilli);
  EXPECT_EQ(usb_Receive(dev, buf, 2), 2);
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[1], 0x41);
}

TEST_F(Bulk, BusResetEmptiesBothQueuesAndTheStreamStartsAfresh) {
  host_sends(pattern(128, 5));
  std::vector<uint8_t> out = pattern(1000, 9);
  ASSERT_EQ(usb_Send(dev, out.data(), 1000), 1000);
  ASSERT_TRUE(bus.bulk_in().has_value());  // one packet read, the next one in flight
  bus.reset();
  EXPECT_EQ(usb_State(dev), USB_STATE_DEFAULT);
  EXPECT_FALSE(usb_Ready(dev));
  EXPECT_EQ(usb_QueryRxQueue(dev), 0);
  EXPECT_EQ(usb_QueryTxQueue(dev), 0);
  // The line coding survives; the host enumerates and opens the port again.
  EXPECT_EQ(bytes_of(usb_GetLineCoding(dev), 7), coding_115200_8n1());
  make_ready();
  std::vector<uint8_t> again = pattern(100, 11);
  ASSERT_EQ(usb_Send(dev, again.data(), 100), 100);
  EXPECT_EQ(joined(bus.drain_in()), again);
  EXPECT_EQ(host_sends(pattern(64, 12)), std::vector<Handshake>{Handshake::kAck});
  EXPECT_EQ(read_n(dev, 64), pattern(64, 12));
}

TEST_F(Bulk, PacketsWhileUnconfiguredAreNotTaken) {
  ASSERT_TRUE(bus.control(set_control_line_state(0)).ok());  // the port closes
  ASSERT_TRUE(bus.control(set_configuration(0)).ok());
  EXPECT_EQ(usb_State(dev), USB_STATE_ADDRESS);
  EXPECT_EQ(bus.bulk_out(pattern(64)), Handshake::kNak);
  EXPECT_EQ(usb_QueryRxQueue(dev), 0);
  bus.reset();
  EXPECT_EQ(bus.bulk_out(pattern(64)), Handshake::kNak);
  EXPECT_FALSE(bus.bulk_in().has_value());
  EXPECT_EQ(usb_QueryRxQueue(dev), 0);
}

TEST_F(Bulk, SuspendDropsToPoweredAndResumeGivesTheStateBack) {
  bus.run(150 * sim::kMilli);
  host_sends(pattern(8));
  ASSERT_TRUE(led_lit(sim::board_pins::kUsbRxLed));
  bus.stop_frames();
  bus.run(5 * sim::kMilli);
  EXPECT_EQ(usb_State(dev), USB_STATE_POWERED);
  EXPECT_FALSE(usb_Ready(dev));
  EXPECT_FALSE(led_lit(sim::board_pins::kUsbRxLed));  // at once, not after 100 frames
  udc.resume();
  bus.start_frames();
  bus.run(2 * sim::kMilli);
  EXPECT_EQ(usb_State(dev), USB_STATE_READY);
  // After a suspend the device descriptor is answered short once more.
  EXPECT_EQ(bus.control(get_descriptor(1, 0, 64)).in.size(), 8u);
  EXPECT_EQ(bus.control(get_descriptor(1, 0, 64)).in.size(), 18u);
  uint8_t b = 'k';
  EXPECT_EQ(usb_Send(dev, &b, 1), 1);
  EXPECT_EQ(joined(bus.drain_in()), std::vector<uint8_t>{'k'});
}

TEST_F(Bulk, AnActivityLedGoesOffHundredFramesAfterTheLastPacket) {
  bus.run(150 * sim::kMilli);  // the enumeration's activity is over
  ASSERT_FALSE(led_lit(sim::board_pins::kUsbRxLed));
  ASSERT_FALSE(led_lit(sim::board_pins::kUsbTxLed));
  host_sends(pattern(10));
  EXPECT_TRUE(led_lit(sim::board_pins::kUsbRxLed));
  EXPECT_FALSE(led_lit(sim::board_pins::kUsbTxLed));
  run_frames(50);
  host_sends(pattern(10));  // lit again: the count starts over
  run_frames(99);
  bus.run(100 * sim::kMicro);
  EXPECT_TRUE(led_lit(sim::board_pins::kUsbRxLed));
  run_frames(1);
  bus.run(100 * sim::kMicro);
  EXPECT_FALSE(led_lit(sim::board_pins::kUsbRxLed));
  uint8_t b = 1;
  usb_Send(dev, &b, 1);
  EXPECT_TRUE(led_lit(sim::board_pins::kUsbTxLed));
}

TEST_F(Bulk, AHaltedEndpointStallsAndResumesWhereItStopped) {
  const SetupPacket halt_in{0x02, kSetFeature, kFeatureEndpointHalt, 0x82, 0};
  const SetupPacket clear_in{0x02, kClearFeature, kFeatureEndpointHalt, 0x82, 0};
  const SetupPacket status_in{0x82, kGetStatus, 0, 0x82, 2};
  std::vector<uint8_t> out = pattern(100, 2);
  ASSERT_EQ(usb_Send(dev, out.data(), 100), 100);  // 64 in flight, 36 queued
  ASSERT_TRUE(bus.control(halt_in).ok());
  EXPECT_EQ(bus.in(2).handshake, Handshake::kStall);
  EXPECT_EQ(bus.control(status_in).in, (std::vector<uint8_t>{1, 0}));
  ASSERT_TRUE(bus.control(clear_in).ok());
  EXPECT_EQ(bus.control(status_in).in, (std::vector<uint8_t>{0, 0}));
  bus.reset_in_toggle();  // both sides start again from DATA0
  EXPECT_EQ(joined(bus.drain_in()), out);

  const SetupPacket halt_out{0x02, kSetFeature, kFeatureEndpointHalt, 0x02, 0};
  const SetupPacket clear_out{0x02, kClearFeature, kFeatureEndpointHalt, 0x02, 0};
  ASSERT_TRUE(bus.control(halt_out).ok());
  EXPECT_EQ(bus.bulk_out(pattern(64, 4)), Handshake::kStall);
  EXPECT_EQ(usb_QueryRxQueue(dev), 0);
  EXPECT_EQ(read_n(dev, 0).size(), 0u);
  ASSERT_TRUE(bus.control(clear_out).ok());
  bus.reset_out_toggle();
  EXPECT_EQ(bus.bulk_out(pattern(64, 4)), Handshake::kAck);
  EXPECT_EQ(read_n(dev, 64), pattern(64, 4));
}

// A halt ends with the configuration: Set_Configuration (the same one
// again, or none and then the same) and Clear_Feature each end the stall in
// the controller too, not only in what Get_Status reports; the stream goes
// on where it stopped, from DATA0.
TEST_F(Bulk, AHaltEndsInTheControllerWithSetConfigurationOrClearFeature) {
  enum class End { kSameConfiguration, kNoneThenSame, kSameThenClear };
  usb_SetTimeOut(dev, 50);
  struct Case {
    uint8_t ep;
    End end;
  };
  for (const Case c : {Case{0x02, End::kSameConfiguration}, Case{0x02, End::kNoneThenSame},
                       Case{0x02, End::kSameThenClear}, Case{0x82, End::kSameConfiguration},
                       Case{0x82, End::kNoneThenSame}, Case{0x82, End::kSameThenClear}}) {
    SCOPED_TRACE(testing::Message() << "endpoint 0x" << std::hex << int(c.ep) << ", way " << int(c.end));
    make_ready();
    const SetupPacket halt{0x02, kSetFeature, kFeatureEndpointHalt, c.ep, 0};
    const SetupPacket clear{0x02, kClearFeature, kFeatureEndpointHalt, c.ep, 0};
    const SetupPacket status{0x82, kGetStatus, 0, c.ep, 2};
    const std::vector<uint8_t> out = pattern(100, 6);
    if (c.ep == 0x82) {
      ASSERT_EQ(usb_Send(dev, out.data(), 100), 100);  // 64 in flight, 36 queued
    }
    ASSERT_TRUE(bus.control(halt).ok());
    ASSERT_EQ(bus.control(status).in, (std::vector<uint8_t>{1, 0}));
    if (c.ep == 0x02)
      ASSERT_EQ(bus.bulk_out(pattern(64, 1)), Handshake::kStall);
    else
      ASSERT_EQ(bus.in(2).handshake, Handshake::kStall);
    if (c.end == End::kNoneThenSame) {
      ASSERT_TRUE(bus.control(set_configuration(0)).ok());
    }
    ASSERT_TRUE(bus.control(set_configuration(1)).ok());
    if (c.end == End::kSameThenClear) {
      ASSERT_TRUE(bus.control(clear).ok());
    }
    bus.reset_toggles();
    EXPECT_EQ(bus.control(status).in, (std::vector<uint8_t>{0, 0}));
    bus.run(50 * sim::kMilli);
    if (c.ep == 0x02) {
      EXPECT_EQ(bus.bulk_out(pattern(64, 2)), Handshake::kAck);
      EXPECT_EQ(read_n(dev, 64), pattern(64, 2));
    } else {
      EXPECT_EQ(joined(bus.drain_in()), out);
    }
  }
}

// What waits for a host program that has gone is dropped: the queued bytes
// and the packet armed in the endpoint, also behind a halt; the stream then
// goes on with what is sent next, in the data toggle it had.
TEST_F(Bulk, ClearingTheWriteFifoDropsWhatTheHostHasNotTaken) {
  const SetupPacket halt_in{0x02, kSetFeature, kFeatureEndpointHalt, 0x82, 0};
  const SetupPacket clear_in{0x02, kClearFeature, kFeatureEndpointHalt, 0x82, 0};
  for (bool halted : {false, true}) {
    SCOPED_TRACE(halted ? "halted" : "running");
    ASSERT_EQ(usb_Send(dev, pattern(100, 5).data(), 100), 100);  // 64 armed, 36 queued
    if (halted) {
      ASSERT_TRUE(bus.control(halt_in).ok());
    }
    usb_ClearWFIFO(dev);
    EXPECT_TRUE(usb_TxQueueEmpty(dev));
    if (halted) {
      EXPECT_EQ(bus.in(2).handshake, Handshake::kStall) << "the halt stays until the host clears it";
      ASSERT_TRUE(bus.control(clear_in).ok());
      bus.reset_in_toggle();
    }
    EXPECT_EQ(bus.in(2).handshake, Handshake::kNak);
    const std::vector<uint8_t> next = pattern(10, 6);
    ASSERT_EQ(usb_Send(dev, next.data(), 10), 10);
    EXPECT_EQ(joined(bus.drain_in()), next);
  }
  usb_ClearWFIFO(nullptr);  // a null device is refused with a message
}

// Each way of leaving bulk OUT unarmed on a full queue is followed by a read
// that arms it again, however often it happens and whatever came between:
// the threshold reached again after a re-arm, a halt cleared while the queue
// is full, and the queue drained below the threshold while the bus was
// suspended (no re-arm while unconfigured; the first read after the resume
// does it).
TEST_F(Bulk, EveryUnarmedEndpointIsArmedAgainByARead) {
  const SetupPacket halt_out{0x02, kSetFeature, kFeatureEndpointHalt, 0x02, 0};
  const SetupPacket clear_out{0x02, kClearFeature, kFeatureEndpointHalt, 0x02, 0};
  enum class Way { kThreshold, kHaltCleared, kDrainedWhileSuspended };
  std::vector<uint8_t> sent, got;
  uint8_t seed = 0;
  auto fill_to_threshold = [&] {
    while (usb_QueryRxQueue(dev) + 64 <= 3072 + 63) {
      std::vector<uint8_t> p = pattern(64, seed++);
      if (bus.bulk_out(p) != Handshake::kAck) break;
      sent.insert(sent.end(), p.begin(), p.end());
    }
  };
  auto read = [&](size_t n) {
    std::vector<uint8_t> r = read_n(dev, n);
    got.insert(got.end(), r.begin(), r.end());
  };
  for (Way way : {Way::kThreshold, Way::kThreshold, Way::kHaltCleared, Way::kThreshold,
                  Way::kDrainedWhileSuspended, Way::kThreshold}) {
    SCOPED_TRACE(int(way));
    fill_to_threshold();
    ASSERT_GE(usb_QueryRxQueue(dev), 3072);
    const std::vector<uint8_t> next = pattern(64, seed);
    ASSERT_EQ(bus.bulk_out(next), Handshake::kNak);
    if (way == Way::kHaltCleared) {
      ASSERT_TRUE(bus.control(halt_out).ok());
      ASSERT_TRUE(bus.control(clear_out).ok());
      bus.reset_out_toggle();
      EXPECT_EQ(bus.bulk_out(next), Handshake::kNak);  // still no room
    }
    if (way == Way::kDrainedWhileSuspended) {
      bus.stop_frames();
      bus.run(5 * sim::kMilli);
      ASSERT_EQ(usb_State(dev), USB_STATE_POWERED);
      read(usb_QueryRxQueue(dev) - 3000);  // below the threshold while suspended
      udc.resume();
      bus.start_frames();
      bus.run(2 * sim::kMilli);
      ASSERT_EQ(usb_State(dev), USB_STATE_READY);
      EXPECT_EQ(bus.bulk_out(next), Handshake::kNak);  // nobody has read since
      read(1);
    } else {
      read(usb_QueryRxQueue(dev) - 3071);
    }
    EXPECT_EQ(bus.bulk_out(next), Handshake::kAck);
    sent.insert(sent.end(), next.begin(), next.end());
    ++seed;
  }
  read(size_t(usb_QueryRxQueue(dev)));
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace usbtest
