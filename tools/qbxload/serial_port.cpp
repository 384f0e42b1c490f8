/*
 * Opens a serial device in raw mode and, separately, settles which device path to use. choose_port
 * polls until a path qualifies or the wait runs out, but opens nothing itself. SerialPort::open
 * does the opening and hands over a port only once every setting has been applied. A descriptor
 * belongs to one SerialPort at a time, with -1 for none, and problems come back as Failure values.
 */
#include "tools/qbxload/serial_port.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace qbxload {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

Failure port_failure(const std::string& path, const std::string& what, int err) {
  return {ExitCode::kPort, "cannot " + what + " " + path + ": " + errno_text(err)};
}

}  // namespace

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then keep -1.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close harmless, as when the destructor follows an explicit
  // close.
  fd_ = -1;
}

std::optional<Failure> SerialPort::open(const std::string& path, SerialPort& out,
                                        std::chrono::milliseconds settle) {
  // Work happens on a local port: any early return closes the descriptor through its destructor
  // and leaves `out` untouched.
  SerialPort port;
  port.path_ = path;
  port.fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port.fd_ < 0) return port_failure(path, "open", errno);
  if (!::isatty(port.fd_)) return Failure{ExitCode::kPort, path + " is not a serial port"};

  termios tio{};
  if (::tcgetattr(port.fd_, &tio) != 0) return port_failure(path, "read the line settings of", errno);
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN when empty, 0 only at hang-up
  tio.c_cc[VTIME] = 0;
  speed_t rate = ::cfgetospeed(&tio);
  if (rate == B0) rate = B115200;  // B0 would mean hang up
  // Must differ from `rate`, or the first switch would change nothing: 115200 goes through 9600,
  // while 9600 goes through 19200.
  const speed_t other = rate == B9600 ? B19200 : B9600;

  auto apply = [&](speed_t speed) -> std::optional<Failure> {
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(port.fd_, TCSANOW, &tio) != 0) return port_failure(path, "set the line settings of", errno);
    // Runs after both switches, so a successful open takes at least twice `settle`, 100 ms for 50
    // ms.
    std::this_thread::sleep_for(settle);
    return std::nullopt;
  };
  ::tcflush(port.fd_, TCIFLUSH);
  if (auto f = apply(other)) return f;
  if (auto f = apply(rate)) return f;
  out = std::move(port);
  return std::nullopt;
}

std::vector<std::string> find_ports(const std::string& pattern) {
  std::vector<std::string> found;
  glob_t g{};
  // No match makes glob return nonzero, which leaves the list empty, just as a read error would.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) found.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<Failure> choose_port(const std::optional<std::string>& given, std::chrono::milliseconds wait,
                                   std::string& chosen, const std::string& pattern) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (given) {
      struct stat st {};
      // Any stat failure counts as "not there yet" and is retried until the deadline.
      if (::stat(given->c_str(), &st) == 0) {
        chosen = *given;
        return std::nullopt;
      }
    } else {
      auto ports = find_ports(pattern);
      if (ports.size() == 1) {
        chosen = ports.front();
        return std::nullopt;
      }
      // Several matches fail at once, since waiting would not settle the choice; only an empty
      // list keeps polling.
      if (ports.size() > 1) {
        std::string list;
        for (const auto& p : ports) list += (list.empty() ? "" : ", ") + p;
        return Failure{ExitCode::kPort, "several ports found (" + list + "); choose one with --port"};
      }
    }
    // Checked after the attempt, so a zero wait still looks once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string what = given ? *given : "no port matching " + pattern;
  std::string msg = given ? "port " + *given + " does not exist" : "found " + what + "; give one with --port";
  if (wait.count() > 0) {
    char waited[48];
    // A wait of 1500 ms gives " (waited 1.5 s)"; this is the requested wait, not the measured
    // time.
    std::snprintf(waited, sizeof waited, " (waited %.1f s)", static_cast<double>(wait.count()) / 1000.0);
    msg += waited;
  }
  return Failure{ExitCode::kPort, msg};
}

}  // namespace qbxload
