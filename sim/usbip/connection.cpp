/*
 * Serves one client socket without blocking: poll() moves bytes from the socket into in_, takes
 * complete messages off its front and sends what has gathered in out_. The phase decides how input
 * is read: first an operation request, then, after a successful import, URB messages for the
 * UrbRunner, whose replies come back through send(). Both buffers are vectors with a head index,
 * and the bytes before the head are used up. send() does not close the connection on a failure but
 * leaves it in send_error_ for a later step.
 */
#include "sim/usbip/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace sim::usbip {

Connection::Connection(int fd, std::string peer, DevicePort& port, Hooks hooks)
    : fd_(fd), peer_(std::move(peer)), port_(port), hooks_(std::move(hooks)) {}

Connection::~Connection() {
  // close() runs the report and import_changed hooks, so they must still be callable when the
  // connection is destroyed.
  if (phase_ != Phase::kClosed) close("server stopped");
}

void Connection::close(const std::string& why) {
  if (phase_ == Phase::kClosed) return;
  // Taken before the phase changes: imported() reads phase_, and import_changed(false) would
  // otherwise never be called below.
  const bool was_imported = imported();
  // Set before anything is torn down, so that a nested close() or send() returns at once.
  phase_ = Phase::kClosed;
  urbs_.reset();  // pending URBs go without replies
  // Expires the weak pointer in a port reset callback that is still pending, which then does
  // nothing.
  life_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  out_.clear();
  in_head_ = out_head_ = 0;
  if (!why.empty() && hooks_.report) hooks_.report("connection from " + peer_ + " closed: " + why);
  if (was_imported && hooks_.import_changed) hooks_.import_changed(false);
}

void Connection::poll(bool readable) {
  if (phase_ == Phase::kClosed) return;
  // Sending first may bring the waiting replies below kOutputLimit, so that input can be read
  // again; it also acts on a send error kept from before.
  flush();
  if (phase_ == Phase::kClosed) return;
  if (readable && out_.size() - out_head_ < kOutputLimit && available() < kInputLimit && !read_input()) return;
  process();
  if (phase_ != Phase::kClosed) flush();
}

bool Connection::read_input() {
  // The server reads its connections one at a time: one buffer (per thread)
  // serves them all, and only what arrived is copied (a buffer grown by a
  // whole chunk at every read would be cleared first, most of it for
  // nothing).
  thread_local std::array<uint8_t, kReadChunk> chunk;
  size_t taken = 0;
  // The bounds are tested between chunks, so a call can pass either one by up to a chunk less one
  // byte.
  while (taken < kReadPerPoll && available() < kInputLimit) {
    ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) {
      in_.insert(in_.end(), chunk.data(), chunk.data() + n);
      taken += size_t(n);
      continue;
    }
    if (n == 0) {
      // The client closed its end: a detach, or the end of a list request.
      close(phase_ == Phase::kRequest || phase_ == Phase::kImporting ? "closed by the client" : "");
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    close(std::string("receive failed: ") + std::strerror(errno));
    return false;
  }
  return true;
}

void Connection::consume(size_t n) {
  in_head_ += n;
  if (in_head_ == in_.size()) {
    in_.clear();
    // Erasing moves all the unread bytes, so it waits until more than 1 MiB has been used up.
    // Either way, pointers from head() are no good after this call.
    in_head_ = 0;
  } else if (in_head_ > (1u << 20)) {
    in_.erase(in_.begin(), in_.begin() + ptrdiff_t(in_head_));
    in_head_ = 0;
  }
}

void Connection::process() {
  // Runs until a message is incomplete, the phase takes no input, or too many replies wait; what
  // is left in in_ is looked at again by the next poll.
  for (;;) {
    bool progressed = false;
    if (phase_ == Phase::kRequest)
      progressed = process_request();
    else if (phase_ == Phase::kUrbs && out_.size() - out_head_ < kOutputLimit)
      progressed = process_urb();
    if (!progressed || phase_ == Phase::kClosed) return;
  }
}

