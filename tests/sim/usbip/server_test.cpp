// The USB/IP server in front of the real firmware on the virtual board: a
// client over loopback lists and imports the device, enumerates it with
// URBs as a Linux client does, moves bulk data both ways, and misbehaves.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>

#include "lib/usb.h"
#include "lib/usb_desc.h"
#include "sim/board/board.h"
#include "sim/devices/udc.h"
#include "sim/usb_host/pipe_bridge.h"
#include "sim/usb_host/usb_types.h"
#include "sim/usbip/server.h"
#include "support/usbip_client.h"

namespace usbiptest {
namespace {

using namespace sim::usbip;
namespace usb = sim::usb;

std::vector<uint8_t> bytes_of(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

struct Request {
  uint8_t b[8];
};
Request get_descriptor(uint8_t type, uint8_t index, uint16_t length) {
  return {{0x80, usb::kGetDescriptor, index, type, 0, 0, uint8_t(length), uint8_t(length >> 8)}};
}
Request set_configuration(uint8_t v) { return {{0x00, usb::kSetConfiguration, v, 0, 0, 0, 0, 0}}; }
Request set_line_coding() { return {{0x21, usb::kCdcSetLineCoding, 0, 0, 0, 0, 7, 0}}; }
const std::vector<uint8_t> kCoding115200 = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};

class UsbipServer : public testing::Test {
 protected:
  void SetUp() override {
    dev = CreateUSBDevice();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(usb_SetUSBPins(dev, 7, 0, 7, 1));
    ASSERT_TRUE(usb_Init(dev));
    usb_SetTimeOut(dev, 1000);
    server = std::make_unique<Server>(m, *board.udc(), Endpoint{"127.0.0.1", 0},
                                      [this](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(server->ok()) << server->error();
    ASSERT_TRUE(wait_ready()) << testing::PrintToString(lines) << " state "
                              << name(server->device_port().state());
  }
  void TearDown() override {
    server.reset();
    if (dev) usb_Close(dev);
  }

  bool wait_ready() {
    return usb::run_until(m, [this] { return server->device_port().ready(); }, 3 * sim::kSecond);
  }
  std::unique_ptr<Client> client() { return std::make_unique<Client>(m, server->port()); }
  // A client that has imported the device.
  std::unique_ptr<Client> imported() {
    auto c = client();
    auto r = c->import("1-1");
    EXPECT_TRUE(r && r->status == 0 && r->device);
    return c;
  }
  std::optional<Client::Reply> control(Client& c, const Request& r, std::span<const uint8_t> out = {}) {
    c.submit_control(r.b, out);
    return c.reply((r.b[0] & 0x80) != 0);
  }
  // Configuration 1 and a line coding: the firmware's ready state.
  void make_ready(Client& c) {
    auto a = control(c, set_configuration(1));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->header.status(), 0);
    auto b = control(c, set_line_coding(), kCoding115200);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->header.status(), 0);
    ASSERT_EQ(usb_State(dev), USB_STATE_READY);
  }
  // The client goes away; the server has seen it and has the device back.
  void detach(std::unique_ptr<Client>& c) {
    c.reset();
    ASSERT_TRUE(usb::run_until(m, [this] { return !server->imported(); }, sim::kSecond));
    ASSERT_TRUE(wait_ready());
  }
  size_t count_lines(const std::string& what) const {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(what) != std::string::npos; }));
  }

  sim::Board board;
  sim::Machine& m = board.machine();
  usb_device* dev = nullptr;
  std::unique_ptr<Server> server;
  std::vector<std::string> lines;
};

