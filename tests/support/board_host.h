// A host at the virtual board's USB port that works through a script while
// the firmware runs, as the upload tool would: it opens the port, sends
// requests, waits for replies or for the board to go quiet, and injects
// link faults (bus reset, suspend and resume, port closed, cable pulled).
// The boot loader's tests, the link-fault, power-cut, fuzz and soak
// programs all drive the board through it.
//
// The firmware runs in the caller's thread (BootBoard::run); the script runs
// from an event of the board's clock every millisecond.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board_program/boot_board.h"

namespace robustness {

using Bytes = std::vector<uint8_t>;
using sim::board_program::BootBoard;

class BoardHost {
 public:
  static constexpr sim::Nanos kTick = sim::kMilli;

  explicit BoardHost(BootBoard& bb);
  ~BoardHost();
  BoardHost(const BoardHost&) = delete;
  BoardHost& operator=(const BoardHost&) = delete;

  // Waits for the device to be bound, opens the port and sets the line.
  BoardHost& connect();
  BoardHost& send(Bytes bytes);
  // Sends `bytes` up to `offset`, waits until they are on the wire, then
  // runs `fault` and drops the rest of the request.
  BoardHost& send_cut(Bytes bytes, size_t offset, std::function<void()> fault);
  // Until `total` reply bytes have arrived since the start.
  BoardHost& await(size_t total);
  // Until everything written has left and no reply byte came for `quiet`.
  BoardHost& idle(sim::Nanos quiet);
  BoardHost& pause(sim::Nanos how_long);
  BoardHost& then(std::function<void()> fn);

  // Link faults, as steps.
  BoardHost& bus_reset();       // the host resets the port and enumerates anew
  BoardHost& suspend_resume(sim::Nanos suspended);
  BoardHost& close_port();      // the program closes the port: DTR dropped
  // Until the close has ended, as the program's close() call returns: what
  // it wrote is out and the lines are dropped.
  BoardHost& closed();
  BoardHost& unplug(sim::Nanos away);  // cable out for `away`, then back in

  const Bytes& received() const { return received_; }
  // Virtual time at which reply byte `i` had arrived.
  sim::Nanos arrival(size_t i) const;
  bool finished() const { return steps_.empty(); }
  bool ever_bound() const { return ever_bound_; }  // the host saw the USB device
  size_t step_no() const { return step_no_; }
  // A script that cannot go on by this virtual time throws (a board stuck
  // for ever would otherwise hang the test).
  void set_deadline(sim::Nanos t) { deadline_ = t; }

 private:
  void tick();
  void collect();

  BootBoard& bb_;
  std::deque<std::function<bool()>> steps_;
  size_t step_no_ = 0;
  Bytes received_;
  std::vector<std::pair<size_t, sim::Nanos>> arrivals_;  // (bytes so far, time)
  sim::Nanos last_rx_ = 0;
  sim::Nanos deadline_ = 600 * sim::kSecond;
  sim::EventId event_ = 0;
  bool ever_bound_ = false;
  uint32_t opens_ = 0;  // line codings set
};

// A scratch folder with the drive inside and a file beside it that no run
// may touch; removed with the object.
class ScratchDrive {
 public:
  // In a new folder under `parent` (the system's temporary folder when empty).
  explicit ScratchDrive(const std::filesystem::path& parent = {});
  ~ScratchDrive();
  ScratchDrive(const ScratchDrive&) = delete;
  ScratchDrive& operator=(const ScratchDrive&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& drive() const { return drive_; }
  void clear_drive() const;
  void put(const std::string& name, const Bytes& data) const;
  std::optional<Bytes> get(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Nothing beside the drive changed: the sentinel is as written and no
  // other entry appeared (the BIOS flash image of the board is allowed).
  std::optional<std::string> outside_changed() const;

 private:
  std::filesystem::path dir_, drive_;
};

// Deterministic filler bytes.
Bytes pattern(size_t n, uint32_t seed);

}  // namespace robustness
