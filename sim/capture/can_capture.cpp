/*
 * Turns what happens on the CAN bus into 16-byte SocketCAN records and appends them to a pcap
 * file. The constructor registers two observers, one for frames and one for errors; each converts
 * its event with a free function that keeps no state and hands the bytes to the writer at the
 * bus's own time.
 */
#include "can_capture.h"

#include <array>

namespace sim {
namespace {
constexpr uint32_t CAN_EFF_FLAG = 0x80000000;  // 29-bit identifier
constexpr uint32_t CAN_RTR_FLAG = 0x40000000;  // remote request
constexpr uint32_t CAN_ERR_FLAG = 0x20000000;  // error frame
constexpr uint32_t CAN_ERR_ACK = 0x00000020;   // error class: no acknowledge
constexpr uint32_t CAN_ERR_PROT = 0x00000008;  // error class: protocol violation
constexpr uint8_t CAN_ERR_PROT_BIT = 0x01;
constexpr uint8_t CAN_ERR_PROT_FORM = 0x02;
constexpr uint8_t CAN_ERR_PROT_STUFF = 0x04;
constexpr unsigned CAN_ERR_DLC = 8;

void put_id(std::array<uint8_t, 16>& out, uint32_t id) {
  out[0] = uint8_t(id >> 24);
  out[1] = uint8_t(id >> 16);
  out[2] = uint8_t(id >> 8);
  out[3] = uint8_t(id);
}
}  // namespace

std::array<uint8_t, 16> socketcan_frame(const CanFrame& f) {
  std::array<uint8_t, 16> out{};
  // The mask keeps stray high bits of the identifier out of the flags: extended remote 0x123
  // becomes C0 00 01 23.
  uint32_t id = f.extended ? (f.id & 0x1FFFFFFF) | CAN_EFF_FLAG : f.id & 0x7FF;
  if (f.remote) id |= CAN_RTR_FLAG;
  put_id(out, id);
  uint8_t len = f.dlc > 8 ? 8 : f.dlc;
  out[4] = len;
  // A length code of 12 gives length 8 here and 12 in this byte; for 0 to 8 it stays 0.
  out[7] = f.dlc > 8 ? f.dlc : 0;  // the raw length code of a classic frame
  if (!f.remote)
    for (unsigned i = 0; i < len; ++i) out[8 + i] = f.data[i];
  return out;
}

std::array<uint8_t, 16> socketcan_error_frame(CanError e) {
  std::array<uint8_t, 16> out{};
  uint32_t cls = e == CanError::kAck ? CAN_ERR_ACK : CAN_ERR_PROT;
  put_id(out, CAN_ERR_FLAG | cls);
  out[4] = CAN_ERR_DLC;
  // Only protocol errors carry a detail byte, and those other than bit and stuff errors count as
  // form errors.
  if (cls == CAN_ERR_PROT)
    out[8 + 2] = e == CanError::kBit ? CAN_ERR_PROT_BIT : e == CanError::kStuff ? CAN_ERR_PROT_STUFF : CAN_ERR_PROT_FORM;
  return out;
}

CanCapture::CanCapture(CanBus& bus, const std::filesystem::path& path)
    : bus_(bus), pcap_(path, kLinkTypeCanSocketCan) {
  frames_ = bus.on_frame([this](const CanBus::Observed& o) {
    if (!o.acked) return;  // its error frame follows
    auto f = socketcan_frame(o.frame);
    pcap_.write(o.time, f);
  });
  errors_ = bus.on_error([this](Nanos t, CanError e) {
    auto f = socketcan_error_frame(e);
    pcap_.write(t, f);
  });
}

// The observers hold `this`, so they must be gone before the members are destroyed.
CanCapture::~CanCapture() {
  bus_.remove_observer(frames_);
  bus_.remove_observer(errors_);
}

}  // namespace sim
