// One upload session with the board: a list of steps, each one request and
// the replies the board owes for it, over an open serial port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/qbxload/exit_codes.h"
#include "tools/qbxload/protocol.h"

namespace qbxload {

// One request, encoded and ready to go.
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
  std::string board_name;     // name the file takes on the board
  std::uint64_t file_size = 0;
  qbx::protocol::Bytes header;
  qbx::protocol::Bytes body;
};

// Builders. more_follows is kMoreFollows for every step but the last.
Step version_step(qbx::protocol::PacketType type, std::uint8_t more_follows);
Step flash_step(std::uint8_t more_follows);
Step file_step(qbx::protocol::PacketType type, const std::string& board_name,
               qbx::protocol::ByteView data, std::uint8_t more_follows);
Step raw_step(std::uint8_t command, qbx::protocol::ByteView data);

struct StepResult {
  std::optional<Failure> failure;  // nothing on success
  std::string version;             // the text of a version packet
  bool ok() const { return !failure; }
};

// What a progress display is told. Either may be empty.
struct ProgressHooks {
  std::function<void(std::uint64_t sent, std::uint64_t total)> sending;
  std::function<void(std::uint64_t chunks, std::uint64_t total)> storing;
  std::function<void()> finished;
};

class Session {
 public:
  // `fd` is an open, non-blocking serial port; the session does not own it.
  // `timeout` bounds the wait for each reply and for the port to take data.
  Session(int fd, std::chrono::milliseconds timeout, ProgressHooks hooks = {});

  // Runs one step. Replies that come early for a later step are kept and
  // found out of place then, so one Session serves a whole upload session.
  StepResult run(const Step& step);
  void set_hooks(ProgressHooks hooks) { hooks_ = std::move(hooks); }

 private:
  // Sends `data`, taking in replies as they come. Stops early when a reply
  // arrives and `stop_on_reply` is set (the board refuses a body at once).
  std::optional<Failure> send(qbx::protocol::ByteView data, bool stop_on_reply, std::uint64_t progress_base,
                              std::uint64_t progress_total);
  // The next reply, or a failure that names `awaited`.
  std::optional<Failure> next_reply(const std::string& awaited, qbx::protocol::Reply& out);
  // Takes in what is waiting on the port; notes a hang-up in closed_.
  std::optional<Failure> take_input(const std::string& awaited);
  StepResult finish_with_status(const Step& step, const qbx::protocol::Reply& reply);
  Failure unexpected(const qbx::protocol::Reply& reply, const std::string& awaited) const;

  int fd_;
  std::chrono::milliseconds timeout_;
  ProgressHooks hooks_;
  qbx::protocol::ReplyDecoder decoder_;
  std::vector<qbx::protocol::Reply> ready_;  // decoded, not yet consumed
  std::optional<Failure> stream_error_;      // the decoder broke
  bool closed_ = false;                      // the board hung up
  std::uint64_t bytes_in_ = 0;               // bytes received so far
};

}  // namespace qbxload
