// Endpoint 0: the standard and CDC requests as a table of cases (answered
// with data, acknowledged, refused with a stall), the descriptors the host
// reads, the first device-descriptor read, Set_Address timing, and
// Set_Descriptor's storage limits.
#include <cstring>

#include "usb_fixture.h"

namespace usbtest {
namespace {

using namespace sim::usb;

enum class Answer { kData, kAck, kStall };

struct Case {
  const char* what;
  int state;              // device state the request meets
  SetupPacket setup;
  std::vector<uint8_t> out;
  Answer answer;
  std::vector<uint8_t> data;  // kData: the data stage
  int state_after;
};

constexpr uint8_t kStd = 0x00, kStdIn = 0x80, kIfIn = 0x81, kEpIn = 0x82, kEpOut = 0x02;

std::vector<Case> cases() {
  const std::vector<uint8_t> zero2 = {0, 0};
  return {
      // Set_Address
      {"Set_Address 0 in addressed", 4, {kStd, kSetAddress, 0, 0, 0}, {}, Answer::kAck, {}, 3},
      {"Set_Address 9 in addressed", 4, {kStd, kSetAddress, 9, 0, 0}, {}, Answer::kAck, {}, 4},
      {"Set_Address above 127", 3, {kStd, kSetAddress, 128, 0, 0}, {}, Answer::kStall, {}, 3},
      {"Set_Address with wIndex", 3, {kStd, kSetAddress, 9, 1, 0}, {}, Answer::kStall, {}, 3},
      {"Set_Address while configured", 5, {kStd, kSetAddress, 9, 0, 0}, {}, Answer::kStall, {}, 5},
      {"Set_Address as a read", 3, {kStdIn, kSetAddress, 9, 0, 0}, {}, Answer::kStall, {}, 3},
      // Get_Descriptor
      {"configuration, 9 bytes", 4, get_descriptor(2, 0, 9), {}, Answer::kData,
       bytes_of(&desc_Config_Set, 9), 4},
      {"configuration, all", 4, get_descriptor(2, 0, 255), {}, Answer::kData,
       bytes_of(&desc_Config_Set, 67), 4},
      {"configuration, wLength far beyond", 4, get_descriptor(2, 0, 0xFFFF), {}, Answer::kData,
       bytes_of(&desc_Config_Set, 67), 4},
      {"configuration index 1", 4, get_descriptor(2, 1, 255), {}, Answer::kStall, {}, 4},
      {"device with wIndex", 4, {kStdIn, kGetDescriptor, 0x0100, 1, 18}, {}, Answer::kStall, {}, 4},
      {"string 2", 4, get_descriptor(3, 2, 255), {}, Answer::kData, bytes_of(&StringDescTable[2], 40), 4},
      {"string 2, 4 bytes", 4, get_descriptor(3, 2, 4), {}, Answer::kData, bytes_of(&StringDescTable[2], 4), 4},
      {"string 7", 4, get_descriptor(3, 7, 255), {}, Answer::kStall, {}, 4},
      {"type 4", 4, get_descriptor(4, 0, 255), {}, Answer::kStall, {}, 4},
      {"Get_Descriptor as a write", 4, {kStd, kGetDescriptor, 0x0100, 0, 18}, std::vector<uint8_t>(18, 1),
       Answer::kStall, {}, 4},
      // Get_Configuration answers in every state: 0 until configured
      {"Get_Configuration in default", 3, {kStdIn, kGetConfiguration, 0, 0, 1}, {}, Answer::kData, {0}, 3},
      {"Get_Configuration in addressed", 4, {kStdIn, kGetConfiguration, 0, 0, 1}, {}, Answer::kData, {0}, 4},
      {"Get_Configuration in configured", 5, {kStdIn, kGetConfiguration, 0, 0, 1}, {}, Answer::kData, {1}, 5},
      {"Get_Configuration in ready", 7, {kStdIn, kGetConfiguration, 0, 0, 1}, {}, Answer::kData, {1}, 7},
      {"Get_Configuration, wLength 2", 4, {kStdIn, kGetConfiguration, 0, 0, 2}, {}, Answer::kStall, {}, 4},
      // Set_Configuration
      {"Set_Configuration 1 in default", 3, set_configuration(1), {}, Answer::kStall, {}, 3},
      {"Set_Configuration 0 in addressed", 4, set_configuration(0), {}, Answer::kAck, {}, 4},
      {"Set_Configuration 1 in addressed", 4, set_configuration(1), {}, Answer::kAck, {}, 5},
      {"Set_Configuration 2 in addressed", 4, set_configuration(2), {}, Answer::kStall, {}, 4},
      {"Set_Configuration 1 in configured", 5, set_configuration(1), {}, Answer::kAck, {}, 5},
      {"Set_Configuration 0 in configured", 5, set_configuration(0), {}, Answer::kAck, {}, 4},
      {"Set_Configuration 3 in configured", 5, set_configuration(3), {}, Answer::kStall, {}, 5},
      {"Set_Configuration 1 in ready", 7, set_configuration(1), {}, Answer::kAck, {}, 7},
      {"Set_Configuration 0 in ready", 7, set_configuration(0), {}, Answer::kAck, {}, 4},
      {"Set_Configuration high byte", 4, {kStd, kSetConfiguration, 0x0101, 0, 0}, {}, Answer::kStall, {}, 4},
      // Get_Interface / Set_Interface
      {"Get_Interface in addressed", 4, {kIfIn, kGetInterface, 0, 0, 1}, {}, Answer::kStall, {}, 4},
      {"Get_Interface 1 in configured", 5, {kIfIn, kGetInterface, 0, 1, 1}, {}, Answer::kData, {0}, 5},
      {"Get_Interface 2 in configured", 5, {kIfIn, kGetInterface, 0, 2, 1}, {}, Answer::kStall, {}, 5},
      {"Get_Interface in ready", 7, {kIfIn, kGetInterface, 0, 0, 1}, {}, Answer::kStall, {}, 7},
      {"Set_Interface 1 in configured", 5, {0x01, kSetInterface, 0, 1, 0}, {}, Answer::kAck, {}, 5},
      {"Set_Interface in addressed", 4, {0x01, kSetInterface, 0, 0, 0}, {}, Answer::kStall, {}, 4},
      {"Set_Interface 3 in configured", 5, {0x01, kSetInterface, 0, 3, 0}, {}, Answer::kStall, {}, 5},
      // Synch_Frame: no data in addressed
      {"Synch_Frame in addressed", 4, {kEpIn, kSynchFrame, 0, 0x82, 2}, {}, Answer::kData, {}, 4},
      {"Synch_Frame, wLength 1", 5, {kEpIn, kSynchFrame, 0, 0x82, 1}, {}, Answer::kStall, {}, 5},
      // Get_Status: bus powered, no remote wake-up; endpoints report halt
      {"Get_Status device", 4, {kStdIn, kGetStatus, 0, 0, 2}, {}, Answer::kData, zero2, 4},
      {"Get_Status interface 0 configured", 5, {kIfIn, kGetStatus, 0, 0, 2}, {}, Answer::kData, zero2, 5},
      {"Get_Status interface in addressed", 4, {kIfIn, kGetStatus, 0, 0, 2}, {}, Answer::kStall, {}, 4},
      {"Get_Status endpoint 0", 4, {kEpIn, kGetStatus, 0, 0x80, 2}, {}, Answer::kData, zero2, 4},
      {"Get_Status bulk IN", 7, {kEpIn, kGetStatus, 0, 0x82, 2}, {}, Answer::kData, zero2, 7},
      {"Get_Status bulk in addressed", 4, {kEpIn, kGetStatus, 0, 0x82, 2}, {}, Answer::kStall, {}, 4},
      {"Get_Status endpoint 3", 5, {kEpIn, kGetStatus, 0, 0x83, 2}, {}, Answer::kStall, {}, 5},
      // Features: only the halt of the bulk endpoints
      {"Set_Feature remote wake-up", 5, {kStd, kSetFeature, kFeatureRemoteWakeup, 0, 0}, {}, Answer::kStall, {}, 5},
      {"Clear_Feature remote wake-up", 5, {kStd, kClearFeature, kFeatureRemoteWakeup, 0, 0}, {}, Answer::kStall, {},
       5},
      {"Clear_Feature halt bulk OUT", 5, {kEpOut, kClearFeature, 0, 0x02, 0}, {}, Answer::kAck, {}, 5},
      {"Set_Feature halt endpoint 1", 5, {kEpOut, kSetFeature, 0, 0x81, 0}, {}, Answer::kStall, {}, 5},
      {"Clear_Feature halt in addressed", 4, {kEpOut, kClearFeature, 0, 0x82, 0}, {}, Answer::kStall, {}, 4},
      // Codes and types nobody handles
      {"request 2", 4, {kStd, 2, 0, 0, 0}, {}, Answer::kStall, {}, 4},
      {"request 13", 4, {kStdIn, 13, 0, 0, 2}, {}, Answer::kStall, {}, 4},
      {"vendor write", 4, {0x40, 1, 0, 0, 0}, {}, Answer::kStall, {}, 4},
      {"vendor read", 4, {0xC0, 1, 0, 0, 4}, {}, Answer::kStall, {}, 4},
      {"class request to the device", 5, {0x20, kCdcSetLineCoding, 0, 0, 7}, coding_115200_8n1(), Answer::kStall,
       {}, 5},
      // CDC
      {"Set_Line_Coding", 5, set_line_coding(), coding_115200_8n1(), Answer::kAck, {}, 7},
      {"Set_Line_Coding with 13 bytes", 5, set_line_coding(13),
       {0x80, 0x25, 0, 0, 2, 1, 7, 9, 9, 9, 9, 9, 9}, Answer::kAck, {}, 7},
      {"Set_Line_Coding without data", 5, set_line_coding(0), {}, Answer::kAck, {}, 7},
      {"Set_Line_Coding as a read", 5, {0xA1, kCdcSetLineCoding, 0, 0, 7}, {}, Answer::kStall, {}, 5},
      // An unconfigured device stores what the host sets but has no data
      // interface to be ready on.
      {"Set_Line_Coding in addressed", 4, set_line_coding(), coding_115200_8n1(), Answer::kAck, {}, 4},
      {"Set_Line_Coding in default", 3, set_line_coding(), coding_115200_8n1(), Answer::kAck, {}, 3},
      {"DTR dropped in addressed", 4, set_control_line_state(0), {}, Answer::kAck, {}, 4},
      {"DTR raised in addressed", 4, set_control_line_state(3), {}, Answer::kAck, {}, 4},
      // Configured without a line coding since: DTR alone does not ready it.
      {"DTR raised in configured", 5, set_control_line_state(3), {}, Answer::kAck, {}, 5},
      {"Get_Line_Coding, 255", 7, {0xA1, kCdcGetLineCoding, 0, 0, 255}, {}, Answer::kData, coding_115200_8n1(), 7},
      {"Get_Line_Coding, 4", 7, {0xA1, kCdcGetLineCoding, 0, 0, 4}, {}, Answer::kData, {0x00, 0xC2, 0x01, 0x00}, 7},
      {"DTR and RTS", 7, set_control_line_state(3), {}, Answer::kAck, {}, 7},
      {"RTS only", 7, set_control_line_state(2), {}, Answer::kAck, {}, 5},
      {"Send_Break", 7, {0x21, kCdcSendBreak, 0xFFFF, 0, 0}, {}, Answer::kAck, {}, 7},
      {"class request 0x24", 7, {0x21, 0x24, 0, 0, 0}, {}, Answer::kStall, {}, 7},
      {"class read 0x24", 7, {0xA1, 0x24, 0, 0, 2}, {}, Answer::kStall, {}, 7},
  };
}

class Requests : public UsbDevice {};

TEST_F(Requests, AreAnsweredOrStalledAsTheTableSays) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    reach(c.state);
    ControlResult r = bus.control(c.setup, c.out);
    ASSERT_EQ(r.setup, Handshake::kAck);
    switch (c.answer) {
      case Answer::kStall:
        EXPECT_TRUE(r.stalled()) << "status " << name(r.status);
        break;
      case Answer::kAck:
        EXPECT_TRUE(r.ok()) << "status " << name(r.status);
        EXPECT_TRUE(r.in.empty());
        break;
      case Answer::kData:
        EXPECT_TRUE(r.ok()) << "status " << name(r.status);
        EXPECT_EQ(r.in, c.data);
        break;
    }
    EXPECT_EQ(usb_State(dev), c.state_after);
    // The endpoint takes the next request whatever happened to this one.
    EXPECT_TRUE(bus.control({kStdIn, kGetStatus, 0, 0, 2}).ok());
  }
}

