#include "usbip_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace usbiptest {

using namespace sim::usbip;

namespace {

// A connect() that a signal interrupted (a fuzzer's timer, say) goes on in
// the kernel: wait for it to finish, and for its outcome.
bool connect_finished(int fd) {
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, 5000);
  } while (n < 0 && errno == EINTR);
  int error = 0;
  socklen_t len = sizeof error;
  return n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

}  // namespace

int connect_loopback(uint16_t port) {
  static uint32_t next = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F010001u + next++ % 0xFFFE);  // 127.1.0.1 to 127.1.255.254
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);  // failing that, the kernel's choice
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listening socket's backlog takes the connection before the server
  // has polled.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && !connect_finished(fd)) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Client::Client(sim::Machine& m, uint16_t port) : m_(m), fd_(connect_loopback(port)) {}

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::send(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      m_.run_for(sim::kMilli);  // the server drains its side
      pump();
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

void Client::pump() {
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.insert(buffer_.end(), chunk, chunk + n);
      continue;
    }
    if (n == 0) eof_ = true;
    return;
  }
}

// Board time until the next event, at least a frame and at most up to
// `end`: before that event nothing can reach the socket, so one step over
// a quiet stretch sees what many short ones would, and a reply is seen at
// most a frame after it went out.
sim::Nanos Client::step(sim::Nanos end) const {
  const sim::Nanos at = std::max(m_.next_event_or(sim::kMilli), m_.now() + sim::kMilli);
  return std::min(at, end) - m_.now();
}

std::optional<std::vector<uint8_t>> Client::read(size_t n, sim::Nanos wait) {
  if (fd_ < 0) return std::nullopt;
  const sim::Nanos end = m_.now() + wait;
  // Board time runs much faster than the host's: on a busy host the
  // loopback may not have handed the bytes over (either way) by the time
  // `wait` of board time is gone. A reply counts as missing only once a
  // second of the host's time has passed as well, the board running on.
  const auto wall_end = std::chrono::steady_clock::now() + kWallWait;
  for (;;) {
    pump();
    if (buffer_.size() >= n) {
      std::vector<uint8_t> out(buffer_.begin(), buffer_.begin() + ptrdiff_t(n));
      buffer_.erase(buffer_.begin(), buffer_.begin() + ptrdiff_t(n));
      return out;
    }
    if (eof_) return std::nullopt;
    if (m_.now() >= end) {
      if (std::chrono::steady_clock::now() >= wall_end) return std::nullopt;
      ::usleep(200);
      m_.run_for(sim::kMilli);
      continue;
    }
    m_.run_for(step(end));
  }
}

bool Client::closed_by_server(sim::Nanos wait) {
  const sim::Nanos end = m_.now() + wait;
  pump();
  while (!eof_ && m_.now() < end) {
    m_.run_for(step(end));
    pump();
  }
  return eof_;
}

bool Client::silent_for(sim::Nanos wait) {
  const sim::Nanos end = m_.now() + wait;
  while (m_.now() < end) {
    pump();
    if (!buffer_.empty() || eof_) return false;
    m_.run_for(sim::kMilli);
  }
  return true;
}

std::optional<std::vector<ExportedDevice>> Client::devlist() {
  send(devlist_request());
  auto head = read(kOpHeaderSize + 4);
  if (!head) return std::nullopt;
  OpHeader op = decode_op_header(std::span<const uint8_t, kOpHeaderSize>(head->data(), kOpHeaderSize));
  if (op.version != kVersion || op.code != kOpRepDevlist || op.status != 0) return std::nullopt;
  uint32_t n = uint32_t((*head)[8]) << 24 | uint32_t((*head)[9]) << 16 | uint32_t((*head)[10]) << 8 | (*head)[11];
  std::vector<ExportedDevice> list;
  for (uint32_t i = 0; i < n; ++i) {
    auto rec = read(kDeviceRecordSize);
    if (!rec) return std::nullopt;
    size_t interfaces = (*rec)[kDeviceRecordSize - 1];
    auto rest = read(4 * interfaces);
    if (!rest) return std::nullopt;
    rec->insert(rec->end(), rest->begin(), rest->end());
    auto d = decode_device(*rec, true);
    if (!d) return std::nullopt;
    list.push_back(*d);
  }
  return list;
}

std::optional<Client::Import> Client::import(const std::string& busid) {
  send(import_request(busid));
  auto head = read(kOpHeaderSize);
  if (!head) return std::nullopt;
  OpHeader op = decode_op_header(std::span<const uint8_t, kOpHeaderSize>(head->data(), kOpHeaderSize));
  if (op.version != kVersion || op.code != kOpRepImport) return std::nullopt;
  Import r;
  r.status = op.status;
  if (op.status != 0) return r;
  auto rec = read(kDeviceRecordSize);
  if (!rec) return std::nullopt;
  r.device = decode_device(*rec, false);
  if (r.device) devid = r.device->devid();
  return r;
}

std::optional<Client::Reply> Client::reply(bool in, sim::Nanos wait) {
  auto head = read(kHeaderSize, wait);
  if (!head) return std::nullopt;
  Reply r;
  r.header = decode_header(std::span<const uint8_t, kHeaderSize>(head->data(), kHeaderSize));
  if (in && r.header.command == kRetSubmit && r.header.actual_length() > 0) {
    auto data = read(r.header.actual_length(), wait);
    if (!data) return std::nullopt;
    r.data = *data;
  }
  return r;
}

uint32_t Client::submit_control(const uint8_t (&setup)[8], std::span<const uint8_t> out) {
  Header h;
  h.seqnum = next_seqnum++;
  h.devid = devid;
  h.direction = (setup[0] & 0x80) ? kUsbipDirIn : kUsbipDirOut;
  h.ep = 0;
  h.transfer_buffer_length = uint32_t(setup[6] | setup[7] << 8);
  h.number_of_packets = kNoIsoPackets;
  std::copy(std::begin(setup), std::end(setup), h.setup.begin());
  send(cmd_submit(h, out));
  return h.seqnum;
}

uint32_t Client::submit(uint32_t ep, uint32_t dir, uint32_t length, std::span<const uint8_t> out, uint32_t flags,
                        uint32_t interval) {
  Header h;
  h.seqnum = next_seqnum++;
  h.devid = devid;
  h.direction = dir;
  h.ep = ep;
  h.transfer_flags = flags;
  h.transfer_buffer_length = length;
  h.number_of_packets = kNoIsoPackets;
  h.interval = interval;
  send(cmd_submit(h, out));
  return h.seqnum;
}

uint32_t Client::unlink(uint32_t seqnum) {
  uint32_t s = next_seqnum++;
  send(cmd_unlink(s, devid, seqnum));
  return s;
}

}  // namespace usbiptest
