// The USB/IP wire format (protocol version 1.1.1) as the Linux usbip tools
// and the vhci-hcd driver speak it: the operation messages of a fresh
// connection (device list, import) and the 48-byte URB headers that follow a
// successful import. Every field is big-endian.
//
// Decoding never trusts a peer: the caller hands over exactly the bytes of
// one fixed-size header, and lengths and numbers are returned as they came,
// for the caller to check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::usbip {

constexpr uint16_t kVersion = 0x0111;
constexpr uint16_t kDefaultPort = 3240;

// Operation codes of the connection's first message and its reply.
constexpr uint16_t kOpReqDevlist = 0x8005, kOpRepDevlist = 0x0005;
constexpr uint16_t kOpReqImport = 0x8003, kOpRepImport = 0x0003;
constexpr uint32_t kOpStatusOk = 0, kOpStatusError = 1;
constexpr size_t kOpHeaderSize = 8;
constexpr size_t kBusIdSize = 32, kPathSize = 256;
constexpr size_t kImportRequestSize = kOpHeaderSize + kBusIdSize;

// URB commands after an import.
constexpr uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
constexpr size_t kHeaderSize = 48;
constexpr uint32_t kUsbipDirOut = 0, kUsbipDirIn = 1;
constexpr uint32_t kNoIsoPackets = 0xFFFFFFFF;  // number_of_packets of a non-isochronous URB

// URB transfer flags that change how a transfer runs.
constexpr uint32_t kUrbShortNotOk = 0x0001;  // a short IN transfer is an error (-EREMOTEIO)
constexpr uint32_t kUrbZeroPacket = 0x0040;  // a bulk OUT of a multiple of the packet size ends with a ZLP

// Speeds as the Linux USB core numbers them.
constexpr uint32_t kSpeedFull = 2;

struct OpHeader {
  uint16_t version = kVersion;
  uint16_t code = 0;
  uint32_t status = 0;
};

struct ExportedInterface {
  uint8_t bInterfaceClass = 0, bInterfaceSubClass = 0, bInterfaceProtocol = 0;
};

// A device as the device list and the import reply describe it.
struct ExportedDevice {
  std::string path;   // at most 255 bytes
  std::string busid;  // at most 31 bytes
  uint32_t busnum = 0, devnum = 0, speed = kSpeedFull;
  uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
  uint8_t bDeviceClass = 0, bDeviceSubClass = 0, bDeviceProtocol = 0;
  uint8_t bConfigurationValue = 0, bNumConfigurations = 0;
  std::vector<ExportedInterface> interfaces;  // bNumInterfaces is their count
  uint32_t devid() const { return busnum << 16 | devnum; }
};

// The 48-byte header of the four URB commands. For kCmdUnlink the
// unlink_seqnum travels in the place of transfer_flags; for the replies
// `status` and `actual_length` take the places of transfer_flags and
// transfer_buffer_length, and error_count that of interval.
struct Header {
  uint32_t command = 0, seqnum = 0, devid = 0, direction = 0, ep = 0;
  uint32_t transfer_flags = 0;          // kCmdUnlink: unlink_seqnum; replies: status
  uint32_t transfer_buffer_length = 0;  // replies: actual_length
  uint32_t start_frame = 0;
  uint32_t number_of_packets = 0;
  uint32_t interval = 0;                // kRetSubmit: error_count
  std::array<uint8_t, 8> setup{};

  uint32_t unlink_seqnum() const { return transfer_flags; }
  int32_t status() const { return int32_t(transfer_flags); }
  uint32_t actual_length() const { return transfer_buffer_length; }
};

// ---- encoding and decoding --------------------------------------------------
OpHeader decode_op_header(std::span<const uint8_t, kOpHeaderSize> b);
void append_op_header(std::vector<uint8_t>& out, const OpHeader& h);
// The bus id of an import request (the 32 bytes after the header); nullopt
// when it has no terminating zero.
std::optional<std::string> decode_busid(std::span<const uint8_t, kBusIdSize> b);

std::vector<uint8_t> devlist_reply(std::span<const ExportedDevice> devices);
// The import reply: the device on success, the error status alone without.
std::vector<uint8_t> import_reply(const ExportedDevice* device);

Header decode_header(std::span<const uint8_t, kHeaderSize> b);
void append_header(std::vector<uint8_t>& out, const Header& h);

// Server replies. devid, direction and ep are 0 in them.
std::vector<uint8_t> ret_submit(uint32_t seqnum, int32_t status, std::span<const uint8_t> in_data,
                                uint32_t actual_length);
std::vector<uint8_t> ret_unlink(uint32_t seqnum, int32_t status);

// Client requests (tests and tools).
std::vector<uint8_t> devlist_request();
std::vector<uint8_t> import_request(const std::string& busid);
std::vector<uint8_t> cmd_submit(const Header& h, std::span<const uint8_t> out_data);
std::vector<uint8_t> cmd_unlink(uint32_t seqnum, uint32_t devid, uint32_t unlink_seqnum);

// Size of one device record of the device list, with its interfaces.
size_t device_record_size(size_t interfaces);
constexpr size_t kDeviceRecordSize = kPathSize + kBusIdSize + 24;  // without interfaces
// Decodes one device record at the start of `b` (the reply of a list or an
// import); nullopt when `b` is too short.
std::optional<ExportedDevice> decode_device(std::span<const uint8_t> b, bool with_interfaces);

}  // namespace sim::usbip