TEST_F(Requests, CdcSettingsAreStoredForTheProgram) {
  const uint8_t zero[7] = {};
  EXPECT_EQ(std::memcmp(usb_GetLineCoding(dev), zero, 7), 0);
  make_ready();
  EXPECT_EQ(bytes_of(usb_GetLineCoding(dev), 7), coding_115200_8n1());
  EXPECT_EQ(usb_GetControlLineState(dev), 3);
  // More data than the record holds: the first 7 bytes count, the rest is
  // read and dropped.
  std::vector<uint8_t> long_coding = {0x80, 0x25, 0, 0, 2, 1, 7, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_TRUE(bus.control(set_line_coding(16), long_coding).ok());
  EXPECT_EQ(bytes_of(usb_GetLineCoding(dev), 7), std::vector<uint8_t>(long_coding.begin(), long_coding.begin() + 7));
  // A host that sends more than it announced: the device takes the 7
  // bytes, answers the status, and refuses the rest; nothing beyond the
  // record is written.
  const std::vector<uint8_t> overlong = {0x00, 0x4B, 0, 0, 0, 0, 8, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  ControlResult r = bus.control(set_line_coding(7), overlong);
  EXPECT_EQ(r.data, (std::vector<Handshake>{Handshake::kAck, Handshake::kNak}));
  EXPECT_EQ(bytes_of(usb_GetLineCoding(dev), 7), std::vector<uint8_t>(overlong.begin(), overlong.begin() + 7));
  EXPECT_EQ(usb_GetControlLineState(dev), 3);
  EXPECT_TRUE(bus.in_retry(0).handshake == Handshake::kAck);  // the status stage is there
  EXPECT_TRUE(bus.control(set_control_line_state(2)).ok());
  EXPECT_EQ(usb_GetControlLineState(dev), 2);
  EXPECT_EQ(usb_State(dev), USB_STATE_CONFIGURED);
  EXPECT_TRUE(bus.control({0x21, kCdcSendBreak, 250, 0, 0}).ok());
  EXPECT_EQ(dev->break_value, 250);
}

TEST_F(Requests, FirstDeviceDescriptorReadGivesEightBytes) {
  bus.reset();
  // As a host learns bMaxPacketSize0: wLength 64, at address 0.
  ControlResult first = bus.control(get_descriptor(1, 0, 64));
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(first.in, bytes_of(&desc_Device, 8));
  // Full packet then a zero-length one: the data stage ended early.
  EXPECT_EQ(first.data.size(), 2u);
  bus.reset();  // a bus reset does not bring the short answer back
  ASSERT_TRUE(bus.set_address(3));
  EXPECT_EQ(bus.control(get_descriptor(1, 0, 64)).in, bytes_of(&desc_Device, 18));
  EXPECT_EQ(bus.control(get_descriptor(1, 0, 18)).in, bytes_of(&desc_Device, 18));
  EXPECT_EQ(bus.control(get_descriptor(1, 0, 12)).in, bytes_of(&desc_Device, 12));
}

TEST_F(Requests, DescriptorsAreTheDevicesIdentity) {
  const std::vector<uint8_t> device = {18, 1, 0x10, 0x01, 2, 0, 0, 8, 0x25, 0x05, 0xA5, 0xA4, 0x01, 0x00, 1, 2, 3, 1};
  const std::vector<uint8_t> config = {
      0x09, 0x02, 0x43, 0x00, 0x02, 0x01, 0x04, 0x80, 0x32,  // configuration
      0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0x01, 0x05,  // interface 0
      0x05, 0x24, 0x00, 0x10, 0x01,                          // CDC header
      0x05, 0x24, 0x01, 0x00, 0x01,                          // call management
      0x04, 0x24, 0x02, 0x06,                                // abstract control management
      0x05, 0x24, 0x06, 0x00, 0x01,                          // union
      0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0xFF,              // endpoint 1 IN
      0x09, 0x04, 0x01, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x06,  // interface 1
      0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,              // endpoint 2 IN
      0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,              // endpoint 2 OUT
  };
  auto utf16 = [](const std::string& s) {
    std::vector<uint8_t> v = {uint8_t(2 + 2 * s.size()), 3};
    for (char ch : s) v.insert(v.end(), {uint8_t(ch), 0});
    return v;
  };
  const std::vector<std::vector<uint8_t>> strings = {
      {4, 3, 0x09, 0x04},           utf16("ZUL Electronics INC."), utf16("KavrinQM USB Device"),
      utf16("1.0.0"),               utf16("QM configuration"),     utf16("QM Interface 0"),
      utf16("QM Interface 1"),
  };
  reach(USB_STATE_ADDRESS);
  bus.control(get_descriptor(1, 0, 64));  // the short first answer
  EXPECT_EQ(bus.control(get_descriptor(1, 0, 255)).in, device);
  EXPECT_EQ(bus.control(get_descriptor(2, 0, 255)).in, config);
  for (uint8_t i = 0; i < strings.size(); ++i) {
    SCOPED_TRACE(int(i));
    EXPECT_EQ(bus.control({0x80, kGetDescriptor, uint16_t(0x0300 | i), 0x0409, 255}).in, strings[i]);
  }
  EXPECT_EQ(strings[1].size(), 42u);
  EXPECT_EQ(strings[3].size(), 12u);
}

TEST_F(Requests, AddressTakesEffectAtTheNextFrameTick) {
  reach(USB_STATE_DEFAULT);
  bus.stop_frames();
  ASSERT_TRUE(bus.control({0x00, kSetAddress, 9, 0, 0}).ok());
  bus.run(5 * sim::kMilli);
  // The status stage ran under the old address, and without a frame the
  // device still answers at 0.
  EXPECT_EQ(udc.address(), 0);
  EXPECT_TRUE(bus.control({kStdIn, kGetStatus, 0, 0, 2}).ok());
  bus.start_frames();
  bus.run(sim::kMilli + BusDriver::kTurnaround);
  EXPECT_EQ(udc.address(), 9);
  EXPECT_EQ(usb_State(dev), USB_STATE_ADDRESS);
  EXPECT_EQ(bus.control({kStdIn, kGetStatus, 0, 0, 2}).setup, Handshake::kTimeout);  // not at 0 any more
  bus.address = 9;
  EXPECT_TRUE(bus.control({kStdIn, kGetStatus, 0, 0, 2}).ok());
}

TEST_F(Requests, SetDescriptorKeepsToTheStorage) {
  reach(USB_STATE_ADDRESS);
  // String 5 with far more data than its 514 bytes: the entry takes what
  // fits, its neighbour is untouched, the transfer completes.
  const std::vector<uint8_t> before6 = bytes_of(&StringDescTable[6], sizeof StringDescTable[6]);
  std::vector<uint8_t> data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  data[0] = 64;  // bLength
  data[1] = 3;
  ControlResult r = bus.control({0x00, kSetDescriptor, 0x0305, 0, uint16_t(data.size())}, data);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(bytes_of(&StringDescTable[5], 514), std::vector<uint8_t>(data.begin(), data.begin() + 514));
  EXPECT_EQ(bytes_of(&StringDescTable[6], sizeof StringDescTable[6]), before6);
  // The new bLength (64, a multiple of 8) decides the answer: eight full
  // packets, then a zero-length one ends the data stage.
  r = bus.control(get_descriptor(3, 5, 255));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.in, std::vector<uint8_t>(data.begin(), data.begin() + 64));
  EXPECT_EQ(r.data.size(), 9u);
  // A device descriptor claiming 255 bytes is still sent from its 18.
  std::vector<uint8_t> dd = bytes_of(&desc_Device, 18);
  dd[0] = 255;
  EXPECT_TRUE(bus.control({0x00, kSetDescriptor, 0x0100, 0, 18}, dd).ok());
  bus.control(get_descriptor(1, 0, 64));  // the short first answer
  EXPECT_EQ(bus.control(get_descriptor(1, 0, 255)).in, dd);
  // Types that have no storage are refused in the data stage.
  r = bus.control({0x00, kSetDescriptor, 0x0400, 0, 9}, std::vector<uint8_t>(9, 0xAB));
  EXPECT_TRUE(r.stalled());
  r = bus.control({0x00, kSetDescriptor, 0x0307, 0, 4}, {4, 3, 'x', 0});
  EXPECT_TRUE(r.stalled());
}

TEST_F(Requests, MalformedSetupsNeverHurtTheDevice) {
  reach(USB_STATE_READY);
  // A fixed pseudo-random stream of SETUP packets, each followed by the
  // stages a host would run for it, in every state the device reaches.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return uint8_t(seed >> 16);
  };
  for (int i = 0; i < 400; ++i) {
    uint8_t raw[8];
    for (uint8_t& b : raw) b = next();
    if (i % 3 == 0) raw[0] = uint8_t(raw[0] & 0xA3);  // mostly standard and class types
    if (i % 5 == 0) raw[1] = uint8_t(raw[1] % 13);
    SetupPacket s = SetupPacket::from(raw);
    s.wLength = uint16_t(s.wLength % 300);
    std::vector<uint8_t> out;
    if (!s.device_to_host()) out.assign(next() % 40, next());
    bus.control(s, out);
  }
  // Whatever state that left, the device enumerates and serves again.
  reach(USB_STATE_READY);
  EXPECT_EQ(bus.control(get_descriptor(2, 0, 255)).in.size(), 67u);
}

}  // namespace
}  // namespace usbtest
