// A stand-in for the board's boot loader on the master side of a real pty
// pair, for testing qbxload against the byte stream alone. It serves the
// protocol as the board does, or misbehaves in one chosen way.
#pragma once

#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/qbxload/protocol.h"

namespace qbxload::testing {

class FakeBoard {
 public:
  enum class Behaviour {
    kGood,           // as the board does
    kSilent,         // reads everything, answers nothing
    kNoH,            // never sends the "H"
    kWrongChecksum,  // status packets carry a checksum off by one
    kShortStatus,    // sends the first 4 bytes of a status packet, then nothing
    kGarbage,        // answers every header with the byte 0x00
    kHangUp,         // closes its end after the first header
    kWrongType,      // status packets name another type
    kMissingOne,     // leaves out the "1" before a file's status packet
    kExtraChunk,     // one "z" too many
    kFloodH,         // answers the header with "H", then sends "H" without end
    kFloodZ,         // ... "z" without end
    kFloodOne,       // ... "1" without end
    kTrickle,        // sends each status packet one byte every 400 ms
  };

  explicit FakeBoard(Behaviour behaviour = Behaviour::kGood);
  ~FakeBoard();
  FakeBoard(const FakeBoard&) = delete;
  FakeBoard& operator=(const FakeBoard&) = delete;

  const std::string& port() const { return slave_path_; }

  // What the board answers, set before use.
  std::uint16_t fail_with = 0;      // error bits for every framed packet (0: none)
  std::uint64_t free_space = ~0ull;  // bodies longer than this get ERR_NO_SPACE, unread
  std::string loader_version = "Tarnel 1.0";
  std::string bios_version = "Beta 0.9";
  // Stops reading a body once this many of its bytes are in, until resume().
  std::uint64_t stall_body_at = ~0ull;
  // Called on the board's thread just before the status or version packet
  // of each framed request goes out, with the request's index: what it does
  // is in place before the tool can see the answer.
  std::function<void(std::size_t)> before_reply;

  void wait_until_stalled();
  void resume();
  termios line_settings() const;  // the port's settings, as the far end sees them

  // What came in. Safe to read once the exchange is over (call stop()).
  void stop();
  std::vector<qbx::protocol::Bytes> requests() const;   // header + body, each
  std::map<std::string, qbx::protocol::Bytes> files() const;  // stored by name
  std::set<unsigned> rates_seen() const;                // line rates the port was set to
  bool session_ended() const { return ended_; }

 private:
  void serve();
  bool read_exact(std::uint8_t* out, std::size_t n);
  void send(const qbx::protocol::Bytes& bytes);
  void send_byte(std::uint8_t b) { send(qbx::protocol::Bytes{b}); }
  void answer_status(std::uint16_t type, std::uint16_t flags);
  void note_rate();
  void close_master();

  Behaviour behaviour_;
  int master_ = -1;
  int slave_keep_ = -1;  // keeps the pty alive between openings of the slave
  std::string slave_path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::vector<qbx::protocol::Bytes> requests_;
  std::map<std::string, qbx::protocol::Bytes> files_;
  std::set<unsigned> rates_;
  std::condition_variable stall_cv_;
  bool stalled_ = false, resumed_ = false;
};

}  // namespace qbxload::testing
