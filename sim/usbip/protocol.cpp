/*
 * Turns USB/IP messages into bytes and back, in big-endian order, through a few small put and get
 * helpers. Encoders append to a byte vector, so a message is built front to back: the operation or
 * URB header first, then the device records or data. Decoders read fixed offsets from a span and
 * judge little beyond its length and the bus id's terminating zero. Nothing here keeps state or
 * touches a socket. The encoder and decoder of a record must list its fields in the same order, so
 * a change to one needs the same change in the other.
 */
#include "sim/usbip/protocol.h"

#include <algorithm>

namespace sim::usbip {
namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
// A zero-padded string field; the text is cut so that a terminating zero
// always fits.
void put_string(std::vector<uint8_t>& out, const std::string& s, size_t field) {
  // With a 32-byte field, a 40-byte text gives n = 31 and one zero, and a 3-byte text is followed
  // by 29 zeros. `field` must be at least 1, or field - 1 wraps around.
  size_t n = std::min(s.size(), field - 1);
  out.insert(out.end(), s.begin(), s.begin() + n);
  out.insert(out.end(), field - n, 0);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The first byte is widened before the shift: as a plain int, a value of 0x80 or more would be
// shifted into the sign bit.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
std::string get_string(const uint8_t* p, size_t field) {
  size_t n = 0;
  while (n < field && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

void append_device(std::vector<uint8_t>& out, const ExportedDevice& d, bool with_interfaces) {
  put_string(out, d.path, kPathSize);
  put_string(out, d.busid, kBusIdSize);
  put32(out, d.busnum);
  put32(out, d.devnum);
  put32(out, d.speed);
  put16(out, d.idVendor);
  put16(out, d.idProduct);
  put16(out, d.bcdDevice);
  out.push_back(d.bDeviceClass);
  out.push_back(d.bDeviceSubClass);
  out.push_back(d.bDeviceProtocol);
  out.push_back(d.bConfigurationValue);
  out.push_back(d.bNumConfigurations);
  // The count is written even when the interfaces themselves are left out, as in the import reply;
  // decode_device() reads it back as the last byte of the fixed part.
  out.push_back(uint8_t(d.interfaces.size()));
  if (!with_interfaces) return;
  for (const ExportedInterface& i : d.interfaces) {
    out.push_back(i.bInterfaceClass);
    out.push_back(i.bInterfaceSubClass);
    out.push_back(i.bInterfaceProtocol);
    out.push_back(0);  // padding
  }
}

}  // namespace

OpHeader decode_op_header(std::span<const uint8_t, kOpHeaderSize> b) {
  return OpHeader{get16(&b[0]), get16(&b[2]), get32(&b[4])};
}

void append_op_header(std::vector<uint8_t>& out, const OpHeader& h) {
  put16(out, h.version);
  put16(out, h.code);
  put32(out, h.status);
}

std::optional<std::string> decode_busid(std::span<const uint8_t, kBusIdSize> b) {
  // Without this check a bus id that fills all 32 bytes would pass as valid, since get_string()
  // simply stops at the end of the field.
  if (std::find(b.begin(), b.end(), 0) == b.end()) return std::nullopt;
  return get_string(b.data(), kBusIdSize);
}

std::vector<uint8_t> devlist_reply(std::span<const ExportedDevice> devices) {
  std::vector<uint8_t> out;
  append_op_header(out, {kVersion, kOpRepDevlist, kOpStatusOk});
  put32(out, uint32_t(devices.size()));
  for (const ExportedDevice& d : devices) append_device(out, d, true);
  return out;
}

std::vector<uint8_t> import_reply(const ExportedDevice* device) {
  std::vector<uint8_t> out;
  append_op_header(out, {kVersion, kOpRepImport, device ? kOpStatusOk : kOpStatusError});
  if (device) append_device(out, *device, false);
  return out;
}

Header decode_header(std::span<const uint8_t, kHeaderSize> b) {
  Header h;
  const uint8_t* p = b.data();
  // The order of this table is the wire order: ten words of 4 bytes fill bytes 0 to 39, and the 8
  // setup bytes, copied without swapping, end the header at 48.
  uint32_t* fields[] = {&h.command,         &h.seqnum,      &h.devid,
                        &h.direction,       &h.ep,          &h.transfer_flags,
                        &h.transfer_buffer_length, &h.start_frame, &h.number_of_packets,
                        &h.interval};
  for (uint32_t* f : fields) {
    *f = get32(p);
    p += 4;
  }
  std::copy(p, p + 8, h.setup.begin());
  return h;
}

void append_header(std::vector<uint8_t>& out, const Header& h) {
  for (uint32_t v : {h.command, h.seqnum, h.devid, h.direction, h.ep, h.transfer_flags, h.transfer_buffer_length,
                     h.start_frame, h.number_of_packets, h.interval})
    put32(out, v);
  out.insert(out.end(), h.setup.begin(), h.setup.end());
}

std::vector<uint8_t> ret_submit(uint32_t seqnum, int32_t status, std::span<const uint8_t> in_data,
                                uint32_t actual_length) {
  Header h;
  h.command = kRetSubmit;
  h.seqnum = seqnum;
  // The sign survives the cast: -32 travels as 0xFFFFFFE0, and Header::status() turns it back into
  // -32.
  h.transfer_flags = uint32_t(status);
  // Passed apart from `in_data`, because an OUT transfer reports the bytes it took while returning
  // none.
  h.transfer_buffer_length = actual_length;
  h.number_of_packets = 0;  // not isochronous: what Linux's own server sends
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + in_data.size());
  append_header(out, h);
  out.insert(out.end(), in_data.begin(), in_data.end());
  return out;
}

std::vector<uint8_t> ret_unlink(uint32_t seqnum, int32_t status) {
  Header h;
  h.command = kRetUnlink;
  h.seqnum = seqnum;
  h.transfer_flags = uint32_t(status);
  std::vector<uint8_t> out;
  append_header(out, h);
  return out;
}

std::vector<uint8_t> devlist_request() {
  std::vector<uint8_t> out;
  append_op_header(out, {kVersion, kOpReqDevlist, 0});
  return out;
}

std::vector<uint8_t> import_request(const std::string& busid) {
  std::vector<uint8_t> out;
  append_op_header(out, {kVersion, kOpReqImport, 0});
  put_string(out, busid, kBusIdSize);
  return out;
}

std::vector<uint8_t> cmd_submit(const Header& h, std::span<const uint8_t> out_data) {
  Header c = h;
  c.command = kCmdSubmit;
  std::vector<uint8_t> out;
  append_header(out, c);
  out.insert(out.end(), out_data.begin(), out_data.end());
  return out;
}

std::vector<uint8_t> cmd_unlink(uint32_t seqnum, uint32_t devid, uint32_t unlink_seqnum) {
  Header h;
  h.command = kCmdUnlink;
  h.seqnum = seqnum;
  h.devid = devid;
  h.transfer_flags = unlink_seqnum;
  std::vector<uint8_t> out;
  append_header(out, h);
  return out;
}

size_t device_record_size(size_t interfaces) { return kDeviceRecordSize + 4 * interfaces; }

std::optional<ExportedDevice> decode_device(std::span<const uint8_t> b, bool with_interfaces) {
  if (b.size() < kDeviceRecordSize) return std::nullopt;
  const uint8_t* p = b.data();
  ExportedDevice d;
  d.path = get_string(p, kPathSize);
  p += kPathSize;
  d.busid = get_string(p, kBusIdSize);
  p += kBusIdSize;
  d.busnum = get32(p);
  d.devnum = get32(p + 4);
  d.speed = get32(p + 8);
  d.idVendor = get16(p + 12);
  d.idProduct = get16(p + 14);
  d.bcdDevice = get16(p + 16);
  d.bDeviceClass = p[18];
  d.bDeviceSubClass = p[19];
  d.bDeviceProtocol = p[20];
  d.bConfigurationValue = p[21];
  d.bNumConfigurations = p[22];
  const size_t n = p[23];
  if (!with_interfaces) {
    // Only the number of interfaces is known here, so it is kept as n default entries.
    d.interfaces.resize(n);
    return d;
  }
  // The count comes from the record itself, so the length is checked again before the loop: two
  // interfaces need 312 + 8 = 320 bytes.
  if (b.size() < device_record_size(n)) return std::nullopt;
  p += 24;
  for (size_t i = 0; i < n; ++i, p += 4) d.interfaces.push_back({p[0], p[1], p[2]});
  return d;
}

}  // namespace sim::usbip
