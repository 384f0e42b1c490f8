#include <windows.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "tools/qbxload/serial_port.h"

namespace qbxload {

struct SerialPort::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
  COMMTIMEOUTS timeouts{};  // as last set, so that a wait of the same length costs no call
  bool timeouts_set = false;

  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }

  // Reads return at once with what is waiting, or wait up to `read_ms` for
  // the first byte; writes give up after `write_ms`.
  bool set_timeouts(DWORD read_ms, DWORD write_ms) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = read_ms ? MAXDWORD : 0;
    t.ReadTotalTimeoutConstant = read_ms;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = std::max<DWORD>(write_ms, 1);
    if (timeouts_set && std::memcmp(&t, &timeouts, sizeof t) == 0) return true;
    if (!::SetCommTimeouts(handle, &t)) return false;
    timeouts = t;
    timeouts_set = true;
    return true;
  }
};

namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(DWORD err) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string s = n && text ? std::string(text, n) : "error " + std::to_string(err);
  if (text) ::LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

Failure port_failure(const std::string& path, const std::string& what, DWORD err) {
  return {ExitCode::kPort, "cannot " + what + " " + path + ": " + error_text(err)};
}

// The errors a port gives once its USB device has gone.
bool is_gone(DWORD err) {
  return err == ERROR_DEVICE_REMOVED || err == ERROR_BAD_COMMAND || err == ERROR_ACCESS_DENIED ||
         err == ERROR_GEN_FAILURE || err == ERROR_OPERATION_ABORTED || err == ERROR_DEV_NOT_EXIST ||
         err == ERROR_INVALID_HANDLE || err == ERROR_BROKEN_PIPE;
}

DWORD clamp_ms(std::chrono::milliseconds ms) {
  return static_cast<DWORD>(std::clamp<long long>(ms.count(), 0, 86400000));
}

}  // namespace

SerialPort make_serial_port(std::unique_ptr<SerialPort::Impl> impl) { return SerialPort(std::move(impl)); }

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

bool SerialPort::is_open() const { return impl_ && impl_->handle != INVALID_HANDLE_VALUE; }

const std::string& SerialPort::path() const {
  static const std::string none;
  return impl_ ? impl_->path : none;
}

void SerialPort::close() {
  if (!is_open()) return;
  drain(std::chrono::seconds(2));
  impl_.reset();
}

std::optional<Failure> SerialPort::open(const std::string& path, SerialPort& out, std::chrono::milliseconds settle) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // COM10 and above are reached only through the device namespace.
  const std::string device = path.rfind("\\\\.\\", 0) == 0 ? path : "\\\\.\\" + path;
  // No sharing: Windows refuses a second opener of a COM port.
  impl->handle = ::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (impl->handle == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION)
      return Failure{ExitCode::kPort, "port " + path + " is in use by another program (another qbxload or a "
                                      "terminal holds it); close that program first"};
    return port_failure(path, "open", err);
  }

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(impl->handle, &dcb)) return port_failure(path, "read the line settings of", ::GetLastError());
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;  // the board's port becomes ready with DTR
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  // 1200 bit/s is the user program's request for its boot loader once DTR
  // drops, which closing the port does: never open at it.
  DWORD rate = dcb.BaudRate && dcb.BaudRate != CBR_1200 ? dcb.BaudRate : CBR_115200;
  const DWORD other = rate == CBR_9600 ? CBR_19200 : CBR_9600;

  auto apply = [&](DWORD speed) -> std::optional<Failure> {
    dcb.BaudRate = speed;
    if (!::SetCommState(impl->handle, &dcb)) return port_failure(path, "set the line settings of", ::GetLastError());
    std::this_thread::sleep_for(settle);
    return std::nullopt;
  };
  ::PurgeComm(impl->handle, PURGE_RXCLEAR);
  if (auto f = apply(other)) return f;
  if (auto f = apply(rate)) return f;
  ::EscapeCommFunction(impl->handle, SETDTR);  // some drivers want it said outright
  if (!impl->set_timeouts(0, 1000)) return port_failure(path, "set the time-outs of", ::GetLastError());
  out = SerialPort(std::move(impl));
  return std::nullopt;
}

std::optional<Failure> SerialPort::request_boot_loader(std::chrono::milliseconds settle) {
  if (!is_open()) return Failure{ExitCode::kPort, "the port is not open"};
  const std::string path = impl_->path;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(impl_->handle, &dcb)) return port_failure(path, "read the line settings of", ::GetLastError());
  dcb.BaudRate = 1200;
  if (!::SetCommState(impl_->handle, &dcb)) return port_failure(path, "set the line settings of", ::GetLastError());
  std::this_thread::sleep_for(settle);
  ::EscapeCommFunction(impl_->handle, CLRDTR);
  std::this_thread::sleep_for(settle);
  // The board has seen the request by now; the driver keeps a port's
  // settings for its next open, which must not ask again.
  dcb.BaudRate = CBR_115200;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  ::SetCommState(impl_->handle, &dcb);
  impl_.reset();
  return std::nullopt;
}

SerialPort::Io SerialPort::read(std::span<std::uint8_t> into, std::chrono::milliseconds wait) {
  Io io;
  if (!is_open()) {
    io.closed = true;
    return io;
  }
  const DWORD ms = clamp_ms(wait);
  if (!impl_->set_timeouts(ms, impl_->timeouts.WriteTotalTimeoutConstant)) {
    io.error = "cannot set the time-outs of the port: " + error_text(::GetLastError());
    return io;
  }
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1 << 20));
  if (!::ReadFile(impl_->handle, into.data(), want, &got, nullptr)) {
    const DWORD err = ::GetLastError();
    if (is_gone(err))
      io.closed = true;
    else
      io.error = "reading from the port failed: " + error_text(err);
    return io;
  }
  io.count = got;
  return io;
}

SerialPort::Io SerialPort::write(std::span<const std::uint8_t> data, std::chrono::milliseconds wait) {
  Io io;
  if (!is_open()) {
    io.closed = true;
    return io;
  }
  if (!impl_->set_timeouts(impl_->timeouts.ReadTotalTimeoutConstant, clamp_ms(wait))) {
    io.error = "cannot set the time-outs of the port: " + error_text(::GetLastError());
    return io;
  }
  DWORD put = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
  if (!::WriteFile(impl_->handle, data.data(), want, &put, nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_TIMEOUT || err == ERROR_SEM_TIMEOUT) {
      io.count = put;
    } else if (is_gone(err)) {
      io.closed = true;
    } else {
      io.error = "writing to the port failed: " + error_text(err);
    }
    return io;
  }
  io.count = put;
  return io;
}

void SerialPort::drain(std::chrono::milliseconds wait) {
  if (!is_open()) return;
  // FlushFileBuffers could wait for ever on a board that stopped reading:
  // watch the output queue instead, and give up once it stops moving.
  const auto deadline = Clock::now() + wait;
  DWORD last = MAXDWORD;
  auto moved = Clock::now();
  for (;;) {
    COMSTAT st{};
    DWORD errors = 0;
    if (!::ClearCommError(impl_->handle, &errors, &st) || st.cbOutQue == 0) return;
    const auto now = Clock::now();
    if (st.cbOutQue != last) {
      last = st.cbOutQue;
      moved = now;
    }
    if (now >= deadline || now - moved >= std::chrono::milliseconds(200)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qbxload
