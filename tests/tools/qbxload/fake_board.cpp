/*
 * Plays a scripted serial peer on the master end of a pty. The constructor opens the pair and
 * starts a thread running serve(), which loops over requests: read a header, send the early
 * acknowledgement, read the body, check it, store files, reply. The chosen behaviour bends single
 * steps of that loop. The recorded requests, files and rates, and the stall flags, are shared with
 * the test's thread under one mutex, while an atomic stop flag ends the loops. After a session
 * ends, the thread keeps discarding input until it is stopped.
 */
#include "tools/qbxload/fake_board.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qbxload::testing {

namespace proto = qbx::protocol;

namespace {

// Little-endian: bytes 34 12 00 00 (hex) give 0x1234, or 4660. Each byte is widened before its
// shift so the top one never lands in a signed int's sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Speed constants need not equal the rate they name (on Linux they are codes), so they are
// translated here. An unlisted one comes back as its raw value.
unsigned rate_of(speed_t s) {
  switch (s) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return static_cast<unsigned>(s);
  }
}

}  // namespace

FakeBoard::FakeBoard(Behaviour behaviour) : behaviour_(behaviour) {
  char name[256] = {};
  if (::openpty(&master_, &slave_keep_, name, nullptr, nullptr) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  slave_path_ = name;
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { serve(); });
}

FakeBoard::~FakeBoard() {
  // The thread is joined before either descriptor is closed, so serve() cannot touch a closed or
  // reused one.
  stop();
  close_master();
  if (slave_keep_ >= 0) ::close(slave_keep_);
}

void FakeBoard::stop() {
  stop_ = true;
  {
    // Taking the lock after setting the flag means a waiter has either seen the flag or is already
    // asleep, so this wake-up cannot be missed.
    std::lock_guard lock(mutex_);
    stall_cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void FakeBoard::close_master() {
  std::lock_guard lock(mutex_);
  if (master_ >= 0) ::close(master_);
  // The -1 makes a second call harmless and ends the loops in read_exact() and send().
  master_ = -1;
}

std::vector<proto::Bytes> FakeBoard::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::map<std::string, proto::Bytes> FakeBoard::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

std::set<unsigned> FakeBoard::rates_seen() const {
  std::lock_guard lock(mutex_);
  return rates_;
}

void FakeBoard::wait_until_stalled() {
  std::unique_lock lock(mutex_);
  // Also returns on stop(), so a return alone doesn't prove that the stall was reached.
  stall_cv_.wait(lock, [&] { return stalled_ || stop_; });
}

void FakeBoard::resume() {
  std::lock_guard lock(mutex_);
  resumed_ = true;
  stall_cv_.notify_all();
}

termios FakeBoard::line_settings() const {
  termios t{};
  std::lock_guard lock(mutex_);
  if (master_ >= 0) ::tcgetattr(master_, &t);
  return t;
}

// Samples the rate in force now; read_exact() calls it on each pass, so a rate set and replaced
// between two passes can go unrecorded.
void FakeBoard::note_rate() {
  termios t{};
  if (master_ >= 0 && ::tcgetattr(master_, &t) == 0) {
    std::lock_guard lock(mutex_);
    rates_.insert(rate_of(::cfgetospeed(&t)));
  }
}

bool FakeBoard::read_exact(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (stop_ || master_ < 0) return false;
    note_rate();
    pollfd p{master_, POLLIN, 0};
    // The 1 ms timeout lets an idle wait notice stop_ and sample the rate again.
    if (::poll(&p, 1, 1) <= 0 || !(p.revents & POLLIN)) continue;
    const ssize_t r = ::read(master_, out + got, n - got);
    if (r > 0) got += static_cast<std::size_t>(r);
    // EIO while no one holds the slave open cannot happen: slave_keep_ does.
  }
  return true;
}

// The master is non-blocking, so a write may take part of the data or none; the rest waits for
// room. On stop or close it returns with bytes unsent.
void FakeBoard::send(const proto::Bytes& bytes) {
  std::size_t off = 0;
  while (off < bytes.size() && !stop_ && master_ >= 0) {
    const ssize_t r = ::write(master_, bytes.data() + off, bytes.size() - off);
    if (r > 0) {
      off += static_cast<std::size_t>(r);
    } else {
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 1);
    }
  }
}

void FakeBoard::answer_status(std::uint16_t type, std::uint16_t flags) {
  if (behaviour_ == Behaviour::kWrongType) ++type;
  proto::Bytes packet = proto::encode_status_packet(type, flags);
  if (behaviour_ == Behaviour::kWrongChecksum) ++packet.back();
  if (behaviour_ == Behaviour::kShortStatus) packet.resize(4);
  if (behaviour_ == Behaviour::kTrickle) {
    for (std::uint8_t b : packet) {
      // 40 sleeps of 10 ms make the 400 ms gap, split up so that stop() isn't held up for a whole
      // gap.
      for (int i = 0; i < 40 && !stop_; ++i) ::usleep(10 * 1000);
      send_byte(b);
    }
    return;
  }
  send(packet);
}

