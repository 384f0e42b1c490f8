#include "tools/qbxload/session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qbxload {

namespace proto = qbx::protocol;
using Clock = std::chrono::steady_clock;

namespace {

std::string seconds_text(std::chrono::milliseconds ms) {
  char buf[32];
  if (ms.count() % 1000 == 0)
    std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(ms.count() / 1000));
  else
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

std::string describe_reply(const proto::Reply& reply) {
  if (auto* ack = std::get_if<proto::Ack>(&reply)) return std::string("the byte \"") + char(ack->byte) + "\"";
  if (auto* st = std::get_if<proto::StatusPacket>(&reply))
    return "a status packet for type " + std::to_string(st->type);
  return "a version packet for type " + std::to_string(std::get<proto::VersionPacket>(reply).type);
}

bool is_ack(const proto::Reply& reply, std::uint8_t byte) {
  auto* ack = std::get_if<proto::Ack>(&reply);
  return ack && ack->byte == byte;
}

int poll_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
}

}  // namespace

// ---- steps -------------------------------------------------------------------

Step version_step(proto::PacketType type, std::uint8_t more_follows) {
  Step s;
  s.kind = Step::Kind::kVersion;
  s.type = static_cast<std::uint16_t>(type);
  s.body = proto::encode_query_body(type, more_follows);
  s.header = proto::encode_header(s.command, s.body.size());
  return s;
}

Step flash_step(std::uint8_t more_follows) {
  Step s;
  s.kind = Step::Kind::kFlash;
  s.type = static_cast<std::uint16_t>(proto::PacketType::kFlashBios);
  s.body = proto::encode_query_body(proto::PacketType::kFlashBios, more_follows);
  s.header = proto::encode_header(s.command, s.body.size());
  return s;
}

Step file_step(proto::PacketType type, const std::string& board_name, proto::ByteView data,
               std::uint8_t more_follows) {
  Step s;
  s.kind = Step::Kind::kFile;
  s.type = static_cast<std::uint16_t>(type);
  s.board_name = board_name;
  s.file_size = data.size();
  s.body = proto::encode_file_body(type, board_name, data, more_follows);
  s.header = proto::encode_header(s.command, s.body.size());
  return s;
}

Step raw_step(std::uint8_t command, proto::ByteView data) {
  if (command != proto::kCmdRawUserProgram && command != proto::kCmdRawBootLoader)
    throw proto::EncodeError("not a raw command");
  Step s;
  s.kind = Step::Kind::kRaw;
  s.command = command;
  const bool user = command == proto::kCmdRawUserProgram;
  s.type = static_cast<std::uint16_t>(user ? proto::PacketType::kUserProgram : proto::PacketType::kLoaderImage);
  s.board_name = user ? "_zembrio.exe" : "_qbxboot.exe";
  s.file_size = data.size();
  s.header = proto::encode_header(command, data.size());
  s.body.assign(data.begin(), data.end());
  return s;
}

// ---- session -----------------------------------------------------------------

Session::Session(int fd, std::chrono::milliseconds timeout, ProgressHooks hooks)
    : fd_(fd), timeout_(timeout), hooks_(std::move(hooks)) {}

std::optional<Failure> Session::take_input(const std::string& awaited) {
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      bytes_in_ += static_cast<std::uint64_t>(n);
      for (ssize_t i = 0; i < n && !stream_error_; ++i) {
        auto r = decoder_.push(buf[i]);
        if (r.kind == proto::ReplyDecoder::Result::Kind::kReply) {
          ready_.push_back(r.reply);
        } else if (r.kind == proto::ReplyDecoder::Result::Kind::kError) {
          stream_error_ = Failure{ExitCode::kBadReply, r.error};
        }
      }
      continue;
    }
    if (n == 0 || errno == EIO) {  // a pty whose far end has gone, or a port unplugged
      closed_ = true;
      return std::nullopt;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    if (errno == EINTR) continue;
    return Failure{ExitCode::kPort, std::string("reading from the port failed while awaiting ") + awaited + ": " +
                                        std::strerror(errno)};
  }
}

