#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "serial_line.h"

namespace sim {

PtyLine::PtyLine(Machine& m, Uart16550& uart, std::optional<std::filesystem::path> link, bool honour_rts)
    : m_(m), uart_(uart), link_(std::move(link)), honour_rts_(honour_rts) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    int e = errno;
    if (master_ >= 0) ::close(master_);
    throw std::runtime_error(std::string("pty: ") + std::strerror(e));
  }
  const char* name = ptsname(master_);
  device_ = name ? name : "";
  // Bytes pass unchanged: no echo, no line editing, no CR/LF mapping.
  // Holding the other side open keeps that setting and keeps reads of
  // the master from failing while nobody has the device open.
  slave_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY);
  if (slave_ >= 0) {
    termios t{};
    if (tcgetattr(slave_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(slave_, TCSANOW, &t);
    }
  }
  if (link_) {
    std::error_code ec;
    std::filesystem::remove(*link_, ec);
    std::filesystem::create_symlink(device_, *link_, ec);
    if (ec) link_.reset();
  }

  uart_.on_transmit = [this](const LineChar& c) {
    if (c.brk) return;
    uint8_t b = c.data;
    // Nobody reading and the buffer full: the byte is lost, as on a wire
    // with nothing at the far end.
    if (::write(master_, &b, 1) == 1) ++out_;
  };
  uart_.on_modem_outputs = [this](const ModemOutputs& o) { rts_ = o.rts; };
  rts_ = uart_.modem_outputs().rts;
  uart_.set_cts(true);
  uart_.set_dsr(true);
  uart_.set_dcd(true);
  poll_event_ = m_.schedule_in(kPollPeriod, [this] { poll(); });
}

PtyLine::~PtyLine() {
  if (poll_event_) m_.cancel(poll_event_);
  uart_.on_transmit = nullptr;
  uart_.on_modem_outputs = nullptr;
  if (link_) {
    std::error_code ec;
    std::filesystem::remove(*link_, ec);
  }
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void PtyLine::poll() {
  poll_event_ = 0;
  uint8_t buf[256];
  if (input_.size() < 4096) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) input_.push_back(buf[i]);
  }
  // One character per frame at the UART's own setting, so that it arrives
  // as it would over a cable.
  Nanos next = kPollPeriod;
  bool held = honour_rts_ && !rts_;
  if (!input_.empty() && !held && uart_.char_time() > 0) {
    uart_.receive(LineChar{input_.front(), uart_.bit_rate(), uint8_t(uart_.lcr() & 0x3F), false});
    input_.pop_front();
    ++in_;
    next = uart_.char_time();
  }
  poll_event_ = m_.schedule_in(next, [this] { poll(); });
}

}  // namespace sim
