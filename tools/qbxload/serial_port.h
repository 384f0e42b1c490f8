// The serial device that leads to the board: a CDC-ACM port (/dev/ttyACM*
// on Linux, COMn on Windows) or the pty of the virtual board, opened in raw
// mode and held exclusively. One implementation per system
// (serial_port_posix.cpp, serial_port_win32.cpp); nothing else in the tool
// knows which one it runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tools/qbxload/exit_codes.h"

namespace qbxload {

class SerialPort {
 public:
  // The outcome of one read or write.
  struct Io {
    std::size_t count = 0;             // bytes moved (0: none within the wait)
    bool closed = false;               // the far end hung up, or the device went away
    std::optional<std::string> error;  // any other failure, in words
  };

  SerialPort();
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  ~SerialPort();  // drains what was written (briefly), then closes

  // Opens `path` in raw mode (8N1, no echo, no translation, DTR raised) and
  // takes it for this program alone; a port another program holds is
  // refused with a message that says so. The board's USB port becomes ready
  // only on a Set_Line_Coding request, and a host's cdc-acm driver sends one
  // only when the line settings change, so the rate is switched once to
  // another value and back, with `settle` between the changes so that a
  // bridge polling the settings sees both. Input left over from an earlier
  // user of the port is dropped.
  static std::optional<Failure> open(const std::string& path, SerialPort& out,
                                     std::chrono::milliseconds settle = std::chrono::milliseconds(50));

  // Waits up to `wait` for input, then takes what is there (at most
  // into.size() bytes).
  Io read(std::span<std::uint8_t> into, std::chrono::milliseconds wait);
  // Writes what the port takes within `wait`.
  Io write(std::span<const std::uint8_t> data, std::chrono::milliseconds wait);
  // Waits up to `wait` until what was written has left the host, so that
  // closing the port does not cut off the end of a request.
  void drain(std::chrono::milliseconds wait);

  // Asks a user program that watches for it to restart the board into its
  // boot loader: the line rate goes to 1200 bit/s, then DTR drops, then the
  // port is closed. The port is left at no rate of its own (B0 on POSIX),
  // so that a later open does not come back to 1200 and ask again.
  std::optional<Failure> request_boot_loader(std::chrono::milliseconds settle = std::chrono::milliseconds(50));

  bool is_open() const;
  const std::string& path() const;
  void close();

  struct Impl;  // the system's own handle and settings

 private:
  explicit SerialPort(std::unique_ptr<Impl> impl);
  friend SerialPort make_serial_port(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qbxload