// Before the firmware has switched the device onto the bus there is
// nothing to export.
TEST(UsbipServerWithoutDevice, ListsNothingAndRefusesImports) {
  sim::Board board;
  Server server(board.machine(), *board.udc(), Endpoint{"127.0.0.1", 0}, [](const std::string&) {});
  ASSERT_TRUE(server.ok()) << server.error();
  board.machine().run_for(500 * sim::kMilli);
  Client c(board.machine(), server.port());
  auto list = c.devlist();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  Client d(board.machine(), server.port());
  auto r = d.import("1-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, kOpStatusError);
}

TEST_F(UsbipServer, ListsTheDeviceThenImportsItFreshlyReset) {
  EXPECT_EQ(count_lines("bus id 1-1"), 1u);
  auto c = client();
  auto list = c->devlist();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const ExportedDevice& d = list->front();
  EXPECT_EQ(d.busid, "1-1");
  EXPECT_EQ(d.busnum, 1u);
  EXPECT_EQ(d.devnum, 2u);
  EXPECT_EQ(d.speed, kSpeedFull);
  EXPECT_EQ(d.idVendor, 0x0525);
  EXPECT_EQ(d.idProduct, 0xA4A5);
  EXPECT_EQ(d.bcdDevice, 0x0001);
  EXPECT_EQ(d.bDeviceClass, 2);
  EXPECT_EQ(d.bConfigurationValue, 1);
  EXPECT_EQ(d.bNumConfigurations, 1);
  ASSERT_EQ(d.interfaces.size(), 2u);
  EXPECT_EQ(d.interfaces[0].bInterfaceClass, 2);
  EXPECT_EQ(d.interfaces[0].bInterfaceSubClass, 2);
  EXPECT_EQ(d.interfaces[0].bInterfaceProtocol, 1);
  EXPECT_EQ(d.interfaces[1].bInterfaceClass, 0x0A);
  EXPECT_TRUE(c->closed_by_server());

  // The client is the second host to see the device: it gets it reset and
  // addressed, whatever the first left behind.
  auto first = imported();
  make_ready(*first);
  detach(first);
  auto again = client();
  auto r = again->import("1-1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 0u);
  ASSERT_TRUE(r->device);
  EXPECT_EQ(r->device->devid(), 0x10002u);
  EXPECT_EQ(r->device->interfaces.size(), 2u);
  EXPECT_EQ(usb_State(dev), USB_STATE_ADDRESS);
}

TEST_F(UsbipServer, EnumerationThroughUrbsReadsTheFirmwaresTables) {
  auto c = imported();
  auto d = control(*c, get_descriptor(usb::kDescDevice, 0, 64));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->header.status(), 0);
  EXPECT_EQ(d->data, bytes_of(&desc_Device, sizeof desc_Device));
  auto cfg = control(*c, get_descriptor(usb::kDescConfig, 0, 255));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->data, bytes_of(&desc_Config_Set, sizeof desc_Config_Set));
  auto s = control(*c, get_descriptor(usb::kDescString, 2, 255));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data, bytes_of(&StringDescTable[2], 40));
  // The address stays the one the exporting host gave.
  Request set_address{{0x00, usb::kSetAddress, 9, 0, 0, 0, 0, 0}};
  auto a = control(*c, set_address);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->header.status(), 0);
  EXPECT_EQ(board.udc()->address(), DevicePort::kAddress);
  make_ready(*c);
  EXPECT_EQ(bytes_of(usb_GetLineCoding(dev), 7), kCoding115200);
}

TEST_F(UsbipServer, BulkDataBothWaysWithShortAndZeroLengthPacketsEndingTransfers) {
  auto c = imported();
  make_ready(*c);
  // Host to device.
  auto down = pattern(300, 1);
  uint32_t seq = c->submit(2, kUsbipDirOut, uint32_t(down.size()), down);
  std::vector<uint8_t> got(down.size());
  ASSERT_EQ(usb_Receive(dev, got.data(), int(got.size())), int(got.size()));
  EXPECT_EQ(got, down);
  auto r = c->reply(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.seqnum, seq);
  EXPECT_EQ(r->header.status(), 0);
  EXPECT_EQ(r->header.actual_length(), down.size());

  // Device to host, through 128-byte reads as cdc-acm makes them: a short
  // packet or the zero-length packet after a full one ends a read early.
  struct Case {
    size_t sent;
    std::vector<size_t> reads;  // what each read URB returns
  };
  // After 128 bytes the device ends the transfer with a zero-length packet,
  // which the next read receives.
  const Case cases[] = {{63, {63}}, {64, {64}}, {100, {100}}, {128, {128, 0}}, {200, {128, 72}}};
  uint8_t seed = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sent);
    auto up = pattern(k.sent, seed++);
    ASSERT_EQ(usb_Send(dev, up.data(), int(up.size())), int(up.size()));
    std::vector<uint8_t> all;
    for (size_t want : k.reads) {
      c->submit(2, kUsbipDirIn, 128);
      auto in = c->reply(true);
      ASSERT_TRUE(in);
      EXPECT_EQ(in->header.status(), 0);
      EXPECT_EQ(in->data.size(), want);
      all.insert(all.end(), in->data.begin(), in->data.end());
    }
    EXPECT_EQ(all, up);
    // A read with nothing more to come stays pending until it is unlinked.
    uint32_t pending = c->submit(2, kUsbipDirIn, 128);
    EXPECT_TRUE(c->silent_for(50 * sim::kMilli));
    uint32_t u = c->unlink(pending);
    auto un = c->reply(false);
    ASSERT_TRUE(un);
    EXPECT_EQ(un->header.command, kRetUnlink);
    EXPECT_EQ(un->header.seqnum, u);
    EXPECT_EQ(un->header.status(), -ECONNRESET);
  }
}

