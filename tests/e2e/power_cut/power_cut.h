// Power cuts for the virtual board: a layer over the DOS stand-in's file
// operations that counts them and cuts the power before operation k, and
// what the drive keeps of the files that were open at that moment.
//
// The drive is modelled as a FAT drive keeps it: a closed file, a removed
// file and a renamed file are final once the call returns; a file still open
// for writing keeps what was flushed before the cut (kKeepFlushed), or, as
// when the directory entry was not yet written, nothing at all
// (kLoseOpenFiles). Data written but not flushed is lost in both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/board_program/boot_board.h"

namespace power_cut {

// Thrown from the file-operation hook: the firmware stops where it is.
struct PowerLoss {};

enum class DriveModel { kKeepFlushed, kLoseOpenFiles };

struct OpRecord {
  sim::FileOp op;
  std::string name;
  sim::Nanos at;     // virtual time at which the operation was asked for
  uint64_t wall_ns;  // and the host's steady clock then
};

class PowerCut {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;

  // Cuts before the operation with index `cut_before` (counted from 0 at
  // power-on); kNever lets every operation through and only counts.
  PowerCut(sim::board_program::BootBoard& bb, uint64_t cut_before);

  bool cut() const { return cut_; }
  const std::vector<OpRecord>& ops() const { return ops_; }

  // After the board is gone (its DOS closed every file and so wrote out
  // whatever the runtime still buffered): takes back from the files that
  // were open for writing at the cut what the drive would not have kept.
  void settle_drive(DriveModel model) const;

 private:
  sim::FileOpVerdict before(sim::FileOp op, uint64_t index, const std::string& name);
  void note_previous();
  uint64_t disk_size(const std::string& name) const;

  sim::board_program::BootBoard& bb_;
  uint64_t cut_before_;
  bool cut_ = false;
  std::vector<OpRecord> ops_;
  // Files written since they were opened, with the size their last flush
  // left on the drive; a close takes them out.
  struct Written {
    std::filesystem::path path;
    uint64_t flushed = 0;
  };
  std::map<std::string, Written> open_written_;
};

// Runs `fn` in a child process (the firmware's module state must start
// fresh for every power-on, and a cut leaves it as it was at the cut); the
// child's result is the bytes it returns. Fails the calling test when the
// child dies.
std::optional<std::vector<uint8_t>> in_child(const std::function<std::vector<uint8_t>()>& fn);

}  // namespace power_cut
