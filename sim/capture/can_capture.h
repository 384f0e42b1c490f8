// Writes every frame of the virtual CAN bus to a pcap file in the SocketCAN
// link type, as a bus analyser would see them: data and remote frames with
// their identifier flags, and error frames.
#pragma once

#include <array>
#include <filesystem>

#include "sim/lines/can_bus.h"
#include "pcap_writer.h"

namespace sim {

class CanCapture {
 public:
  CanCapture(CanBus& bus, const std::filesystem::path& path);
  ~CanCapture();
  CanCapture(const CanCapture&) = delete;
  CanCapture& operator=(const CanCapture&) = delete;
  uint64_t packets() const { return pcap_.packets(); }

 private:
  CanBus& bus_;
  PcapWriter pcap_;
  int frames_ = 0, errors_ = 0;
};

// The 16-byte SocketCAN frame of a CAN frame (identifier and flags in
// network byte order), and of an error frame.
std::array<uint8_t, 16> socketcan_frame(const CanFrame& f);
std::array<uint8_t, 16> socketcan_error_frame(CanError e);

}  // namespace sim
