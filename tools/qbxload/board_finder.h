// Finding the board among the computer's serial ports by its USB identity:
// vendor 0x0525, product 0xA4A5, the CDC communication interface. Through
// sysfs on Linux (board_finder_linux.cpp), SetupAPI on Windows
// (board_finder_win32.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/qbxload/exit_codes.h"

namespace qbxload {

inline constexpr unsigned kBoardVendor = 0x0525;
inline constexpr unsigned kBoardProduct = 0xA4A5;

struct BoardPort {
  std::string port;      // what --port takes: /dev/ttyACM0, COM5
  std::string serial;    // the USB serial number ("" when the device gives none)
  std::string bus_path;  // where it is plugged in: 1-1.4, or Windows' location path
  bool operator==(const BoardPort&) const = default;
};

// The boards plugged in now, sorted by port. On Linux the environment
// variable QBXLOAD_SYSFS_ROOT, for tests only, puts another tree in the
// place of /sys.
std::vector<BoardPort> find_boards();

// One line per board: port, serial number, bus path.
std::string describe_boards(const std::vector<BoardPort>& boards);

// The port to use: `given` if set (once it exists), else the only board
// found. Waits up to `wait` for it to appear (checking every 20 ms); with
// several boards it lists them and asks for --port. Ctrl-C ends the wait.
std::optional<Failure> choose_port(const std::optional<std::string>& given, std::chrono::milliseconds wait,
                                   std::string& chosen);

// Whether a port named on the command line is there.
bool port_exists(const std::string& port);

}  // namespace qbxload
