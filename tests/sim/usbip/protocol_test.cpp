// The wire format against the byte offsets of the protocol's message
// tables and a URB header captured from a real connection.
#include <gtest/gtest.h>

#include "sim/usbip/protocol.h"
#include "sim/usbip/server.h"

namespace {

using namespace sim::usbip;

// Each byte is widened before its shift, so a top byte of 0x80 or more does not run into the sign
// bit of an int. Nothing checks bounds here: callers assert the message size first.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// The speed is left at its default, which the device list test expects to be kSpeedFull. Two
// interfaces make the list record longer than the import one.
ExportedDevice sample() {
  ExportedDevice d;
  d.path = "/sys/devices/platform/board/usb1/1-1";
  d.busid = "1-1";
  d.busnum = 1;
  d.devnum = 2;
  d.idVendor = 0x0525;
  d.idProduct = 0xA4A5;
  d.bcdDevice = 0x0001;
  d.bDeviceClass = 2;
  d.bConfigurationValue = 1;
  d.bNumConfigurations = 1;
  d.interfaces = {{2, 2, 1}, {0x0A, 0, 0}};
  return d;
}

TEST(UsbipProtocol, DeviceListFieldsSitAtTheirOffsets) {
  ExportedDevice d = sample();
  auto b = devlist_reply(std::span<const ExportedDevice>(&d, 1));
  // 0x0C is the 8-byte operation header plus the 4-byte device count.
  ASSERT_EQ(b.size(), 0x0Cu + device_record_size(2));
  EXPECT_EQ(be16(b, 0), kVersion);
  EXPECT_EQ(be16(b, 2), kOpRepDevlist);
  EXPECT_EQ(be32(b, 4), 0u);
  EXPECT_EQ(be32(b, 8), 1u);
  // Reading as a C string stops at the first zero of the fixed-size field. The path fills 0x100
  // bytes, which puts the bus id at 0x10C, and the bus id's 0x20 bytes put busnum at 0x12C.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[0x0C])), d.path);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[0x10C])), "1-1");
  EXPECT_EQ(be32(b, 0x12C), 1u);
  EXPECT_EQ(be32(b, 0x130), 2u);
  EXPECT_EQ(be32(b, 0x134), kSpeedFull);
  EXPECT_EQ(be16(b, 0x138), 0x0525);
  EXPECT_EQ(be16(b, 0x13A), 0xA4A5);
  EXPECT_EQ(be16(b, 0x13C), 0x0001);
  EXPECT_EQ(b[0x13E], 2);     // bDeviceClass
  EXPECT_EQ(b[0x141], 1);     // bConfigurationValue
  EXPECT_EQ(b[0x143], 2);     // bNumInterfaces
  // Each interface takes four bytes: class, subclass, protocol and a zero of padding.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 0x144, b.end()),
            (std::vector<uint8_t>{2, 2, 1, 0, 0x0A, 0, 0, 0}));
  // The decoder starts at the record itself, past header and count, and must bring back both
  // interfaces.
  auto back = decode_device(std::span<const uint8_t>(b).subspan(0x0C), true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->busid, "1-1");
  EXPECT_EQ(back->interfaces.size(), 2u);
  EXPECT_EQ(back->interfaces[1].bInterfaceClass, 0x0A);
}

TEST(UsbipProtocol, ImportReplyCarriesTheDeviceWithoutInterfaces) {
  ExportedDevice d = sample();
  auto ok = import_reply(&d);
  // There is no device count here, so each field sits 4 bytes lower than in the list: the bus id
  // at 0x108, not 0x10C. The record still ends with the interface count, though no interfaces
  // follow.
  ASSERT_EQ(ok.size(), 8u + kDeviceRecordSize);
  EXPECT_EQ(be16(ok, 2), kOpRepImport);
  EXPECT_EQ(be32(ok, 4), kOpStatusOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ok[0x108])), "1-1");
  EXPECT_EQ(be32(ok, 0x128), 1u);
  EXPECT_EQ(be32(ok, 0x12C), 2u);
  EXPECT_EQ(be16(ok, 0x134), 0x0525);
  EXPECT_EQ(ok.back(), 2);  // bNumInterfaces
  // A null device means refusal: the reply is the header alone, with the error status.
  auto refused = import_reply(nullptr);
  ASSERT_EQ(refused.size(), 8u);
  EXPECT_EQ(be32(refused, 4), kOpStatusError);
}

