/*
 * Observes a USB host controller and records each transfer as two usbmon packets, one at
 * submission and one at completion. Both callbacks start from the same builder for the common
 * fields, add what belongs to their own moment, and pass the event through the layout function to
 * the pcap writer. The transfer's id is the same in both packets, which lets a reader pair them.
 */
#include "usb_capture.h"

#include <cerrno>
#include <cstring>

namespace sim {
namespace {

constexpr int32_t kInProgress = -EINPROGRESS;  // the status of a submission
constexpr char kSetupAbsent = '-';
constexpr char kDataIncoming = '<';  // IN submission: the data comes with the completion
constexpr char kDataOutgoing = '>';  // OUT completion: the data went with the submission

// transfer_flags of a Linux URB
constexpr uint32_t URB_ZERO_PACKET = 0x0040;
constexpr uint32_t URB_DIR_IN = 0x0200;

constexpr uint8_t kXferInterrupt = 1, kXferControl = 2, kXferBulk = 3;

// Stores `v` in host byte order; the caller must have sized `out` to hold it at that offset.
template <typename T>
void put(std::vector<uint8_t>& out, size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}

}  // namespace

// Only a cancelled transfer depends on `unlinked`. The return after the switch covers a value
// outside the listed ones.
int32_t usbmon_status(usb::Status s, bool unlinked) {
  using usb::Status;
  switch (s) {
    case Status::kOk: return 0;
    case Status::kStall: return -EPIPE;
    case Status::kProtocol: return -EPROTO;
    case Status::kOverflow: return -EOVERFLOW;
    case Status::kTimeout: return -ETIMEDOUT;
    case Status::kNoDevice: return -ENODEV;
    case Status::kCancelled: return unlinked ? -ECONNRESET : -ENOENT;
  }
  return -EPROTO;
}

std::vector<uint8_t> usbmon_packet(const UsbmonEvent& e) {
  // Starts zero-filled, so the SETUP bytes of an event without one stay zero.
  std::vector<uint8_t> out(UsbCapture::kHeaderSize + e.data.size(), 0);
  const bool in = e.epnum & 0x80;
  put<uint64_t>(out, 0, e.id);
  out[8] = uint8_t(e.type);
  out[9] = e.xfer_type;
  out[10] = e.epnum;
  out[11] = e.devnum;
  put<uint16_t>(out, 12, e.busnum);
  // Zero means that SETUP bytes are present, the reverse of what one might expect.
  out[14] = e.has_setup ? 0 : uint8_t(kSetupAbsent);
  // Stays 0 when data is attached, and also when an IN completion or OUT submission simply carried
  // none; the two marks are only for data found in the other event of the pair.
  char flag_data = 0;
  if (e.data.empty()) {
    if (in && e.type == 'S') flag_data = kDataIncoming;
    else if (!in && e.type == 'C') flag_data = kDataOutgoing;
  }
  out[15] = uint8_t(flag_data);
  put<int64_t>(out, 16, int64_t(e.time / kSecond));
  // This header holds microseconds, so finer digits are dropped here; the pcap record header
  // around it keeps the full nanoseconds.
  put<int32_t>(out, 24, int32_t(e.time % kSecond / kMicro));
  put<int32_t>(out, 28, e.status);
  put<uint32_t>(out, 32, e.length);
  put<uint32_t>(out, 36, uint32_t(e.data.size()));
  if (e.has_setup) std::memcpy(out.data() + 40, e.setup.data(), e.setup.size());
  put<int32_t>(out, 48, e.interval);
  put<int32_t>(out, 52, 0);  // start_frame: isochronous only
  put<uint32_t>(out, 56, e.xfer_flags);
  put<uint32_t>(out, 60, 0);  // ndesc: isochronous only
  if (!e.data.empty()) std::memcpy(out.data() + UsbCapture::kHeaderSize, e.data.data(), e.data.size());
  return out;
}

// The file is opened before the observer is registered, so a constructor that throws leaves no
// callback behind in the controller.
UsbCapture::UsbCapture(usb::HostController& hc, const std::filesystem::path& path, uint16_t bus)
    : hc_(hc), pcap_(path, kLinkTypeUsbLinuxMmapped), bus_(bus) {
  hc_.observe_urbs(usb::UrbObserver{
      [this](const usb::UrbSubmit& u) { submitted(u); },
      [this](const usb::UrbSubmit& u, Nanos t, const usb::TransferResult& r, bool unlinked) {
        completed(u, t, r, unlinked);
      }});
}

// An empty observer replaces the callbacks, which hold `this`, before the writer they use is
// destroyed.
UsbCapture::~UsbCapture() { hc_.observe_urbs({}); }

// Fills in what both events of a transfer share; status, length, SETUP and data are left at their
// defaults for the caller to set.
UsbmonEvent UsbCapture::event(const usb::UrbSubmit& u, char type, Nanos time) const {
  UsbmonEvent e;
  e.id = u.id;
  e.type = type;
  e.xfer_type = u.type == usb::TransferType::kControl     ? kXferControl
                : u.type == usb::TransferType::kInterrupt ? kXferInterrupt
                                                          : kXferBulk;
  e.epnum = u.ep_address;
  e.devnum = u.address;
  e.busnum = bus_;
  e.time = time;
  e.interval = int32_t(u.interval);
  if (u.ep_address & 0x80) e.xfer_flags |= URB_DIR_IN;
  if (u.zero_packet) e.xfer_flags |= URB_ZERO_PACKET;
  return e;
}

void UsbCapture::submitted(const usb::UrbSubmit& u) {
  UsbmonEvent e = event(u, 'S', u.time);
  e.status = kInProgress;
  e.length = uint32_t(u.length);
  if (u.type == usb::TransferType::kControl) {
    e.has_setup = true;
    e.setup = u.setup.bytes();
  }
  // A view, not a copy: the packet is laid out and written before this callback returns, while `u`
  // is still valid. IN transfers attach nothing yet, though `length` tells how much was asked for.
  if (!(u.ep_address & 0x80)) e.data = u.out;
  pcap_.write(u.time, usbmon_packet(e));
}

void UsbCapture::completed(const usb::UrbSubmit& u, Nanos time, const usb::TransferResult& r, bool unlinked) {
  UsbmonEvent e = event(u, 'C', time);
  e.status = usbmon_status(r.status, unlinked);
  e.length = uint32_t(r.actual);
  // With 64 bytes asked for and 80 received, data and length both become 64. An OUT completion
  // keeps the actual count as its length and attaches no data.
  if (u.ep_address & 0x80) {
    // A device that sent more than asked for has only the asked-for part
    // delivered.
    e.data = std::span<const uint8_t>(r.data).first(std::min(r.data.size(), u.length));
    e.length = uint32_t(e.data.size());
  }
  pcap_.write(time, usbmon_packet(e));
}

}  // namespace sim
