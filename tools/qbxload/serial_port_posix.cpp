#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "tools/qbxload/serial_port.h"
#include "tools/qbxload/serial_port_posix.h"

namespace qbxload {

struct SerialPort::Impl {
  int fd = -1;
  bool owned = true;
  bool exclusive = false;  // TIOCEXCL set by us, to be cleared on close
  std::string path;

  ~Impl() {
    if (fd < 0 || !owned) return;
    if (exclusive) ::ioctl(fd, TIOCNXCL);
    ::close(fd);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

Failure port_failure(const std::string& path, const std::string& what, int err) {
  return {ExitCode::kPort, "cannot " + what + " " + path + ": " + std::strerror(err)};
}

int poll_ms(std::chrono::milliseconds wait) {
  return static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000000));
}

// A pty keeps its exclusive flag after the program that set it is killed,
// for as long as the far end (the virtual board) holds it: a killed qbxload
// would lock the board's port for good. The advisory lock alone guards it.
bool is_pty(int fd) {
#ifdef __linux__
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;  // the Unix98 pty slaves
#else
  (void)fd;
  return false;
#endif
}

}  // namespace

SerialPort make_serial_port(std::unique_ptr<SerialPort::Impl> impl) { return SerialPort(std::move(impl)); }

SerialPort serial_port_from_descriptor(int fd, bool owned) {
  auto impl = std::make_unique<SerialPort::Impl>();
  impl->fd = fd;
  impl->owned = owned;
  impl->path = "descriptor " + std::to_string(fd);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return make_serial_port(std::move(impl));
}

SerialPort::SerialPort() = default;
SerialPort::SerialPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SerialPort::SerialPort(SerialPort&& other) noexcept = default;
SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
SerialPort::~SerialPort() { close(); }

bool SerialPort::is_open() const { return impl_ && impl_->fd >= 0; }

const std::string& SerialPort::path() const {
  static const std::string none;
  return impl_ ? impl_->path : none;
}

void SerialPort::close() {
  if (!is_open()) return;
  if (impl_->owned) drain(std::chrono::seconds(2));
  impl_.reset();
}

std::optional<Failure> SerialPort::open(const std::string& path, SerialPort& out, std::chrono::milliseconds settle) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (impl->fd < 0) {
    if (errno == EBUSY) return Failure{ExitCode::kPort, "port " + path + " is in use by another program"};
    return port_failure(path, "open", errno);
  }
  if (!::isatty(impl->fd)) return Failure{ExitCode::kPort, path + " is not a serial port"};
  if (::flock(impl->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return Failure{ExitCode::kPort, "port " + path + " is in use by another program (another qbxload or a "
                                      "terminal holds it); close that program first"};
    return port_failure(path, "lock", errno);
  }
  if (!is_pty(impl->fd)) {
    if (::ioctl(impl->fd, TIOCEXCL) != 0) return port_failure(path, "take exclusive use of", errno);
    impl->exclusive = true;
  }

  termios tio{};
  if (::tcgetattr(impl->fd, &tio) != 0) return port_failure(path, "read the line settings of", errno);
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN when empty, 0 only at hang-up
  tio.c_cc[VTIME] = 0;
  speed_t rate = ::cfgetospeed(&tio);
  // B0 would mean hang up; 1200 bit/s is the user program's request for
  // its boot loader once DTR drops, which closing the port does.
  if (rate == B0 || rate == B1200) rate = B115200;
  const speed_t other = rate == B9600 ? B19200 : B9600;

  auto apply = [&](speed_t speed) -> std::optional<Failure> {
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(impl->fd, TCSANOW, &tio) != 0) return port_failure(path, "set the line settings of", errno);
    std::this_thread::sleep_for(settle);
    return std::nullopt;
  };
  ::tcflush(impl->fd, TCIFLUSH);
  if (auto f = apply(other)) return f;
  if (auto f = apply(rate)) return f;
  out = SerialPort(std::move(impl));
  return std::nullopt;
}