TEST(UsbipProtocol, OverlongStringsAreCutAndStayTerminated) {
  ExportedDevice d = sample();
  // Both strings are longer than their fields (32 and 256 bytes), so the last byte of each field
  // shows whether the terminator survived the cut.
  d.busid = std::string(40, 'x');
  d.path = std::string(300, 'p');
  auto b = import_reply(&d);
  EXPECT_EQ(b[8 + kPathSize - 1], 0);
  EXPECT_EQ(b[8 + kPathSize + kBusIdSize - 1], 0);
  // With no zero in the field, decoding must fail. A zero at index 3 gives "111", and the bytes
  // after it are ignored.
  std::array<uint8_t, kBusIdSize> unterminated;
  unterminated.fill('1');
  EXPECT_FALSE(decode_busid(unterminated));
  unterminated[3] = 0;
  EXPECT_EQ(decode_busid(unterminated), "111");
}

// An interrupt IN submit and its reply as captured from a Linux client and
// server.
TEST(UsbipProtocol, CapturedInterruptUrbDecodes) {
  const uint32_t cmd_words[] = {0x00000001, 0x00000d05, 0x0001000f, 0x00000001, 0x00000001, 0x00000200,
                                0x00000040, 0xffffffff, 0x00000000, 0x00000004, 0x00000000, 0x00000000};
  std::vector<uint8_t> raw;
  // Spells each word out most significant byte first, so 0x00000d05 becomes 00 00 0d 05.
  for (uint32_t w : cmd_words)
    for (int s = 24; s >= 0; s -= 8) raw.push_back(uint8_t(w >> s));
  Header h = decode_header(std::span<const uint8_t, kHeaderSize>(raw.data(), kHeaderSize));
  EXPECT_EQ(h.command, kCmdSubmit);
  EXPECT_EQ(h.seqnum, 0xd05u);
  // The bus number is in the upper half and the device number in the lower: bus 1, device 15.
  EXPECT_EQ(h.devid, 0x1000fu);
  EXPECT_EQ(h.direction, kUsbipDirIn);
  EXPECT_EQ(h.ep, 1u);
  EXPECT_EQ(h.transfer_flags, 0x200u);
  EXPECT_EQ(h.transfer_buffer_length, 0x40u);
  EXPECT_EQ(h.start_frame, 0xffffffffu);
  EXPECT_EQ(h.number_of_packets, 0u);
  EXPECT_EQ(h.interval, 4u);
  // Encoding the decoded header must give back the same bytes, which also covers the fields not
  // checked one by one above.
  std::vector<uint8_t> again;
  append_header(again, h);
  EXPECT_EQ(again, raw);

  const uint8_t data[] = {1, 2, 3};
  auto ret = ret_submit(0xd05, -32, data, 3);
  ASSERT_EQ(ret.size(), kHeaderSize + 3);
  EXPECT_EQ(be32(ret, 0x00), kRetSubmit);
  EXPECT_EQ(be32(ret, 0x04), 0xd05u);
  EXPECT_EQ(be32(ret, 0x08), 0u);  // devid, direction, ep: 0 from a server
  EXPECT_EQ(be32(ret, 0x0C), 0u);
  EXPECT_EQ(be32(ret, 0x10), 0u);
  // The status travels as an unsigned word, 0xFFFFFFE0 for -32, so it is cast back before
  // comparing.
  EXPECT_EQ(int32_t(be32(ret, 0x14)), -32);
  EXPECT_EQ(be32(ret, 0x18), 3u);
  EXPECT_EQ(be32(ret, 0x20), 0u);  // number_of_packets, as in the capture's replies
  EXPECT_EQ(ret[kHeaderSize + 2], 3);
  auto unl = ret_unlink(7, -104);
  ASSERT_EQ(unl.size(), kHeaderSize);
  EXPECT_EQ(be32(unl, 0x00), kRetUnlink);
  EXPECT_EQ(int32_t(be32(unl, 0x14)), -104);
}

TEST(UsbipProtocol, ListenAddressesOfTheCommandLine) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    uint16_t port;
  };
  // A bare port means the loopback address, and 65535 and 65536 stand on either side of the port
  // limit. Address and port of a failing row are not compared.
  const Case cases[] = {
      {"3240", true, "127.0.0.1", 3240},        {"0.0.0.0:4000", true, "0.0.0.0", 4000},
      {"localhost:1", true, "127.0.0.1", 1},    {"10.1.2.3:65535", true, "10.1.2.3", 65535},
      {"", false, "", 0},                       {"65536", false, "", 0},
      {"32x0", false, "", 0},                   {"127.0.0.1:", false, "", 0},
      {"1.2.3:3240", false, "", 0},             {"host.example:3240", false, "", 0},
      {"-1", false, "", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    std::string why;
    auto e = parse_endpoint(k.text, &why);
    // A mismatch ends the test here, so the result is not dereferenced below when it is empty.
    ASSERT_EQ(e.has_value(), k.ok) << why;
    if (!k.ok) {
      // A refused text must also come with a reason.
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(e->address, k.address);
    EXPECT_EQ(e->port, k.port);
  }
}

}  // namespace