// The notification endpoint: an interrupt read waits until the program
// reports a serial state, then gets the header and the state in turn.
TEST_F(UsbipServer, InterruptReadsWaitForTheSerialStateNotification) {
  auto c = imported();
  make_ready(*c);
  c->submit(1, kUsbipDirIn, 8, {}, 0, 255);
  EXPECT_TRUE(c->silent_for(300 * sim::kMilli));
  usb_SetSerialState(dev, 0x0003);
  auto header = c->reply(true);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->header.status(), 0);
  EXPECT_EQ(header->data, (std::vector<uint8_t>{0xA1, 0x20, 0, 0, 0, 0, 2, 0}));
  c->submit(1, kUsbipDirIn, 8, {}, 0, 255);
  auto state = c->reply(true, 3 * sim::kSecond);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data, (std::vector<uint8_t>{0x03, 0x00}));
}

TEST_F(UsbipServer, ZeroPacketFlagSendsTheZeroLengthPacketAfterAFullTransfer) {
  auto c = imported();
  make_ready(*c);
  std::vector<size_t> outs;
  server->device_port().hc().on_transaction([&](const usb::Transaction& t) {
    if (t.kind == usb::Transaction::kOut && t.endpoint == 2 && t.handshake == usb::Handshake::kAck)
      outs.push_back(t.data.size());
  });
  for (uint32_t flags : {0u, kUrbZeroPacket}) {
    SCOPED_TRACE(flags);
    outs.clear();
    auto data = pattern(128, 3);
    c->submit(2, kUsbipDirOut, 128, data, flags);
    auto r = c->reply(false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.status(), 0);
    EXPECT_EQ(r->header.actual_length(), 128u);
    std::vector<uint8_t> got(128);
    ASSERT_EQ(usb_Receive(dev, got.data(), 128), 128);
    EXPECT_EQ(got, data);
    const std::vector<size_t> want = flags ? std::vector<size_t>{64, 64, 0} : std::vector<size_t>{64, 64};
    EXPECT_EQ(outs, want);
  }
}

TEST_F(UsbipServer, StallIsEpipeAndALateUnlinkFindsNothingToCancel) {
  auto c = imported();
  for (uint8_t type : {uint8_t(usb::kDescString), uint8_t(4)}) {
    SCOPED_TRACE(int(type));
    auto r = control(*c, get_descriptor(type, type == usb::kDescString ? 7 : 0, 255));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.status(), -EPIPE);
    EXPECT_TRUE(r->data.empty());
  }

  // The next request starts a new control transfer; unlinking it after its
  // answer finds nothing to cancel.
  Request get_configuration{{0x80, usb::kGetConfiguration, 0, 0, 0, 0, 1, 0}};
  uint32_t g = c->submit_control(get_configuration.b);
  auto cfg = c->reply(true);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->header.seqnum, g);
  EXPECT_EQ(cfg->data, std::vector<uint8_t>{0});  // imported, not configured yet
  c->unlink(g);
  auto late = c->reply(false);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->header.command, kRetUnlink);
  EXPECT_EQ(late->header.status(), 0);
}

