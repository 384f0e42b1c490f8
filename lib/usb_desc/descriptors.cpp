// The device's descriptor data: a full-speed CDC-ACM modem.
#include "usb_desc.h"

namespace {

constexpr uint8_t lo(unsigned v) { return (uint8_t)(v & 0xFF); }
constexpr uint8_t hi(unsigned v) { return (uint8_t)((v >> 8) & 0xFF); }

// A string entry from ASCII text, as UTF-16LE.
constexpr usb_string_desc string_desc(const char* text) {
  usb_string_desc d{};
  unsigned units = 0;
  while (text[units] != '\0' && units < USB_STRING_MAX_UNITS) {
    d.bString[2 * units] = (uint8_t)text[units];
    d.bString[2 * units + 1] = 0;
    ++units;
  }
  d.bLength = (uint8_t)(2 + 2 * units);
  d.bDescriptorType = USB_DESC_STRING;
  return d;
}

// String 0: the list of supported languages.
constexpr usb_string_desc language_desc(unsigned langid) {
  usb_string_desc d{};
  d.bLength = 4;
  d.bDescriptorType = USB_DESC_STRING;
  d.bString[0] = lo(langid);
  d.bString[1] = hi(langid);
  return d;
}

constexpr unsigned kLangEnglishUS = 0x0409;

}  // namespace

static_assert(sizeof(usb_device_desc) == 18, "device descriptor has padding");
static_assert(sizeof(usb_config_set) == 67, "configuration set has padding");
static_assert(sizeof(usb_string_desc) == 514, "string entry has padding");

extern "C" {

usb_device_desc desc_Device = {
    sizeof(usb_device_desc), USB_DESC_DEVICE,
    {lo(0x0110), hi(0x0110)},  // bcdUSB 1.1
    2,                         // bDeviceClass: communications
    0, 0,                      // subclass, protocol: per interface
    8,                         // bMaxPacketSize0
    {lo(0x0525), hi(0x0525)},  // idVendor
    {lo(0xA4A5), hi(0xA4A5)},  // idProduct
    {lo(0x0001), hi(0x0001)},  // bcdDevice
    1, 2, 3,                   // iManufacturer, iProduct, iSerialNumber
    1,                         // bNumConfigurations
};

usb_config_set desc_Config_Set = {
    // configuration 1: two interfaces, bus powered, 100 mA
    {sizeof(usb_config_desc), USB_DESC_CONFIGURATION,
     {lo(sizeof(usb_config_set)), hi(sizeof(usb_config_set))}, 2, 1, 4, 0x80, 0x32},
    // interface 0: communications class, abstract control model, AT commands
    {sizeof(usb_interface_desc), USB_DESC_INTERFACE, 0, 0, 1, 0x02, 0x02, 0x01, 5},
    // CDC header, version 1.10
    {sizeof(cdc_header_desc), USB_DESC_CS_INTERFACE, 0x00, {lo(0x0110), hi(0x0110)}},
    // call management: no capabilities, data on interface 1
    {sizeof(cdc_call_mgmt_desc), USB_DESC_CS_INTERFACE, 0x01, 0x00, 1},
    // ACM: line coding and serial state requests, Send_Break
    {sizeof(cdc_acm_desc), USB_DESC_CS_INTERFACE, 0x02, 0x06},
    // union: master interface 0, slave interface 1
    {sizeof(cdc_union_desc), USB_DESC_CS_INTERFACE, 0x06, 0, 1},
    // endpoint 1 IN, interrupt, 8 bytes, interval 255
    {sizeof(usb_endpoint_desc), USB_DESC_ENDPOINT, 0x81, 0x03, {8, 0}, 0xFF},
    // interface 1: CDC data
    {sizeof(usb_interface_desc), USB_DESC_INTERFACE, 1, 0, 2, 0x0A, 0x00, 0x00, 6},
    // endpoint 2 IN, bulk, 64 bytes
    {sizeof(usb_endpoint_desc), USB_DESC_ENDPOINT, 0x82, 0x02, {64, 0}, 0},
    // endpoint 2 OUT, bulk, 64 bytes
    {sizeof(usb_endpoint_desc), USB_DESC_ENDPOINT, 0x02, 0x02, {64, 0}, 0},
};

usb_string_desc StringDescTable[USB_STRING_COUNT] = {
    language_desc(kLangEnglishUS),
    string_desc("ZUL Electronics INC."),
    string_desc("KavrinQM USB Device"),
    string_desc("1.0.0"),
    string_desc("QM configuration"),
    string_desc("QM Interface 0"),
    string_desc("QM Interface 1"),
};

}  // extern "C"
