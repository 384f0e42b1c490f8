// One emulated board's DOS for many fuzz inputs: the board is built once per
// process and put back to its start state before every input (conventional
// memory, DOS's arena, the DOS services and their open files, the drive and
// its free space), then DOS starts the program on the drive afresh.
//
// Whether the putting back is complete is checked, not assumed: every
// 1024th input (every one in a corpus replay) also runs on a board
// built for it alone, and both must answer alike (twin_check).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "support/board_host.h"
#include "sim/board/board.h"
#include "sim/dos/dos_services.h"

namespace qbx_fuzz {

// What a run of an input answered, folded into one number.
class Trace {
 public:
  void add(uint64_t v) {
    for (int i = 0; i < 8; ++i) h_ = (h_ ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
  }
  void add_bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 0x100000001B3ull;
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xCBF29CE484222325ull;
};

class DosBoardRig {
 public:
  static constexpr uint64_t kDiskFree = 64 * 1024;  // small enough for writes to run out

  // `setup` runs once on the new board before its start state is taken
  // (the emulated CPU's tables and vectors, say).
  explicit DosBoardRig(uint32_t ram_mib = 32, const std::function<void(sim::Board&)>& setup = {});
  ~DosBoardRig();
  DosBoardRig(const DosBoardRig&) = delete;
  DosBoardRig& operator=(const DosBoardRig&) = delete;

  // The board back to its start state and DOS started again with the
  // program on the drive (loaded as DOS's first program: program()).
  void reset();
  sim::Board& board() { return *board_; }
  sim::emu::DosServices& dos() { return *dos_; }
  const sim::emu::LoadedProgram& program() const { return program_; }
  // Ends DOS's services of the input: their files are closed.
  void end_input();
  static const robustness::ScratchDrive& drive();
  // Anything beside the drive that changed (ScratchDrive::outside_changed,
  // looked at in full only when a time there moved).
  static std::optional<std::string> outside_changed();
  // The drive's entries with their contents, folded (not their times:
  // those of new files are the host's).
  static uint64_t drive_digest();
  // What the input left that a program could see again: DOS's arena, the
  // drive (its files' times are the host's, so not those), its free space,
  // the files open. Folded into `t`.
  void add_state(Trace& t);

 private:
  static void put_drive();
  static bool drive_touched();
  static uint64_t drive_clusters();
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::emu::DosServices> dos_;
  std::vector<uint8_t> memory_;  // conventional memory at the start
  sim::emu::LoadedProgram program_{};
  uint64_t start_clusters_ = 0;   // what the drive's files take at the start
};

// A corpus replay (the ordinary test) rather than the fuzzer.
#ifdef QBX_FUZZ_CORPUS
constexpr bool kReplaying = true;
#else
constexpr bool kReplaying = false;
#endif

// Runs `run` on the process's rig, and on every 1024th call (or
// every call when a corpus replays) again on a fresh rig of its own, the
// two traces compared; the fresh rig then serves the next inputs.
// `make` builds a rig (and whatever the target keeps beside it).
template <typename Rig>
void twin_check(std::unique_ptr<Rig>& rig, const std::function<std::unique_ptr<Rig>()>& make,
                const std::function<uint64_t(Rig&, bool with_state)>& run) {
  static uint64_t inputs = 0;
  if (!rig) rig = make();
  const bool check = kReplaying || ++inputs % 1024 == 0;
  const uint64_t reused = run(*rig, check);
  if (!check) return;
  rig.reset();  // one board at a time
  rig = make();
  if (run(*rig, true) != reused) violated("a board put back to its start state answers as a fresh one does");
}

}  // namespace qbx_fuzz