bool Connection::process_request() {
  if (available() < kOpHeaderSize) return false;
  OpHeader op = decode_op_header(std::span<const uint8_t, kOpHeaderSize>(head(), kOpHeaderSize));
  if (op.version != kVersion) {
    close("protocol version " + std::to_string(op.version >> 8) + "." + std::to_string(op.version & 0xFF) +
          " is not 1.11");
    return false;
  }
  if (op.code == kOpReqDevlist) {
    consume(kOpHeaderSize);
    std::vector<ExportedDevice> list;
    // A device that is not ready gives an empty list, not an error.
    if (port_.ready()) list.push_back(port_.exported());
    send(devlist_reply(list));
    phase_ = Phase::kClosing;
    return false;
  }
  if (op.code != kOpReqImport) {
    close("unknown operation code " + std::to_string(op.code));
    return false;
  }
  // The header has not been consumed yet, so the next call decodes it again together with the bus
  // id.
  if (available() < kImportRequestSize) return false;
  auto busid = decode_busid(std::span<const uint8_t, kBusIdSize>(head() + kOpHeaderSize, kBusIdSize));
  consume(kImportRequestSize);
  // The connection ends through kClosing, so that flush() closes it only after the last byte of
  // the refusal has gone out.
  auto refuse = [this](const std::string& why) {
    if (hooks_.report) hooks_.report("import refused: " + why);
    send(import_reply(nullptr));
    phase_ = Phase::kClosing;
    return false;
  };
  if (!busid) return refuse("the bus id has no terminating zero");
  if (*busid != port_.busid()) return refuse("no device " + *busid);
  if (!port_.ready()) return refuse("device " + *busid + " is not ready");
  if (hooks_.import_free && !hooks_.import_free()) return refuse("device " + *busid + " is in use");
  phase_ = Phase::kImporting;
  if (hooks_.import_changed) hooks_.import_changed(true);
  // The client resets its port as soon as the device appears there: the
  // device starts afresh for it.
  std::weak_ptr<int> life = life_;
  port_.reset([this, life](bool ok) {
    if (life.expired() || phase_ != Phase::kImporting) return;
    if (!ok) {
      send(import_reply(nullptr));
      phase_ = Phase::kClosing;
      if (hooks_.report) hooks_.report("import failed: the device did not come back from the reset");
      // Called here because the phase is already kClosing, which close() no longer counts as
      // imported.
      if (hooks_.import_changed) hooks_.import_changed(false);
      flush();
      return;
    }
    send(import_reply(&port_.exported()));
    // send() only records a failure, so it is checked here, before a runner is made for a dead
    // connection.
    if (!send_error_.empty()) return close(send_error_);  // the client is gone
    phase_ = Phase::kUrbs;
    urbs_ = std::make_unique<UrbRunner>(port_, [this](std::vector<uint8_t> b) { send(std::move(b)); });
    if (hooks_.report) hooks_.report("imported by " + peer_);
    // URBs may already be waiting behind the request.
    process();
    if (phase_ != Phase::kClosed) flush();
  });
  return false;
}

bool Connection::process_urb() {
  if (available() < kHeaderSize) return false;
  Header h = decode_header(std::span<const uint8_t, kHeaderSize>(head(), kHeaderSize));
  if (h.command == kCmdUnlink) {
    if (h.devid != port_.devid()) {
      close("unlink for device id " + std::to_string(h.devid));
      return false;
    }
    consume(kHeaderSize);
    urbs_->unlink(h);
    return true;
  }
  if (h.command != kCmdSubmit) {
    close("unknown command " + std::to_string(h.command));
    return false;
  }
  if (h.devid != port_.devid()) {
    close("URB for device id " + std::to_string(h.devid));
    return false;
  }
  if (h.direction != kUsbipDirOut && h.direction != kUsbipDirIn) {
    close("URB direction " + std::to_string(h.direction));
    return false;
  }
  if (h.ep > 15) {
    close("URB endpoint " + std::to_string(h.ep));
    return false;
  }
  if (h.transfer_buffer_length > kMaxTransfer) {
    close("URB buffer of " + std::to_string(h.transfer_buffer_length) + " bytes");
    return false;
  }
  // The device has no isochronous endpoints: no packet descriptors may follow.
  if (h.number_of_packets != 0 && h.number_of_packets != kNoIsoPackets) {
    close("isochronous URB of " + std::to_string(h.number_of_packets) + " packets");
    return false;
  }
  // Only an OUT URB has its data behind the header; for IN the length is just the size wanted.
  const size_t data = h.direction == kUsbipDirOut ? h.transfer_buffer_length : 0;
  // Nothing is consumed until the whole URB is there. kInputLimit is 128 KiB above kMaxTransfer,
  // which leaves room for the header of the largest one.
  if (available() < kHeaderSize + data) return false;
  // Copied before consume(), which may clear or shift the buffer that head() points into.
  std::vector<uint8_t> out(head() + kHeaderSize, head() + kHeaderSize + data);
  consume(kHeaderSize + data);
  urbs_->submit(h, std::move(out));
  return true;
}

void Connection::send(std::vector<uint8_t> bytes) {
  if (phase_ == Phase::kClosed) return;
  if (out_head_ == out_.size()) {
    out_.clear();
    out_head_ = 0;
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  // A reply may go out from under a change of phase or from inside the URB
  // runner: a failure here is acted on at the next poll, not by closing
  // the connection beneath its caller.
  flush(false);
}

void Connection::flush(bool may_close) {
  while (send_error_.empty() && fd_ >= 0 && out_head_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd_, out_.data() + out_head_, out_.size() - out_head_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      out_head_ += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is full: the rest stays in out_, and wants_output() remains true.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    send_error_ = std::string("send failed: ") + std::strerror(errno);
  }
  if (!send_error_.empty()) {
    if (may_close) close(send_error_);
    return;
  }
  if (out_head_ == out_.size()) {
    out_.clear();
    out_head_ = 0;
    if (phase_ == Phase::kClosing && may_close) close("");
  }
}

}  // namespace sim::usbip
