// Descriptors as the host parses them. Parsing never trusts a length the
// device sent: a descriptor that runs past the data, or a length below 2,
// ends the walk with an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::usb {

struct DeviceDescriptor {
  uint8_t bLength = 0;
  uint16_t bcdUSB = 0;
  uint8_t bDeviceClass = 0, bDeviceSubClass = 0, bDeviceProtocol = 0, bMaxPacketSize0 = 0;
  uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
  uint8_t iManufacturer = 0, iProduct = 0, iSerialNumber = 0, bNumConfigurations = 0;
};

struct EndpointDescriptor {
  uint8_t bEndpointAddress = 0;  // bit 7 IN
  uint8_t bmAttributes = 0;      // bits 1..0: 0 control, 1 iso, 2 bulk, 3 interrupt
  uint16_t wMaxPacketSize = 0;
  uint8_t bInterval = 0;
  uint8_t type() const { return bmAttributes & 3; }
  bool is_in() const { return bEndpointAddress & 0x80; }
};

struct InterfaceDescriptor {
  uint8_t bInterfaceNumber = 0, bAlternateSetting = 0, bNumEndpoints = 0;
  uint8_t bInterfaceClass = 0, bInterfaceSubClass = 0, bInterfaceProtocol = 0, iInterface = 0;
  std::vector<EndpointDescriptor> endpoints;
  std::vector<std::vector<uint8_t>> class_specific;  // CS_INTERFACE descriptors, whole
};

struct Configuration {
  uint16_t wTotalLength = 0;
  uint8_t bNumInterfaces = 0, bConfigurationValue = 0, iConfiguration = 0, bmAttributes = 0, bMaxPower = 0;
  std::vector<InterfaceDescriptor> interfaces;
  const InterfaceDescriptor* interface(uint8_t number) const;
};

// Each returns nullopt (and sets *error) when the bytes are not a valid
// descriptor of that kind.
std::optional<DeviceDescriptor> parse_device_descriptor(std::span<const uint8_t> d, std::string* error);
std::optional<Configuration> parse_configuration(std::span<const uint8_t> d, std::string* error);
// A string descriptor's UTF-16LE text as UTF-8; nullopt when malformed.
std::optional<std::string> parse_string_descriptor(std::span<const uint8_t> d);
// The language IDs of string descriptor 0.
std::vector<uint16_t> parse_language_ids(std::span<const uint8_t> d);

}  // namespace sim::usb
