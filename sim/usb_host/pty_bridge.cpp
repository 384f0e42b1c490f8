#include "sim/usb_host/pty_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim::usb {

namespace {
constexpr size_t kChunk = 16384;  // fewer, larger reads: each one also wakes the tty's writer
constexpr size_t kToHostLimit = 16 * 1024;
constexpr size_t kBusyLevel = 4096;  // about three frames of bulk OUT

struct Speed {
  speed_t code;
  uint32_t rate;
};
constexpr Speed kSpeeds[] = {
    {B0, 0},           {B50, 50},         {B75, 75},           {B110, 110},         {B134, 134},
    {B150, 150},       {B200, 200},       {B300, 300},         {B600, 600},         {B1200, 1200},
    {B1800, 1800},     {B2400, 2400},     {B4800, 4800},       {B9600, 9600},       {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},   {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
    {B500000, 500000}, {B576000, 576000}, {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
    {B3500000, 3500000}, {B4000000, 4000000},
};

uint32_t rate_of(speed_t s) {
  for (const Speed& e : kSpeeds)
    if (e.code == s) return e.rate;
  return 9600;
}

// The line coding a cdc-acm port derives from its termios.
LineCoding coding_of(const struct termios& t) {
  LineCoding c;
  c.rate = rate_of(cfgetospeed(&t));
  c.stop_bits = (t.c_cflag & CSTOPB) ? 2 : 0;
  c.parity = (t.c_cflag & PARENB) ? uint8_t(((t.c_cflag & PARODD) ? 1 : 2) + ((t.c_cflag & CMSPAR) ? 2 : 0)) : 0;
  switch (t.c_cflag & CSIZE) {
    case CS5: c.data_bits = 5; break;
    case CS6: c.data_bits = 6; break;
    case CS7: c.data_bits = 7; break;
    default: c.data_bits = 8; break;
  }
  return c;
}
}  // namespace

PtyBridge::PtyBridge(HostController& hc, CdcAcm& acm) : hc_(hc), acm_(acm) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128];
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
    error_ = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    return;
  }
  path_ = name;
  // A master whose slave was never opened reports no hang-up; once the
  // slave has been opened and closed it does, until the next open.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave >= 0) {
    ::close(slave);
    // The hang-up may show a moment after the close on a busy host: wait
    // for it (a second at most), so that the first frame does not take the
    // port for opened by a program that never opened it.
    for (int i = 0; i < 100; ++i) {
      struct pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) < 0 || (p.revents & POLLHUP)) break;
    }
  }
  // A new port starts as the driver's ports do: 9600 8N1, HUPCL, CLOCAL.
  struct termios t;
  if (tcgetattr(master_, &t) == 0) {
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag = (t.c_cflag & ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR)) | CS8 | CREAD | HUPCL | CLOCAL;
    tcsetattr(master_, TCSANOW, &t);
  }
  frame_listener_ = hc_.on_frame([this] { poll(); });
  hc_.machine().limit_to_wall_clock(kWaitingSpeed);  // nobody has the slave open yet
}

PtyBridge::~PtyBridge() {
  if (frame_listener_) hc_.remove_frame_listener(frame_listener_);
  hc_.machine().limit_to_wall_clock(0);
  if (master_ >= 0) ::close(master_);
}

void PtyBridge::poll() {
  if (master_ < 0) return;
  // While the driver still holds a few frames' worth to send and nothing
  // waits to go to the program, this frame has nothing to move: the pty is
  // looked at again once the driver runs low (a hang-up is seen a few
  // frames later, with the bytes taken before it sent as they would be).
  if (slave_open_ && acm_.is_open() && acm_.chars_in_buffer() >= kBusyLevel && to_host_.empty() &&
      acm_.available() == 0)
    return;
  struct pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return;
  // The master sees a hang-up while no descriptor of the slave is open.
  bool open = !(p.revents & POLLHUP);
  if (open != slave_open_) {
    slave_open_ = open;
    have_termios_ = false;
    heard_ = false;
    hc_.machine().limit_to_wall_clock(open ? 1 : kWaitingSpeed);
  }
  if (!slave_open_) {
    // A tty's close waits until what the program wrote has gone out: the
    // bytes still in the pseudo-terminal go to the device first, and the
    // port closes (DTR drops) only behind them.
    if (acm_.is_open() && move_to_device()) acm_.close();
    to_host_.clear();
    return;
  }
  // Settings before data: a program's tcsetattr comes before what it
  // writes next.
  check_termios();
  if (acm_.bound() && !acm_.is_open()) acm_.open();
  move_to_device();
  move_to_host();
}

void PtyBridge::check_termios() {
  struct termios t;
  if (tcgetattr(master_, &t) != 0) return;  // the master's view is the slave's settings
  LineCoding c = coding_of(t);
  bool hupcl = t.c_cflag & HUPCL;
  if (have_termios_ && c == last_coding_ && hupcl == last_hupcl_) return;
  have_termios_ = true;
  last_coding_ = c;
  last_hupcl_ = hupcl;
  acm_.set_termios(c, hupcl);
}

bool PtyBridge::move_to_device() {
  if (!acm_.is_open()) return true;
  size_t room = std::min(acm_.write_room(), kChunk);
  if (room == 0) return false;
  // In virtual mode, while the program is in the middle of a stream and the
  // driver has nothing left to send, wait a little wall time for its next
  // bytes: the board's clock would otherwise run on and the bus idle for
  // want of a host that is only slower than the board, not slower than USB.
  Machine& m = hc_.machine();
  if (m.clock_mode() == ClockMode::kVirtual && heard_ && acm_.chars_in_buffer() == 0 &&
      m.now() - last_heard_ < kStreamGap) {
    struct pollfd p{master_, POLLIN, 0};
    ::poll(&p, 1, kStreamWaitMs);
  }
  uint8_t buf[kChunk];
  ssize_t n = ::read(master_, buf, room);
  if (n > 0) {
    last_heard_ = m.now();
    acm_.write(std::span<const uint8_t>(buf, size_t(n)));
    if (!heard_ && slave_open_) {
      heard_ = true;
      m.limit_to_wall_clock(0);
    }
  }
  return n <= 0;  // nothing more waiting (EAGAIN, or EIO once the slave is gone)
}

void PtyBridge::move_to_host() {
  if (to_host_.size() < kToHostLimit && acm_.available()) {
    size_t old = to_host_.size();
    to_host_.resize(kToHostLimit);
    to_host_.resize(old + acm_.read(std::span(to_host_).subspan(old)));
  }
  if (to_host_.empty()) return;
  ssize_t n = ::write(master_, to_host_.data(), to_host_.size());
  if (n > 0) to_host_.erase(to_host_.begin(), to_host_.begin() + n);
}

}  // namespace sim::usb
