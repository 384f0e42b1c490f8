/*
 * Turns transfer outcomes and SETUP packets into short text for messages.
 */
#include "sim/usb_host/usb_types.h"

#include <cstdio>

namespace sim::usb {

const char* name(Status s) {
  switch (s) {
    case Status::kOk: return "ok";
    case Status::kStall: return "STALL";
    case Status::kProtocol: return "no answer";
    case Status::kOverflow: return "overflow";
    case Status::kTimeout: return "timed out";
    case Status::kNoDevice: return "no device";
    case Status::kCancelled: return "cancelled";
  }
  // Reached only by a value outside the enumeration: the switch returns for each enumerator.
  return "?";
}

std::string SetupPacket::describe() const {
  // Indexed by bRequest; the entries for 2 and 4 only keep the later names at their own index.
  static const char* const kStandard[] = {"GET_STATUS",        "CLEAR_FEATURE",    "?2",
                                          "SET_FEATURE",       "?4",               "SET_ADDRESS",
                                          "GET_DESCRIPTOR",    "SET_DESCRIPTOR",   "GET_CONFIGURATION",
                                          "SET_CONFIGURATION", "GET_INTERFACE",    "SET_INTERFACE",
                                          "SYNCH_FRAME"};
  static const char* const kDesc[] = {"?", "DEVICE", "CONFIG", "STRING"};
  char buf[96];
  // Drops the direction and recipient bits, so 0x80 and 0x00 both count as standard.
  uint8_t type = bmRequestType & 0x60;
  if (type == kTypeStandard && bRequest < 13) {
    if (bRequest == kGetDescriptor || bRequest == kSetDescriptor) {
      uint8_t dt = uint8_t(wValue >> 8);
      // Types 1 to 3 are printed by name, but a string only at index 0: wValue 0x0100 gives
      // DEVICE, while 0x0302 gives "type 3 index 2".
      if (dt >= 1 && dt <= 3 && !(dt == kDescString && (wValue & 0xFF)))
        std::snprintf(buf, sizeof buf, "%s(%s) wLength=%u", kStandard[bRequest], kDesc[dt], wLength);
      else
        std::snprintf(buf, sizeof buf, "%s(type %u index %u) wLength=%u", kStandard[bRequest], dt,
                      wValue & 0xFF, wLength);
    } else {
      std::snprintf(buf, sizeof buf, "%s(%u) wIndex=%u wLength=%u", kStandard[bRequest], wValue, wIndex,
                    wLength);
    }
  } else if (type == kTypeClass && bRequest >= kCdcSetLineCoding && bRequest <= kCdcSendBreak) {
    static const char* const kCdc[] = {"SET_LINE_CODING", "GET_LINE_CODING", "SET_CONTROL_LINE_STATE",
                                       "SEND_BREAK"};
    // The table starts at SET_LINE_CODING: request 0x22 gives index 2, SET_CONTROL_LINE_STATE.
    std::snprintf(buf, sizeof buf, "%s(%u) wLength=%u", kCdc[bRequest - kCdcSetLineCoding], wValue, wLength);
  } else {
    std::snprintf(buf, sizeof buf, "request %02X %02X %04X %04X %04X", bmRequestType, bRequest, wValue, wIndex,
                  wLength);
  }
  return buf;
}

}  // namespace sim::usb
