// The boot loader's upload session on a board that is booted once: the
// firmware's start-up up to the first session (the USB device created,
// started and enumerated, the port opened by the host) runs when the rig is
// made; each input then runs a fresh session record on that same device,
// through the real bulk OUT path, receive queue, state machine, store and
// replies, without a new enumeration.
//
// Between inputs the rig puts the board back where a fresh start would find
// it: the receive queue empty, the host's bytes all taken, the drive as it
// was (only when the input changed it).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/board_host.h"
#include "session.h"
#include "tools/qbxload/protocol.h"

namespace qbx_fuzz {

class SessionRig {
 public:
  SessionRig();
  ~SessionRig();
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  // Runs one input and checks every property; a broken one stops the
  // process (violated()).
  void run(std::span<const uint8_t> input);

  // How the last input left the session, for the rig's own test.
  struct Last {
    bool ended = false;        // by a reply or a stored raw upload
    bool quiet = false;        // waiting for bytes that never came
    bool bus_reset = false;    // the query needed a bus reset first
    std::vector<uint8_t> replies;
  };
  const Last& last() const { return last_; }

 private:
  sim::Machine& machine();
  // Binds, opens the port and sets the line; while it waits, the session
  // `s` (if any) keeps running its loop.
  void connect(qbx_session* s);
  // Runs the session until one of its passes has seen the port gone.
  void until_port_lost(qbx_session& s);
  void restore_drive();
  // Runs passes of the session loop until it ends or waits for bytes that
  // the host no longer sends.
  void drive_session(qbx_session& s);
  bool replies_out();
  void drain_tx();
  void discard_input();
  void collect();
  void check_replies();
  void check_drive(std::span<const uint8_t> input) const;
  void check_version_query(qbx_session& s);

  std::unique_ptr<robustness::ScratchDrive> drive_;
  std::unique_ptr<sim::board_program::BootBoard> bb_;
  usb_device* dev_ = nullptr;
  std::vector<uint8_t> user_program_;
  uint64_t heap_in_use_ = 0;
  bool dirty_ = false;
  uint32_t line_flip_ = 0;
  Last last_;
  qbx::protocol::ReplyDecoder decoder_;  // over last_.replies[0, checked_)
  size_t checked_ = 0;
};

}  // namespace qbx_fuzz
