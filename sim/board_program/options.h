// Command line of the virtual board program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sim/emu/gdb/server.h"
#include "sim/machine/machine.h"
#include "sim/usbip/server.h"

namespace sim::board_program {

enum class CpuKind {
  kHosted,    // the firmware compiled for this host, calling the board directly
  kEmulated,  // the DOS programs of the drive, byte for byte, on an emulated i386
};

struct Options {
  CpuKind cpu = CpuKind::kHosted;
  bool emu_fast = false;  // --cpu emulated-fast: the emulated CPU without its limit checks
  // The emulated CPU's boot loader, put on the drive as _qbxboot.exe at
  // power-on; without it the build's DOS program of the variant, when the
  // drive has no boot loader yet.
  std::optional<std::filesystem::path> image;
  std::filesystem::path drive = "drive";
  bool request = false;                       // upload-request input held active
  uint8_t mailbox = 0;                        // byte at port 0xF21A at power-on
  std::optional<std::filesystem::path> usb_link;
  std::optional<usbip::Endpoint> usbip;       // export the USB device over USB/IP instead of a pty
  std::optional<std::filesystem::path> bios_flash;
  ClockMode clock = ClockMode::kRealtime;
  uint32_t ram_mib = 32;
  std::optional<uint64_t> disk_free;
  int model = 51;
  bool run_user_program = false;
  std::optional<std::pair<int, int>> null_modem;  // UART indices joined by a cable, 0 = COM1
  std::optional<uint32_t> can_echo_rate;          // an echo node on the CAN bus at this rate
  std::optional<std::filesystem::path> capture_usb;  // pcap file of the USB traffic (usbmon)
  std::optional<std::filesystem::path> capture_can;  // pcap file of the CAN frames (SocketCAN)
  std::optional<std::filesystem::path> com2_link;    // COM2 on a pty, this path a symlink to it
  bool host_zero_packet = false;  // the host's cdc-acm with its zero-packet quirk
  bool bus_stats = false;         // report what the bulk endpoints carried, at the end
  bool stay_up = false;           // power on again when the boot loader's run ends
  std::optional<emu::gdb::ListenAddress> gdb;  // the emulated CPU's debugger server
  bool gdb_wait = false;                       // the CPU waits at power-on for a debugger
};

struct Help {
  std::string text;
};
struct Error {
  std::string message;
};

// `variant` is "ri" or "gp": it names the request input in the help text.
std::variant<Options, Help, Error> parse_options(const std::vector<std::string>& args, const std::string& program,
                                                 const std::string& variant);

}  // namespace sim::board_program