TEST_F(UsbipServer, UrbsTheDeviceCannotCarryAreFailedAndTheConnectionGoesOn) {
  auto c = imported();
  struct Case {
    const char* what;
    uint32_t ep, dir, length;
    int32_t status;
  };
  // Before Set_Configuration no data endpoint exists.
  uint32_t early = c->submit(2, kUsbipDirIn, 64);
  auto e = c->reply(true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->header.seqnum, early);
  EXPECT_EQ(e->header.status(), -ENOENT);
  make_ready(*c);
  const Case cases[] = {
      {"endpoint 5 does not exist", 5, kUsbipDirIn, 64, -ENOENT},
      {"endpoint 1 has no OUT", 1, kUsbipDirOut, 8, -ENOENT},
      {"endpoint 2 OUT exists", 2, kUsbipDirOut, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> data(k.dir == kUsbipDirOut ? k.length : 0);
    uint32_t seq = c->submit(k.ep, k.dir, k.length, data);
    auto r = c->reply(k.dir == kUsbipDirIn);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.seqnum, seq);
    EXPECT_EQ(r->header.status(), k.status);
  }
  // A control URB whose buffer is not its wLength.
  Header h;
  h.seqnum = 100;
  h.devid = c->devid;
  h.direction = kUsbipDirIn;
  h.transfer_buffer_length = 10;
  h.number_of_packets = kNoIsoPackets;
  Request d = get_descriptor(usb::kDescDevice, 0, 18);
  std::copy(std::begin(d.b), std::end(d.b), h.setup.begin());
  c->send(cmd_submit(h, {}));
  auto bad = c->reply(true);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->header.seqnum, 100u);
  EXPECT_EQ(bad->header.status(), -EINVAL);
  // Still in business.
  auto ok = control(*c, get_descriptor(usb::kDescDevice, 0, 18));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data.size(), 18u);
}

// Messages that break the framing or name something else end the connection
// (or, for an import, are refused); nothing else is touched.
TEST_F(UsbipServer, BadPeersAreRefusedOrCutOff) {
  struct Case {
    const char* what;
    bool import_first;
    std::function<std::vector<uint8_t>(uint32_t devid)> message;
  };
  auto header = [](uint32_t devid) {
    Header h;
    h.command = kCmdSubmit;
    h.seqnum = 1;
    h.devid = devid;
    h.direction = kUsbipDirIn;
    h.ep = 2;
    h.transfer_buffer_length = 64;
    h.number_of_packets = kNoIsoPackets;
    return h;
  };
  auto encoded = [](Header h) {
    std::vector<uint8_t> b;
    append_header(b, h);
    return b;
  };
  const Case cases[] = {
      {"protocol version 1.0", false, [](uint32_t) { return std::vector<uint8_t>{0x01, 0x00, 0x80, 0x05, 0, 0, 0, 0}; }},
      {"unknown operation", false, [](uint32_t) { return std::vector<uint8_t>{0x01, 0x11, 0x80, 0x07, 0, 0, 0, 0}; }},
      {"direction 2", true, [&](uint32_t id) { auto h = header(id); h.direction = 2; return encoded(h); }},
      {"endpoint 16", true, [&](uint32_t id) { auto h = header(id); h.ep = 16; return encoded(h); }},
      {"another device id", true, [&](uint32_t id) { auto h = header(id); h.devid = id + 1; return encoded(h); }},
      {"a 2 MiB buffer", true, [&](uint32_t id) { auto h = header(id); h.transfer_buffer_length = 2u << 20; return encoded(h); }},
      {"isochronous packets", true, [&](uint32_t id) { auto h = header(id); h.number_of_packets = 3; return encoded(h); }},
      {"unknown command", true, [&](uint32_t id) { auto h = header(id); h.command = 9; return encoded(h); }},
      {"a reply sent to the server", true, [&](uint32_t id) { auto h = header(id); h.command = kRetSubmit; return encoded(h); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(wait_ready());
    auto c = k.import_first ? imported() : client();
    auto bytes = k.message(c->devid);
    c->send(bytes);
    EXPECT_TRUE(c->closed_by_server());
  }
  // Imports of something that is not there get the error status.
  for (std::string busid : {std::string("2-1"), std::string()}) {
    ASSERT_TRUE(wait_ready());
    auto c = client();
    auto r = c->import(busid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, kOpStatusError);
  }
  ASSERT_TRUE(wait_ready());
  auto raw = client();
  std::vector<uint8_t> unterminated = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
  unterminated.resize(kImportRequestSize, '1');
  raw->send(unterminated);
  auto head = raw->read(kOpHeaderSize);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)[7], kOpStatusError);
  // A header cut short by a close leaves the server as it was.
  ASSERT_TRUE(wait_ready());
  auto half = imported();
  auto h = encoded(header(half->devid));
  half->send(std::span<const uint8_t>(h).first(20));
  detach(half);
  auto fine = imported();
  auto ok = control(*fine, get_descriptor(usb::kDescDevice, 0, 18));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data.size(), 18u);
}

