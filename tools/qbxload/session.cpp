#include "tools/qbxload/session.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "tools/qbxload/interrupt.h"

namespace qbxload {

namespace proto = qbx::protocol;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Waits are cut into slices so that Ctrl-C is seen at once on every system.
constexpr milliseconds kSlice{100};
constexpr std::size_t kWriteBlock = 64 * 1024;

std::string seconds_text(milliseconds ms) {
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

milliseconds until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return std::clamp(left, milliseconds(0), kSlice);
}

// A status packet that comes before the board has the whole request can
// only be a refusal: one without an error bit is no answer to it.
bool is_refusal(const proto::Reply& reply) {
  auto* st = std::get_if<proto::StatusPacket>(&reply);
  return st && st->err_flags != 0;
}

std::string board_waits(std::uint64_t sent, std::uint64_t total) {
  return std::to_string(sent) + " of the request's " + std::to_string(total) +
         " bytes were sent; the board waits for the rest and ends its session after its 8-second quiet "
         "window (a board without a user program waits until it is reset)";
}

}  // namespace

// ---- steps -------------------------------------------------------------------

Step version_step(proto::PacketType type, std::uint8_t more_follows) {
  Step s;
  s.kind = Step::Kind::kVersion;
  s.type = static_cast<std::uint16_t>(type);
  s.more_follows = more_follows;
  s.head = proto::encode_query_head(type);
  s.header = proto::encode_header(s.command, s.body_size());
  return s;
}

Step flash_step(std::uint8_t more_follows) {
  Step s;
  s.kind = Step::Kind::kFlash;
  s.type = static_cast<std::uint16_t>(proto::PacketType::kFlashBios);
  s.more_follows = more_follows;
  s.head = proto::encode_query_head(proto::PacketType::kFlashBios);
  s.header = proto::encode_header(s.command, s.body_size());
  return s;
}

namespace {

Step file_step_of(proto::PacketType type, const std::string& board_name, std::uint64_t size,
                  std::uint8_t more_follows) {
  if (auto why = proto::check_file_size(size, false)) throw proto::EncodeError(*why);
  Step s;
  s.kind = Step::Kind::kFile;
  s.type = static_cast<std::uint16_t>(type);
  s.more_follows = more_follows;
  s.board_name = board_name;
  s.file_size = size;
  s.head = proto::encode_file_head(type, board_name, size);
  s.header = proto::encode_header(s.command, s.body_size());
  return s;
}

Step raw_step_of(std::uint8_t command, std::uint64_t size) {
  if (command != proto::kCmdRawUserProgram && command != proto::kCmdRawBootLoader)
    throw proto::EncodeError("not a raw command");
  Step s;
  s.kind = Step::Kind::kRaw;
  s.command = command;
  const bool user = command == proto::kCmdRawUserProgram;
  s.type = static_cast<std::uint16_t>(user ? proto::PacketType::kUserProgram : proto::PacketType::kLoaderImage);
  s.board_name = user ? "_zembrio.exe" : "_qbxboot.exe";
  s.file_size = size;
  s.header = proto::encode_header(command, size);
  return s;
}

}  // namespace

Step file_step(proto::PacketType type, const std::string& board_name, proto::ByteView data,
               std::uint8_t more_follows) {
  Step s = file_step_of(type, board_name, data.size(), more_follows);
  s.data.assign(data.begin(), data.end());
  return s;
}

Step file_step(proto::PacketType type, const std::string& board_name, std::shared_ptr<InputFile> file,
               std::uint8_t more_follows) {
  Step s = file_step_of(type, board_name, file->size(), more_follows);
  s.file = std::move(file);
  return s;
}

Step raw_step(std::uint8_t command, proto::ByteView data) {
  Step s = raw_step_of(command, data.size());
  s.data.assign(data.begin(), data.end());
  return s;
}

Step raw_step(std::uint8_t command, std::shared_ptr<InputFile> file) {
  Step s = raw_step_of(command, file->size());
  s.file = std::move(file);
  return s;
}

proto::Bytes body_bytes(const Step& step) {
  BodyReader reader(step);
  proto::Bytes out(static_cast<std::size_t>(reader.size()));
  std::size_t got = 0;
  if (auto f = reader.next(out, got)) throw proto::EncodeError(f->message);
  out.resize(got);
  return out;
}

// ---- session -----------------------------------------------------------------

Session::Session(SerialPort& port, milliseconds timeout, ProgressHooks hooks)
    : port_(port), timeout_(timeout), hooks_(std::move(hooks)) {}

void Session::notice(const std::string& text) const {
  if (hooks_.notice) hooks_.notice(text);
}

