/*
 * Turns raw descriptor bytes from a device into structs and strings. parse_configuration() checks
 * the header, then walks the descriptors behind it by their length bytes, attaching endpoints and
 * class-specific descriptors to the interface seen last. Lengths are checked before the fields
 * they cover are read, and a malformed device, configuration or string descriptor gives nullopt.
 * The functions keep no state between calls.
 */
#include "sim/usb_host/descriptors.h"

#include <algorithm>

#include "sim/usb_host/usb_types.h"

namespace sim::usb {

namespace {
// Reads low byte first without a bounds check: the caller ensures that at + 1 lies inside d.
uint16_t le16(std::span<const uint8_t> d, size_t at) { return uint16_t(d[at] | d[at + 1] << 8); }
}  // namespace

// Finds alternate setting 0 of the interface. The pointer refers into interfaces, so it lasts only
// as long as that vector is unchanged.
const InterfaceDescriptor* Configuration::interface(uint8_t number) const {
  for (const auto& i : interfaces)
    if (i.bInterfaceNumber == number && i.bAlternateSetting == 0) return &i;
  return nullptr;
}

std::optional<DeviceDescriptor> parse_device_descriptor(std::span<const uint8_t> d, std::string* error) {
  // A bLength above 18 is accepted, and the extra bytes are ignored.
  if (d.size() < 18 || d[0] < 18 || d[1] != kDescDevice) {
    if (error) *error = "not a device descriptor";
    return std::nullopt;
  }
  DeviceDescriptor r;
  r.bLength = d[0];
  r.bcdUSB = le16(d, 2);
  r.bDeviceClass = d[4];
  r.bDeviceSubClass = d[5];
  r.bDeviceProtocol = d[6];
  r.bMaxPacketSize0 = d[7];
  r.idVendor = le16(d, 8);
  r.idProduct = le16(d, 10);
  r.bcdDevice = le16(d, 12);
  r.iManufacturer = d[14];
  r.iProduct = d[15];
  r.iSerialNumber = d[16];
  r.bNumConfigurations = d[17];
  return r;
}

std::optional<Configuration> parse_configuration(std::span<const uint8_t> d, std::string* error) {
  auto fail = [error](const char* why) {
    if (error) *error = why;
    return std::nullopt;
  };
  if (d.size() < 9 || d[0] < 9 || d[1] != kDescConfig) return fail("not a configuration descriptor");
  Configuration c;
  c.wTotalLength = le16(d, 2);
  c.bNumInterfaces = d[4];
  c.bConfigurationValue = d[5];
  c.iConfiguration = d[6];
  c.bmAttributes = d[7];
  c.bMaxPower = d[8];
  // The data may be longer than wTotalLength; the walk below stops at wTotalLength.
  if (c.wTotalLength < 9 || c.wTotalLength > d.size()) return fail("wTotalLength does not match the data");
  InterfaceDescriptor* cur = nullptr;
  for (size_t at = d[0]; at < c.wTotalLength;) {
    if (c.wTotalLength - at < 2) return fail("descriptor header cut off");
    uint8_t len = d[at], type = d[at + 1];
    // A length below 2 would not cover the header, and 0 would keep the walk on the same spot for
    // ever.
    if (len < 2 || at + len > c.wTotalLength) return fail("descriptor runs past wTotalLength");
    auto b = d.subspan(at, len);
    if (type == kDescInterface) {
      if (len < 9) return fail("short interface descriptor");
      InterfaceDescriptor i;
      i.bInterfaceNumber = b[2];
      i.bAlternateSetting = b[3];
      i.bNumEndpoints = b[4];
      i.bInterfaceClass = b[5];
      i.bInterfaceSubClass = b[6];
      i.bInterfaceProtocol = b[7];
      i.iInterface = b[8];
      c.interfaces.push_back(std::move(i));
      // push_back may move the elements, so cur is taken anew after each one.
      cur = &c.interfaces.back();
    } else if (type == kDescEndpoint) {
      if (len < 7) return fail("short endpoint descriptor");
      if (!cur) return fail("endpoint outside an interface");
      EndpointDescriptor e;
      e.bEndpointAddress = b[2];
      e.bmAttributes = b[3];
      // Keeps bits 10..0, the size itself: 0x1400 gives 1024.
      e.wMaxPacketSize = uint16_t(le16(b, 4) & 0x7FF);
      e.bInterval = b[6];
      cur->endpoints.push_back(e);
    } else if (type == kDescCsInterface && cur) {
      // Class-specific descriptors ahead of the first interface are skipped, as are descriptors of
      // other types.
      cur->class_specific.emplace_back(b.begin(), b.end());
    }
    at += len;
  }
  return c;
}

std::optional<std::string> parse_string_descriptor(std::span<const uint8_t> d) {
  // An odd length is refused because the text consists of 2-byte units.
  if (d.size() < 2 || d[1] != kDescString || d[0] < 2 || d[0] > d.size() || d[0] % 2) return std::nullopt;
  std::string out;
  for (size_t i = 2; i + 1 < d[0]; i += 2) {
    uint32_t c = le16(d, i);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < d[0]) {  // a surrogate pair
      uint32_t lo = le16(d, i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without
        // its partner is encoded as it stands, in three bytes.
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9.
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | c >> 12);
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::vector<uint16_t> parse_language_ids(std::span<const uint8_t> d) {
  std::vector<uint16_t> ids;
  if (d.size() < 2 || d[1] != kDescString) return ids;
  // More lenient than the string parser: a length past the data is clipped, and an odd last byte
  // is ignored. The bytes 04 03 09 04 give the one ID 0x0409.
  size_t end = std::min<size_t>(d[0], d.size());
  for (size_t i = 2; i + 1 < end; i += 2) ids.push_back(le16(d, i));
  return ids;
}

}  // namespace sim::usb