std::optional<Failure> Session::send(proto::ByteView data, bool stop_on_reply, std::uint64_t progress_base,
                                     std::uint64_t progress_total) {
  std::size_t off = 0;
  auto deadline = Clock::now() + timeout_;
  const std::string what = "the board to take data";
  while (off < data.size()) {
    if (stop_on_reply && !ready_.empty()) return std::nullopt;  // answered early: the caller decides
    if (stream_error_) return stream_error_;
    if (closed_)
      return Failure{ExitCode::kPort, "the board closed the port after " + std::to_string(progress_base + off) +
                                          " of " + std::to_string(std::max<std::uint64_t>(progress_total, data.size())) +
                                          " bytes were sent"};
    if (Clock::now() >= deadline)
      return Failure{ExitCode::kTimeout, "the board stopped taking data: " + std::to_string(progress_base + off) +
                                             " bytes sent, nothing more taken for " + seconds_text(timeout_)};
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    const int rc = ::poll(&p, 1, poll_ms(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Failure{ExitCode::kPort, std::string("poll on the port failed: ") + std::strerror(errno)};
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      if (auto f = take_input(what)) return f;
    }
    if ((p.revents & POLLOUT) && !closed_) {
      const std::size_t want = std::min<std::size_t>(data.size() - off, 65536);
      const ssize_t n = ::write(fd_, data.data() + off, want);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        deadline = Clock::now() + timeout_;
        if (hooks_.sending && progress_total) hooks_.sending(progress_base + off, progress_total);
      } else if (n < 0 && errno == EIO) {
        closed_ = true;
        take_input(what);  // a reply may have come just before the hang-up
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return Failure{ExitCode::kPort, std::string("writing to the port failed: ") + std::strerror(errno)};
      }
    }
  }
  return std::nullopt;
}

std::optional<Failure> Session::next_reply(const std::string& awaited, proto::Reply& out) {
  auto deadline = Clock::now() + timeout_;
  for (;;) {
    if (!ready_.empty()) {
      out = ready_.front();
      ready_.erase(ready_.begin());
      return std::nullopt;
    }
    if (stream_error_) {
      Failure f = *stream_error_;
      f.message += " while awaiting " + awaited;
      return f;
    }
    if (closed_) {
      std::string msg = "the board closed the port while " + awaited + " was awaited";
      if (decoder_.partial())
        msg += " (it had sent " + std::to_string(decoder_.partial()) + " of the " +
               std::to_string(decoder_.expected()) + " bytes of a " + std::string(decoder_.partial_kind()) + ")";
      return Failure{ExitCode::kPort, msg};
    }
    if (Clock::now() >= deadline) {
      if (decoder_.partial())
        return Failure{ExitCode::kTimeout,
                       "the board sent " + std::to_string(decoder_.partial()) + " of the " +
                           std::to_string(decoder_.expected()) + " bytes of a " +
                           std::string(decoder_.partial_kind()) + ", then nothing for " + seconds_text(timeout_) +
                           " (awaited " + awaited + ")"};
      return Failure{ExitCode::kTimeout, "no answer from the board within " + seconds_text(timeout_) +
                                             ": awaited " + awaited};
    }
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, poll_ms(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Failure{ExitCode::kPort, std::string("poll on the port failed: ") + std::strerror(errno)};
    }
    if (p.revents) {
      const std::uint64_t before = bytes_in_;
      if (auto f = take_input(awaited)) return f;
      if (bytes_in_ != before) deadline = Clock::now() + timeout_;  // the board is still talking
    }
  }
}

Failure Session::unexpected(const proto::Reply& reply, const std::string& awaited) const {
  return Failure{ExitCode::kBadReply, "the board sent " + describe_reply(reply) + " where " + awaited +
                                          " was awaited"};
}

// A status packet that comes before the board has the whole request can
// only be a refusal: one without an error bit is no answer to it.
static bool is_refusal(const proto::Reply& reply) {
  auto* st = std::get_if<proto::StatusPacket>(&reply);
  return st && st->err_flags != 0;
}

StepResult Session::finish_with_status(const Step& step, const proto::Reply& reply) {
  auto* st = std::get_if<proto::StatusPacket>(&reply);
  if (!st) return {unexpected(reply, "the status packet"), {}};
  if (st->err_flags) {
    proto::ErrorContext ctx;
    ctx.type = step.type;
    ctx.name = step.board_name;
    ctx.size = step.kind == Step::Kind::kFile || step.kind == Step::Kind::kRaw ? step.file_size : step.body.size();
    return {Failure{exit_code_for_errors(st->err_flags), proto::describe_errors(st->err_flags, ctx)}, {}};
  }
  if (st->type != step.type)
    return {Failure{ExitCode::kBadReply, "the board's status packet is for type " + std::to_string(st->type) +
                                             ", not for the " + proto::describe_type(step.type) + " sent"},
            {}};
  return {};
}

