// One upload session with the board: a list of steps, each one request and
// the replies the board owes for it, over an open serial port.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/qbxload/body_reader.h"
#include "tools/qbxload/exit_codes.h"
#include "tools/qbxload/protocol.h"
#include "tools/qbxload/serial_port.h"

namespace qbxload {

// One request, ready to go. Its body is `head`, then the file data (from
// `file` as it is sent, or from `data` in memory), then, for a framed
// packet, more_follows and the checksum. A raw body is the data alone.
struct Step {
  enum class Kind {
    kVersion,  // types 16, 17: answered with a version packet
    kFile,     // types 18, 20, 21: "z" per chunk, "1", status packet
    kFlash,    // type 19: status packet
    kRaw,      // commands 0x01, 0x02: "z" per chunk, "1", no status packet
  };
  Kind kind = Kind::kVersion;
  std::uint16_t type = 0;     // packet type; 20 or 18 for the raw commands
  std::uint8_t command = qbx::protocol::kCmdFramedAck;
  std::uint8_t more_follows = qbx::protocol::kLastPacket;  // framed packets only
  std::string board_name;     // name the file takes on the board
  std::uint64_t file_size = 0;
  qbx::protocol::Bytes header;
  qbx::protocol::Bytes head;
  qbx::protocol::Bytes data;
  std::shared_ptr<InputFile> file;

  bool framed() const { return kind != Kind::kRaw; }
  bool carries_file() const { return kind == Kind::kFile || kind == Kind::kRaw; }
  std::uint64_t body_size() const {
    return head.size() + file_size + (framed() ? qbx::protocol::kTrailerSize : 0);
  }
};

// Builders. more_follows is kMoreFollows for every step but the last.
Step version_step(qbx::protocol::PacketType type, std::uint8_t more_follows);
Step flash_step(std::uint8_t more_follows);
Step file_step(qbx::protocol::PacketType type, const std::string& board_name,
               qbx::protocol::ByteView data, std::uint8_t more_follows);
Step file_step(qbx::protocol::PacketType type, const std::string& board_name,
               std::shared_ptr<InputFile> file, std::uint8_t more_follows);
Step raw_step(std::uint8_t command, qbx::protocol::ByteView data);
Step raw_step(std::uint8_t command, std::shared_ptr<InputFile> file);

// The whole body in memory (tests, and what they compare on the wire).
qbx::protocol::Bytes body_bytes(const Step& step);

struct StepResult {
  std::optional<Failure> failure;  // nothing on success
  std::string version;             // the text of a version packet
  // For a step cut off by Ctrl-C: the board waits for the next request
  // header, so another packet can end its session cleanly.
  bool board_waits_for_header = false;
  // The request header got no "H" (another byte, silence, a closed port):
  // what listens there is no boot loader, as when a user program runs.
  bool no_boot_loader = false;
  std::uint16_t err_flags = 0;  // the board's error bits, when it refused

  bool ok() const { return !failure; }
};

// What a progress display is told. Any may be empty.
struct ProgressHooks {
  std::function<void(std::uint64_t sent, std::uint64_t total)> sending;
  std::function<void(std::uint64_t chunks, std::uint64_t total)> storing;
  std::function<void()> finished;
  std::function<void(const std::string&)> notice;  // said at once, e.g. on Ctrl-C
};

class Session {
 public:
  // `port` is open; the session does not own it. `timeout` bounds every
  // wait: for each reply and for the port to take data.
  Session(SerialPort& port, std::chrono::milliseconds timeout, ProgressHooks hooks = {});

  // Runs one step. A reply that comes early stays for the next step, where
  // it is found out of place, so one Session serves a whole upload session.
  // Ctrl-C while the body goes out spoils a framed body (the board drops it
  // and ends its session) or, for a raw body, leaves at once; once the
  // request is all out its replies are awaited; a second Ctrl-C leaves at
  // once.
  StepResult run(const Step& step);
  void set_hooks(ProgressHooks hooks) { hooks_ = std::move(hooks); }

  // Largest number of received bytes held undecoded: a board that keeps
  // sending is read no faster than its replies are handled.
  static constexpr std::size_t kReadBlock = 64;

 private:
  enum class SendEnd { kDone, kAnswered };
  // Sends `data`. With `stop_on_reply`, returns kAnswered as soon as a reply
  // is waiting (the board refuses a body at once).
  std::optional<Failure> send(qbx::protocol::ByteView data, bool stop_on_reply, SendEnd& end,
                              std::uint64_t progress_base, std::uint64_t progress_total);
  std::optional<Failure> send_body(const Step& step, BodyReader& body, SendEnd& end);
  // The next reply, or a failure that names `awaited`.
  std::optional<Failure> next_reply(const std::string& awaited, qbx::protocol::Reply& out);
  // Decodes held bytes, reading up to kReadBlock more (waiting up to `wait`),
  // until a reply is ready or nothing more is there.
  std::optional<Failure> take_input(std::chrono::milliseconds wait);
  // `written`: every chunk of a file was acknowledged before the packet.
  StepResult finish_with_status(const Step& step, const qbx::protocol::Reply& reply, bool written = false);
  // The board's answer to a body spoilt on purpose: it drops the request.
  StepResult after_spoilt_body();
  Failure unexpected(const qbx::protocol::Reply& reply, const std::string& awaited) const;
  void notice(const std::string& text) const;

  SerialPort& port_;
  std::chrono::milliseconds timeout_;
  ProgressHooks hooks_;
  qbx::protocol::ReplyDecoder decoder_;
  std::optional<qbx::protocol::Reply> ready_;  // decoded, not yet consumed
  std::array<std::uint8_t, kReadBlock> held_{};  // received, not yet decoded
  std::size_t held_at_ = 0, held_end_ = 0;
  std::optional<Failure> stream_error_;  // the decoder broke
  bool closed_ = false;                  // the board hung up
  std::size_t sent_ = 0;                 // bytes the last send() got out
  int interrupts_allowed_ = 0;           // Ctrl-C presses a send() rides out
  std::optional<Failure> spoil_reason_;  // why a body was spoilt, when not Ctrl-C
};

}  // namespace qbxload