// Random URB headers and buffers from a peer: each is answered, failed or
// ends the connection; nothing is read or written outside a buffer (the
// sanitizer build watches), and the device can be imported afterwards.
TEST_F(UsbipServer, RandomUrbsNeverHurtTheServer) {
  std::mt19937 rng(20261231);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  auto c = imported();
  make_ready(*c);
  int cut_off = 0;
  for (int i = 0; i < 300; ++i) {
    Header h;
    h.command = pick(10) < 8 ? kCmdSubmit : (pick(2) ? kCmdUnlink : pick(8));
    h.seqnum = pick(64);
    h.devid = pick(20) ? c->devid : rng();
    h.direction = pick(20) ? pick(2) : pick(5);
    h.ep = pick(20) ? pick(4) : pick(32);
    const uint32_t lengths[] = {0, 1, 7, 8, 63, 64, 65, 128, 1280, 4096, pick(70000), 2u << 20};
    h.transfer_buffer_length = lengths[pick(std::size(lengths))];
    h.transfer_flags = pick(4) ? 0 : rng();
    h.number_of_packets = pick(10) ? (pick(2) ? kNoIsoPackets : 0) : pick(5);
    h.interval = pick(300);
    for (auto& b : h.setup) b = uint8_t(rng());
    if (h.setup[1] == usb::kSetDescriptor) h.setup[1] = usb::kGetDescriptor;  // the tables stay as they are
    if (pick(2)) {  // a consistent control request
      h.setup[6] = uint8_t(h.transfer_buffer_length);
      h.setup[7] = uint8_t(h.transfer_buffer_length >> 8);
    }
    std::vector<uint8_t> data;
    if (h.command == kCmdSubmit && h.direction == kUsbipDirOut && h.transfer_buffer_length <= 70000)
      for (uint32_t k = 0; k < h.transfer_buffer_length; ++k) data.push_back(uint8_t(rng()));
    std::vector<uint8_t> msg;
    append_header(msg, h);
    msg.insert(msg.end(), data.begin(), data.end());
    c->send(msg);
    m.run_for(2 * sim::kMilli);
    if (c->closed_by_server(0)) {
      ++cut_off;
      c.reset();
      ASSERT_TRUE(usb::run_until(m, [this] { return !server->imported(); }, sim::kSecond));
      ASSERT_TRUE(wait_ready());
      c = imported();
      make_ready(*c);
    }
    usb_FlushRxQueue(dev);
  }
  EXPECT_GT(cut_off, 0);  // the mix does reach the checks that end a connection
  detach(c);
  auto fresh = imported();
  auto d = control(*fresh, get_descriptor(usb::kDescDevice, 0, 18));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data, bytes_of(&desc_Device, sizeof desc_Device));
}

TEST_F(UsbipServer, OneClientAtATimeAndADetachReachesTheDevice) {
  auto c = imported();
  make_ready(*c);
  auto other = client();
  auto refused = other->import("1-1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, kOpStatusError);

  // Data in flight at the detach is dropped with the client's URBs.
  c->submit(2, kUsbipDirIn, 128);
  c.reset();
  ASSERT_TRUE(usb::run_until(m, [&] { return board.udc()->suspended(); }, sim::kSecond));
  EXPECT_EQ(usb_State(dev), USB_STATE_POWERED);
  EXPECT_FALSE(usb_Ready(dev));
  ASSERT_TRUE(wait_ready());
  EXPECT_EQ(count_lines("bus id 1-1"), 2u);
  EXPECT_EQ(count_lines("detached"), 1u);
  auto next = imported();
  make_ready(*next);
  auto down = pattern(10, 5);
  next->submit(2, kUsbipDirOut, 10, down);
  std::vector<uint8_t> got(10);
  ASSERT_EQ(usb_Receive(dev, got.data(), 10), 10);
  EXPECT_EQ(got, down);
}

TEST_F(UsbipServer, PortResetRequestResetsTheBusAndKeepsTheAddress) {
  auto c = imported();
  make_ready(*c);
  auto down = pattern(20, 9);
  c->submit(2, kUsbipDirOut, 20, down);
  ASSERT_TRUE(c->reply(false));
  ASSERT_EQ(usb_QueryRxQueue(dev), 20);
  Request port_reset{{0x23, usb::kSetFeature, 4, 0, 1, 0, 0, 0}};
  auto r = control(*c, port_reset);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status(), 0);
  EXPECT_EQ(usb_State(dev), USB_STATE_ADDRESS);
  EXPECT_EQ(usb_QueryRxQueue(dev), 0);
  EXPECT_EQ(board.udc()->address(), DevicePort::kAddress);
  make_ready(*c);
}

