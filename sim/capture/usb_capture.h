// Writes every transfer of a USB host controller to a pcap file in the form
// of Linux's usbmon binary interface (link type 220), as a host's monitor
// would see them: a submission event 'S' and a completion event 'C' per
// transfer, with the SETUP packet, the OUT data on submission, the IN data
// on completion, the status and the lengths. Protocol analysers decode it
// as any capture taken on a Linux host.
//
// The capture must end before the host controller it watches.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "pcap_writer.h"
#include "sim/usb_host/host_controller.h"

namespace sim {

// One usbmon event, before it is laid out.
struct UsbmonEvent {
  uint64_t id = 0;
  char type = 'S';         // 'S' submission, 'C' completion, 'E' error
  uint8_t xfer_type = 0;   // 0 isochronous, 1 interrupt, 2 control, 3 bulk
  uint8_t epnum = 0;       // endpoint number, bit 7 IN
  uint8_t devnum = 0;
  uint16_t busnum = 1;
  bool has_setup = false;  // the 8 SETUP bytes follow (control submissions)
  std::array<uint8_t, 8> setup{};
  Nanos time = 0;
  int32_t status = 0;      // 0 or a negative errno
  uint32_t length = 0;     // bytes asked for or moved
  std::span<const uint8_t> data;  // captured data (len_cap is its size)
  int32_t interval = 0;
  uint32_t xfer_flags = 0;
};

// The usbmon status of a transfer's outcome (0 or a negative errno).
// `unlinked` tells an URB cancelled on its own (-ECONNRESET) from one
// killed with its endpoint or port (-ENOENT).
int32_t usbmon_status(usb::Status s, bool unlinked);

// The 64-byte header followed by the data, in this machine's byte order (that
// of the pcap file).
std::vector<uint8_t> usbmon_packet(const UsbmonEvent& e);

class UsbCapture {
 public:
  static constexpr size_t kHeaderSize = 64;

  // Creates (truncates) `path`; throws std::runtime_error when it cannot.
  UsbCapture(usb::HostController& hc, const std::filesystem::path& path, uint16_t bus = 1);
  ~UsbCapture();
  UsbCapture(const UsbCapture&) = delete;
  UsbCapture& operator=(const UsbCapture&) = delete;

  uint64_t packets() const { return pcap_.packets(); }

 private:
  void submitted(const usb::UrbSubmit& u);
  void completed(const usb::UrbSubmit& u, Nanos time, const usb::TransferResult& r, bool unlinked);
  UsbmonEvent event(const usb::UrbSubmit& u, char type, Nanos time) const;

  usb::HostController& hc_;
  PcapWriter pcap_;
  uint16_t bus_;
};

}  // namespace sim
