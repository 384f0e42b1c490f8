// Words of USB 2.0 chapter 9 and CDC 1.1 that the host side speaks: the SETUP
// packet, request and descriptor codes, and the outcome of a transfer.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sim::usb {

// bmRequestType
constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kTypeStandard = 0x00, kTypeClass = 0x20, kTypeVendor = 0x40;
constexpr uint8_t kRecipDevice = 0x00, kRecipInterface = 0x01, kRecipEndpoint = 0x02;

// Standard requests
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5, kGetDescriptor = 6,
                  kSetDescriptor = 7, kGetConfiguration = 8, kSetConfiguration = 9, kGetInterface = 10,
                  kSetInterface = 11, kSynchFrame = 12;
constexpr uint16_t kFeatureEndpointHalt = 0, kFeatureRemoteWakeup = 1;

// Descriptor types
constexpr uint8_t kDescDevice = 1, kDescConfig = 2, kDescString = 3, kDescInterface = 4, kDescEndpoint = 5,
                  kDescCsInterface = 0x24;

// CDC ACM class requests and notifications
constexpr uint8_t kCdcSetLineCoding = 0x20, kCdcGetLineCoding = 0x21, kCdcSetControlLineState = 0x22,
                  kCdcSendBreak = 0x23;
constexpr uint8_t kCdcNotifySerialState = 0x20;
constexpr uint16_t kCdcDtr = 0x0001, kCdcRts = 0x0002;
constexpr uint8_t kClassComm = 0x02, kClassCdcData = 0x0A, kSubclassAcm = 0x02;
constexpr uint8_t kCdcUnionSubtype = 0x06;

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool device_to_host() const { return bmRequestType & kDirIn; }
  std::array<uint8_t, 8> bytes() const {
    return {bmRequestType, bRequest,         uint8_t(wValue), uint8_t(wValue >> 8), uint8_t(wIndex),
            uint8_t(wIndex >> 8), uint8_t(wLength), uint8_t(wLength >> 8)};
  }
  static SetupPacket from(const uint8_t (&b)[8]) {
    return {b[0], b[1], uint16_t(b[2] | b[3] << 8), uint16_t(b[4] | b[5] << 8), uint16_t(b[6] | b[7] << 8)};
  }
  friend bool operator==(const SetupPacket&, const SetupPacket&) = default;
  std::string describe() const;  // "GET_DESCRIPTOR(DEVICE) wLength=64", ...
};

// Outcome of a transfer, as a host stack reports it to its drivers.
enum class Status : uint8_t {
  kOk,
  kStall,     // the endpoint answered STALL (-EPIPE)
  kProtocol,  // no handshake after the retries, or a broken packet (-EPROTO)
  kOverflow,  // the device sent more than asked for (-EOVERFLOW)
  kTimeout,   // the transfer did not finish within its time-out (-ETIMEDOUT)
  kNoDevice,  // the device went away (-ENODEV)
  kCancelled, // the driver cancelled it (-ENOENT)
};
const char* name(Status s);

}  // namespace sim::usb