StepResult Session::run(const Step& step) {
  struct Finish {
    const ProgressHooks& hooks;
    ~Finish() {
      if (hooks.finished) hooks.finished();
    }
  } finish{hooks_};

  proto::Reply reply;
  const bool framed_ack = step.command == proto::kCmdFramedAck;
  if (auto f = send(step.header, true, 0, 0)) return {f, {}};
  if (framed_ack) {
    // Hold the body back until the board shows it is listening.
    if (auto f = next_reply("the \"H\" that acknowledges the request header", reply)) return {f, {}};
    if (!is_ack(reply, proto::kAckHeader)) {
      if (is_refusal(reply)) return finish_with_status(step, reply);
      return {unexpected(reply, "the \"H\" that acknowledges the request header"), {}};
    }
  }
  if (auto f = send(step.body, true, 0, step.body.size())) return {f, {}};
  if (!ready_.empty()) {
    // Answered before the body was through: only a refusal can come then.
    if (auto f = next_reply("", reply)) return {f, {}};
    if (!is_refusal(reply)) return {unexpected(reply, "the rest of the request to be read"), {}};
    return finish_with_status(step, reply);
  }

  switch (step.kind) {
    case Step::Kind::kVersion: {
      if (auto f = next_reply("the version packet", reply)) return {f, {}};
      auto* v = std::get_if<proto::VersionPacket>(&reply);
      if (!v) {
        if (std::holds_alternative<proto::StatusPacket>(reply)) {
          auto r = finish_with_status(step, reply);
          if (r.ok()) r.failure = unexpected(reply, "the version packet");
          return r;
        }
        return {unexpected(reply, "the version packet"), {}};
      }
      if (v->err_flags) return finish_with_status(step, proto::StatusPacket{v->type, v->err_flags});
      if (v->type != step.type)
        return {Failure{ExitCode::kBadReply, "the board's version packet is for type " + std::to_string(v->type) +
                                                 ", not for the " + proto::describe_type(step.type) + " sent"},
                {}};
      return {std::nullopt, v->text()};
    }
    case Step::Kind::kFlash:
      if (auto f = next_reply("the status packet", reply)) return {f, {}};
      return finish_with_status(step, reply);
    case Step::Kind::kFile:
    case Step::Kind::kRaw:
      break;
  }

  const std::uint64_t chunks = proto::chunk_count(step.file_size);
  std::uint64_t acked = 0;
  for (;;) {
    const std::string awaited = acked < chunks ? "the \"z\" for chunk " + std::to_string(acked + 1) + " of " +
                                                     std::to_string(chunks)
                                               : "the \"1\" that confirms the file is stored";
    if (auto f = next_reply(awaited, reply)) return {f, {}};
    if (is_ack(reply, proto::kAckChunk) && acked < chunks) {
      ++acked;
      if (hooks_.storing) hooks_.storing(acked, chunks);
      continue;
    }
    if (is_ack(reply, proto::kAckStored) && acked == chunks) break;
    if (std::holds_alternative<proto::StatusPacket>(reply)) {
      auto r = finish_with_status(step, reply);
      if (r.ok()) r.failure = unexpected(reply, awaited);  // success without "1"
      return r;
    }
    return {unexpected(reply, awaited), {}};
  }
  if (step.kind == Step::Kind::kRaw) return {};  // the board ends the session without a status packet
  if (auto f = next_reply("the status packet", reply)) return {f, {}};
  return finish_with_status(step, reply);
}

ExitCode exit_code_for_errors(std::uint16_t err_flags) {
  switch (proto::leading_error(err_flags)) {
    case 0: return ExitCode::kOk;
    case proto::kErrNoSpace: return ExitCode::kBoardNoSpace;
    case proto::kErrBadType: return ExitCode::kBoardBadType;
    case proto::kErrBadName: return ExitCode::kBoardBadName;
    case proto::kErrFileOpen: return ExitCode::kBoardFileOpen;
    case proto::kErrFileWrite: return ExitCode::kBoardFileWrite;
    case proto::kErrChecksum: return ExitCode::kBoardChecksum;
    default: return ExitCode::kBoardOther;
  }
}

}  // namespace qbxload
