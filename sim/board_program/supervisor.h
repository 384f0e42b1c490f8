// The board program's machine runs in a worker process under this one: a
// fault inside the CPU emulator (a library that is not ours) ends the
// worker, never the board. The supervisor keeps what outlives a run: the
// USB serial pty, the USB/IP socket, the drive lock and the links, all
// opened before the worker is made and inherited by it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sim::board_program {

struct SupervisorConfig {
  // A worker that died is replaced by a fresh one, as a board powers on
  // again; without it the board program ends with status 70.
  bool power_on_again = false;
  // One report line, without "board: ".
  std::function<void(const std::string&)> report;
  // What the worker would have removed at its end (the links).
  std::function<void()> clean_up;
};

// In the worker: returns nothing, and the caller goes on to run the board
// and end as it would alone. In the supervisor: returns the board
// program's exit status once the worker is gone for good.
std::optional<int> supervise(const SupervisorConfig& config);

// The worker's report when it died of `signal`: where the emulated CPU was
// when that is known.
std::string worker_death_line(int signal, std::optional<std::pair<uint16_t, uint32_t>> cpu_site);

}  // namespace sim::board_program