std::optional<Failure> Session::take_input(milliseconds wait) {
  while (!ready_ && !stream_error_) {
    if (held_at_ == held_end_) {
      if (closed_) return std::nullopt;
      const SerialPort::Io io = port_.read(held_, wait);
      if (io.error) return Failure{ExitCode::kPort, *io.error};
      if (io.closed) closed_ = true;
      if (io.count == 0) return std::nullopt;
      held_at_ = 0;
      held_end_ = io.count;
      wait = milliseconds(0);
    }
    while (held_at_ < held_end_ && !ready_) {
      auto r = decoder_.push(held_[held_at_++]);
      if (r.kind == proto::ReplyDecoder::Result::Kind::kReply) {
        ready_ = r.reply;
      } else if (r.kind == proto::ReplyDecoder::Result::Kind::kError) {
        stream_error_ = Failure{ExitCode::kBadReply, r.error};
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<Failure> Session::send(proto::ByteView data, bool stop_on_reply, SendEnd& end,
                                     std::uint64_t progress_base, std::uint64_t progress_total) {
  std::size_t off = 0;
  end = SendEnd::kDone;
  auto deadline = Clock::now() + timeout_;
  while (off < data.size()) {
    if (stop_on_reply) {
      if (auto f = take_input(milliseconds(0))) return f;
      if (ready_) {
        end = SendEnd::kAnswered;  // answered early: the caller decides
        sent_ = off;
        return std::nullopt;
      }
    }
    sent_ = off;
    if (stream_error_) return stream_error_;
    if (closed_)
      return Failure{ExitCode::kPort, "the board closed the port after " + std::to_string(progress_base + off) +
                                          " of " + std::to_string(std::max<std::uint64_t>(progress_total, data.size())) +
                                          " bytes were sent"};
    if (interrupt_count() > interrupts_allowed_) return Failure{ExitCode::kInterrupted, "interrupted"};
    if (Clock::now() >= deadline)
      return Failure{ExitCode::kTimeout, "the board stopped taking data: " + std::to_string(progress_base + off) +
                                             " bytes sent, nothing more taken for " + seconds_text(timeout_)};
    const std::size_t want = std::min(data.size() - off, kWriteBlock);
    const SerialPort::Io io = port_.write(data.subspan(off, want), until(deadline));
    if (io.error) return Failure{ExitCode::kPort, *io.error};
    if (io.closed) {
      closed_ = true;
      take_input(milliseconds(0));  // a refusal may have come just before the hang-up
      if (ready_ && stop_on_reply) continue;
    }
    if (io.count) {
      off += io.count;
      deadline = Clock::now() + timeout_;
      if (hooks_.sending && progress_total) hooks_.sending(progress_base + off, progress_total);
    }
  }
  sent_ = off;
  return std::nullopt;
}

std::optional<Failure> Session::send_body(const Step& step, BodyReader& body, SendEnd& end) {
  std::vector<std::uint8_t> block(kWriteBlock);
  end = SendEnd::kDone;
  for (;;) {
    std::size_t got = 0;
    if (auto f = body.next(block, got)) {
      // The file failed half-way: end the request so that the board drops it.
      if (!body.spoil()) {
        f->message += "; " + board_waits(body.offset(), body.size());
        return f;
      }
      spoil_reason_ = f;
      notice(f->message + "; finishing the request with a broken checksum so that the board drops it");
      continue;
    }
    if (got == 0) return std::nullopt;
    const std::uint64_t base = body.offset() - got;
    std::size_t done = 0;
    while (done < got) {
      auto f = send(std::span(block).subspan(done, got - done), true, end, base + done, body.size());
      done += sent_;
      if (!f) break;
      if (f->code != ExitCode::kInterrupted) return f;
      if (interrupt_count() == 1 && body.spoil()) {
        interrupts_allowed_ = 1;
        notice("interrupted while sending: finishing the request with a broken checksum so that the board "
               "drops it and ends its session (Ctrl-C again to leave at once)");
        continue;
      }
      return Failure{ExitCode::kInterrupted,
                     std::string(interrupt_count() > 1 ? "interrupted again: " : "interrupted: ") +
                         board_waits(base + done, body.size())};
    }
    if (end == SendEnd::kAnswered) return std::nullopt;
  }
}

std::optional<Failure> Session::next_reply(const std::string& awaited, proto::Reply& out) {
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    if (ready_) {
      out = *ready_;
      ready_.reset();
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
    // The request is all out: its answer is worth waiting for, unless the
    // user insists.
    if (interrupt_count() > std::max(interrupts_allowed_, 1))
      return Failure{ExitCode::kInterrupted, "interrupted again while awaiting " + awaited +
                                                 "; the board finishes the request on its own"};
    // One deadline per reply, however slowly the board trickles its bytes.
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
    if (auto f = take_input(until(deadline))) return f;
  }
}

Failure Session::unexpected(const proto::Reply& reply, const std::string& awaited) const {
  return Failure{ExitCode::kBadReply, "the board sent " + describe_reply(reply) + " where " + awaited +
                                          " was awaited"};
}

StepResult Session::finish_with_status(const Step& step, const proto::Reply& reply, bool written) {
  auto* st = std::get_if<proto::StatusPacket>(&reply);
  if (!st) return {unexpected(reply, "the status packet"), {}};
  if (st->err_flags) {
    proto::ErrorContext ctx;
    ctx.type = step.type;
    ctx.name = step.board_name;
    ctx.size = step.carries_file() ? step.file_size : step.body_size();
    ctx.written = written;
    StepResult r{Failure{exit_code_for_errors(st->err_flags), proto::describe_errors(st->err_flags, ctx)}, {}};
    r.err_flags = st->err_flags;
    return r;
  }
  if (st->type != step.type)
    return {Failure{ExitCode::kBadReply, "the board's status packet is for type " + std::to_string(st->type) +
                                             ", not for the " + proto::describe_type(step.type) + " sent"},
            {}};
  return {};
}

StepResult Session::after_spoilt_body() {
  Failure why = spoil_reason_ ? *spoil_reason_ : Failure{ExitCode::kInterrupted, "interrupted"};
  proto::Reply reply;
  if (auto f = next_reply("the board's refusal of the broken request", reply)) {
    why.message += "; " + f->message;
    return {why, {}};
  }
  auto* st = std::get_if<proto::StatusPacket>(&reply);
  if (st && st->err_flags)
    why.message += ": the board dropped the request and ended its session; nothing of it was stored";
  else
    why.message += "; then " + unexpected(reply, "the board's refusal of the broken request").message;
  return {why, {}};
}

StepResult Session::run(const Step& step) {
  struct Finish {
    const ProgressHooks& hooks;
    ~Finish() {
      if (hooks.finished) hooks.finished();
    }
  } finish{hooks_};
  spoil_reason_.reset();

  if (interrupt_count() > 0) return {Failure{ExitCode::kInterrupted, "interrupted before it was sent"}, {}, true};
  // The header is five bytes: once begun it is finished, so that the board
  // is never left half-way into one.
  interrupts_allowed_ = std::numeric_limits<int>::max();
  proto::Reply reply;
  SendEnd end;
  auto no_boot_loader = [](Failure f) {
    StepResult r{std::move(f), {}};
    r.no_boot_loader = r.failure->code != ExitCode::kInterrupted;
    return r;
  };
  if (auto f = send(step.header, true, end, 0, 0)) return no_boot_loader(*f);
  interrupts_allowed_ = 0;
  if (step.command == proto::kCmdFramedAck && end == SendEnd::kDone) {
    // Hold the body back until the board shows it is listening.
    if (auto f = next_reply("the \"H\" that acknowledges the request header", reply)) return no_boot_loader(*f);
    if (!is_ack(reply, proto::kAckHeader)) {
      if (is_refusal(reply)) return finish_with_status(step, reply);
      return no_boot_loader(unexpected(reply, "the \"H\" that acknowledges the request header"));
    }
  }

  BodyReader body(step);
  if (end == SendEnd::kDone) {
    if (interrupt_count() > 0) {
      if (!body.spoil()) return {Failure{ExitCode::kInterrupted, "interrupted: " + board_waits(0, body.size())}, {}};
      interrupts_allowed_ = 1;
      notice("interrupted: finishing the request with a broken checksum so that the board drops it and ends "
             "its session (Ctrl-C again to leave at once)");
    }
    if (auto f = send_body(step, body, end)) return {f, {}};
  }
  if (ready_ && body.offset() < body.size()) {
    // Answered before the body was through: only a refusal can come then.
    if (auto f = next_reply("", reply)) return {f, {}};
    if (!is_refusal(reply)) return {unexpected(reply, "the rest of the request to be read"), {}};
    return finish_with_status(step, reply);
  }
  if (body.spoiled()) return after_spoilt_body();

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

  // Acknowledgements are counted, never stored: one more than the file has
  // chunks is a broken board, found at once.
  const std::uint64_t chunks = proto::chunk_count(step.file_size);
  std::uint64_t acked = 0;
  for (;;) {
    const std::string awaited = acked < chunks ? "the \"z\" for chunk " + std::to_string(acked + 1) + " of " +
                                                     std::to_string(chunks)
                                               : "the \"1\" that confirms the file is stored";
    if (auto f = next_reply(awaited, reply)) return {f, {}};
    if (is_ack(reply, proto::kAckChunk)) {
      if (acked == chunks)
        return {Failure{ExitCode::kBadReply, "the board acknowledged more chunks than the " +
                                                 std::to_string(chunks) + " the file has (the byte \"z\" where " +
                                                 awaited + " was awaited)"},
                {}};
      ++acked;
      if (hooks_.storing) hooks_.storing(acked, chunks);
      continue;
    }
    if (is_ack(reply, proto::kAckStored) && acked == chunks) break;
    if (std::holds_alternative<proto::StatusPacket>(reply)) {
      auto r = finish_with_status(step, reply, chunks > 0 && acked == chunks);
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