void FakeBoard::serve() {
  std::uint16_t last_type = 0;
  std::uint8_t scratch[4096];
  auto drain = [&] {
    while (read_exact(scratch, 1)) {
    }
  };
  while (!stop_) {
    std::uint8_t header[proto::kHeaderSize];
    if (!read_exact(header, sizeof header)) return;
    const std::uint8_t command = header[0];
    const std::uint32_t length = le32(header + 1) & proto::kLengthMask;
    proto::Bytes request(header, header + sizeof header);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the body is read, so a request that is refused or cut off still shows up,
      // with its header alone.
      requests_.push_back(request);
    }
    if (behaviour_ == Behaviour::kHangUp) {
      close_master();
      return;
    }
    if (behaviour_ == Behaviour::kGarbage) {
      send_byte(0x00);
      return drain();
    }
    if (command == proto::kCmdFramedAck && behaviour_ != Behaviour::kNoH && behaviour_ != Behaviour::kSilent)
      send_byte(proto::kAckHeader);
    if (behaviour_ == Behaviour::kNoH) return drain();
    if (behaviour_ == Behaviour::kFloodH || behaviour_ == Behaviour::kFloodZ || behaviour_ == Behaviour::kFloodOne) {
      const std::uint8_t b = behaviour_ == Behaviour::kFloodH   ? proto::kAckHeader
                             : behaviour_ == Behaviour::kFloodZ ? proto::kAckChunk
                                                                : proto::kAckStored;
      const proto::Bytes block(4096, b);
      while (!stop_ && master_ >= 0) {
        send(block);
        // Empties the incoming side so the peer's writes don't block during the flood; the
        // non-blocking read ends the loop once nothing is left.
        while (::read(master_, scratch, sizeof scratch) > 0) {
        }
      }
      return;
    }
    if (length > free_space) {  // refused before the body is read
      // This packet's type is still unread, so the reply carries the previous framed packet's
      // type, or 0 if there was none.
      answer_status(last_type, proto::kErrNoSpace);
      ended_ = true;
      return drain();
    }
    proto::Bytes body(length);
    // The default limit exceeds any 32-bit length, so no body stalls unless a test lowers it.
    if (length > stall_body_at) {
      const std::size_t first = static_cast<std::size_t>(stall_body_at);
      if (!read_exact(body.data(), first)) return;
      {
        std::unique_lock lock(mutex_);
        stalled_ = true;
        stall_cv_.notify_all();
        // resumed_ is never cleared: one resume() also lets later bodies through.
        stall_cv_.wait(lock, [&] { return resumed_ || stop_; });
      }
      if (!read_exact(body.data() + first, length - first)) return;
    } else if (length && !read_exact(body.data(), length)) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      requests_.back().insert(requests_.back().end(), body.begin(), body.end());
    }
    if (behaviour_ == Behaviour::kSilent) continue;

    auto store = [&](const std::string& name, const std::uint8_t* data, std::size_t size) {
      // Rounds up: one byte over a full chunk counts as two chunks, and an empty file as none.
      const std::size_t chunks = (size + proto::kChunkSize - 1) / proto::kChunkSize;
      for (std::size_t i = 0; i < chunks; ++i) send_byte(proto::kAckChunk);
      if (behaviour_ == Behaviour::kExtraChunk) send_byte(proto::kAckChunk);
      {
        // The file is recorded before the stored acknowledgement goes out. The lock is not held
        // while sending, which may wait on the peer.
        std::lock_guard lock(mutex_);
        files_[name] = proto::Bytes(data, data + size);
      }
      if (behaviour_ != Behaviour::kMissingOne) send_byte(proto::kAckStored);
    };

    if (command == proto::kCmdRawUserProgram || command == proto::kCmdRawBootLoader) {
      // Raw uploads carry no name and get no status packet; the session ends after the one file.
      store(command == proto::kCmdRawUserProgram ? "_zembrio.exe" : "_qbxboot.exe", body.data(), body.size());
      ended_ = true;
      return drain();
    }

    std::uint16_t flags = 0;
    std::uint8_t more = 0;
    // Too short to hold a type, so last_type keeps its earlier value and more stays 0.
    if (length < proto::kMinFramedBody) {
      flags = proto::kErrBadType;
    } else {
      // Low byte first: 14 00 (hex) is type 20. It is set even if the checks below fail, so the
      // error reply names the type received.
      last_type = static_cast<std::uint16_t>(body[0] | body[1] << 8);
      if (last_type < proto::kFirstType || last_type > proto::kLastType)
        flags = proto::kErrBadType;
      else if (proto::checksum(proto::ByteView(body).first(length - 1)) != body[length - 1])
        flags = proto::kErrChecksum;
      more = body[length - 2];
    }
    // Forced errors join the detected ones; any set bit skips both the version reply and the
    // storing.
    flags |= fail_with;
    if (!flags && (last_type == 16 || last_type == 17)) {
      proto::Bytes packet =
          proto::encode_version_packet(last_type, last_type == 17 ? loader_version : bios_version, 0);
      if (behaviour_ == Behaviour::kWrongChecksum) ++packet.back();
      if (behaviour_ == Behaviour::kShortStatus) packet.resize(4);
      // The mutex is free here, so the callback may call requests() or files() itself.
      if (before_reply) before_reply(requests().size() - 1);
      send(packet);
    } else {
      // Chunk and stored acknowledgements precede the status packet. Types 20 and 18 are filed
      // under fixed names, whatever name the packet carries.
      if (!flags && proto::is_file_type(last_type)) {
        const char* name = reinterpret_cast<const char*>(body.data() + proto::kTypeSize);
        const std::uint32_t size = length >= proto::kFileDataOffset + 2 ? le32(body.data() + 34) : ~0u;
        if (::memchr(name, 0, proto::kNameFieldSize) == nullptr)
          flags = proto::kErrBadName;
        else if (size > length - proto::kFileDataOffset - proto::kTrailerSize)
          flags = proto::kErrBadType;
        else
          store(last_type == 20 ? "_zembrio.exe" : last_type == 18 ? "_qbxboot.exe" : std::string(name),
                body.data() + proto::kFileDataOffset, size);
      }
      if (before_reply) before_reply(requests().size() - 1);
      answer_status(last_type, flags);
    }
    // An error or a last packet ends the session; otherwise the loop waits for the next header.
    if (flags || more != proto::kMoreFollows) {
      ended_ = true;
      return drain();
    }
  }
}

}  // namespace qbxload::testing