// Peers that act only while the board stands (as here) let the server
// sleep between their steps: what they sent meanwhile is served when the
// board next runs, and the device leaving its importer wakes the server to
// end that connection.
TEST_F(UsbipServer, SleepingServerServesWhatCameAndWakesWhenTheDeviceLeaves) {
  server->sleep_when_idle(true);
  m.run_for(5 * sim::kMilli);
  EXPECT_TRUE(server->asleep());
  m.run_for(200 * sim::kMilli);
  EXPECT_TRUE(server->asleep()) << "nothing to do: no poll every frame";

  auto list = client()->devlist();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  auto c = imported();
  make_ready(*c);
  auto down = pattern(300, 9);
  c->submit(2, kUsbipDirOut, 300, down);
  auto done = c->reply(false);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->header.status(), 0);
  std::vector<uint8_t> got(300);
  ASSERT_EQ(usb_Receive(dev, got.data(), 300), 300);
  EXPECT_EQ(got, down);
  m.run_for(5 * sim::kMilli);
  EXPECT_TRUE(server->asleep());

  // The device drops off the bus in the middle of one run of the board.
  sim::UsbDeviceController& udc = *board.udc();
  m.schedule_in(10 * sim::kMilli, [&udc] { udc.set_pullup(false); });
  m.run_for(50 * sim::kMilli);
  EXPECT_FALSE(server->imported());
  EXPECT_TRUE(c->closed_by_server(0));
  EXPECT_EQ(count_lines("the device left the bus"), 1u);
  udc.set_pullup(true);
  ASSERT_TRUE(wait_ready());
  auto again = imported();
  make_ready(*again);
}

// The peer goes away while the device is being reset for its import, with
// a URB already behind the request: the import reply cannot go out. The
// connection ends once, gives the device back once, and takes nothing
// further from what it had read for a URB.
TEST_F(UsbipServer, ImporterGoneBeforeItsReplyEndsTheConnectionOnce) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int imports = 0, detaches = 0;
  Connection::Hooks hooks;
  hooks.import_free = [] { return true; };
  hooks.import_changed = [&](bool on) { ++(on ? imports : detaches); };
  hooks.report = [this](const std::string& l) { lines.push_back(l); };
  Connection conn(sv[0], "peer", server->device_port(), hooks);

  Header h;
  h.command = kCmdSubmit;
  h.seqnum = 1;
  h.devid = server->device_port().devid();
  h.direction = kUsbipDirIn;
  h.transfer_buffer_length = 18;
  h.number_of_packets = kNoIsoPackets;
  const Request get_device = get_descriptor(usb::kDescDevice, 0, 18);
  std::copy(std::begin(get_device.b), std::end(get_device.b), h.setup.begin());
  std::vector<uint8_t> msg = import_request("1-1");
  const std::vector<uint8_t> urb = cmd_submit(h, {});
  msg.insert(msg.end(), urb.begin(), urb.end());
  ASSERT_EQ(::send(sv[1], msg.data(), msg.size(), MSG_NOSIGNAL), ssize_t(msg.size()));
  conn.poll();
  ASSERT_EQ(imports, 1);
  ASSERT_TRUE(conn.imported());
  ::close(sv[1]);

  // The reset ends with no poll of the connection in between.
  ASSERT_TRUE(usb::run_until(m, [&] { return conn.wants_output() || conn.closed(); }, sim::kSecond));
  conn.poll();
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(detaches, 1);
  EXPECT_EQ(count_lines("connection from peer closed: send failed"), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(count_lines("imported by"), 0u);
}

// Clients that leave while the board stands still hold their places until
// the server next polls: that poll lets them go before it takes the next
// client, who finds room.
TEST_F(UsbipServer, ClientsGoneMeanwhileLeaveRoomForTheNext) {
  server->sleep_when_idle(true);
  std::vector<std::unique_ptr<Client>> full;
  for (size_t i = 0; i < Server::kMaxConnections; ++i) {
    full.push_back(client());
    m.run_for(2 * sim::kMilli);  // taken from the listening socket's short queue
  }
  ASSERT_EQ(server->connections(), Server::kMaxConnections);
  ASSERT_TRUE(server->asleep());
  auto refused = client()->devlist();
  EXPECT_FALSE(refused) << "a ninth client while eight are there";
  full.clear();
  auto list = client()->devlist();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  EXPECT_LE(server->connections(), 1u);
}

}  // namespace
}  // namespace usbiptest
