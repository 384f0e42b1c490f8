// The serial device that leads to the board: a CDC-ACM port (/dev/ttyACM*)
// or the pty of the virtual board, opened in raw mode.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/qbxload/exit_codes.h"

namespace qbxload {

class SerialPort {
 public:
  SerialPort() = default;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  ~SerialPort();

  // Opens `path` non-blocking in raw mode (8N1, no echo, no translation).
  // The board's USB port becomes ready only on a Set_Line_Coding request,
  // and the host's cdc-acm driver sends one only when the line settings
  // change, so the rate is switched once to another value and back, with
  // `settle` between the changes so that a bridge polling the settings sees
  // both. Input left over from an earlier user of the port is dropped.
  static std::optional<Failure> open(const std::string& path, SerialPort& out,
                                     std::chrono::milliseconds settle = std::chrono::milliseconds(50));

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Paths matching a glob pattern, sorted.
std::vector<std::string> find_ports(const std::string& pattern = "/dev/ttyACM*");

// The port to use: `given` if set, else the only match of `pattern`. Waits
// up to `wait` for the port to appear (checking every 20 ms).
std::optional<Failure> choose_port(const std::optional<std::string>& given, std::chrono::milliseconds wait,
                                   std::string& chosen, const std::string& pattern = "/dev/ttyACM*");

}  // namespace qbxload