std::optional<Failure> SerialPort::request_boot_loader(std::chrono::milliseconds settle) {
  if (!is_open()) return Failure{ExitCode::kPort, "the port is not open"};
  const std::string path = impl_->path;
  termios tio{};
  if (::tcgetattr(impl_->fd, &tio) != 0) return port_failure(path, "read the line settings of", errno);
  tio.c_cflag |= HUPCL;  // closing drops DTR as well
  auto apply = [&](speed_t speed) -> std::optional<Failure> {
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(impl_->fd, TCSANOW, &tio) != 0) return port_failure(path, "set the line settings of", errno);
    std::this_thread::sleep_for(settle);
    return std::nullopt;
  };
  ::tcflush(impl_->fd, TCIOFLUSH);
  if (auto f = apply(B1200)) return f;
  // The rate 0 drops DTR on a USB serial port (its driver keeps the line
  // coding at 1200); a pty passes the rate on to the virtual board's host.
  if (auto f = apply(B0)) return f;
  int dtr = TIOCM_DTR;
  ::ioctl(impl_->fd, TIOCMBIC, &dtr);  // said outright as well; a pty has no modem lines
  impl_.reset();  // nothing to drain
  return std::nullopt;
}

SerialPort::Io SerialPort::read(std::span<std::uint8_t> into, std::chrono::milliseconds wait) {
  Io io;
  if (!is_open()) {
    io.closed = true;
    return io;
  }
  pollfd p{impl_->fd, POLLIN, 0};
  const int rc = ::poll(&p, 1, poll_ms(wait));
  if (rc < 0) {
    if (errno != EINTR) io.error = std::string("poll on the port failed: ") + std::strerror(errno);
    return io;  // EINTR: a signal (Ctrl-C) ends the wait early
  }
  if (rc == 0) return io;
  for (;;) {
    const ssize_t n = ::read(impl_->fd, into.data(), into.size());
    if (n > 0) {
      io.count = static_cast<std::size_t>(n);
    } else if (n == 0 || errno == EIO || errno == ENXIO) {
      io.closed = true;  // a pty whose far end has gone, or a port unplugged
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      io.error = std::string("reading from the port failed: ") + std::strerror(errno);
    }
    return io;
  }
}

SerialPort::Io SerialPort::write(std::span<const std::uint8_t> data, std::chrono::milliseconds wait) {
  Io io;
  if (!is_open()) {
    io.closed = true;
    return io;
  }
  pollfd p{impl_->fd, POLLOUT, 0};
  const int rc = ::poll(&p, 1, poll_ms(wait));
  if (rc < 0) {
    if (errno != EINTR) io.error = std::string("poll on the port failed: ") + std::strerror(errno);
    return io;
  }
  if (rc == 0) return io;
  if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLOUT)) {
    io.closed = true;
    return io;
  }
  const ssize_t n = ::write(impl_->fd, data.data(), data.size());
  if (n > 0) {
    io.count = static_cast<std::size_t>(n);
  } else if (n < 0 && (errno == EIO || errno == ENXIO || errno == EPIPE)) {
    io.closed = true;
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    io.error = std::string("writing to the port failed: ") + std::strerror(errno);
  }
  return io;
}

void SerialPort::drain(std::chrono::milliseconds wait) {
  if (!is_open()) return;
  // tcdrain could wait for ever on a board that stopped reading: watch the
  // output queue instead, and give up once it stops moving.
  const auto deadline = Clock::now() + wait;
  int last = -1;
  auto moved = Clock::now();
  for (;;) {
    int queued = 0;
    if (::ioctl(impl_->fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    const auto now = Clock::now();
    if (queued != last) {
      last = queued;
      moved = now;
    }
    if (now >= deadline || now - moved >= std::chrono::milliseconds(200)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qbxload
