// A pcap capture file written as packets happen: every record is flushed at
// once, so a capture survives the board being killed. Timestamps are the
// board's virtual time, in nanoseconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "sim/machine/machine.h"

namespace sim {

constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
constexpr uint32_t kLinkTypeCanSocketCan = 227;

class PcapWriter {
 public:
  // Creates (truncates) `path`; throws std::runtime_error when it cannot.
  PcapWriter(const std::filesystem::path& path, uint32_t link_type);
  // A record that cannot be written (a full disk) ends the capture with one
  // message on stderr; the board goes on.
  void write(Nanos time, std::span<const uint8_t> packet);
  uint64_t packets() const { return packets_; }
  bool failed() const { return failed_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::string path_;
  uint64_t packets_ = 0;
  bool failed_ = false;
};

}  // namespace sim
