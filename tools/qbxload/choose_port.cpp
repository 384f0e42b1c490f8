/*
 * Settles on the one port to use, waiting for it if asked, and formats the list of boards shown
 * when the choice is not clear. A given port only has to exist; without one, exactly one board
 * must be found. Each round looks first, then checks for an interrupt and the deadline, so a wait
 * of 0 still looks once.
 */
#include <algorithm>
#include <cstdio>
#include <thread>

#include "tools/qbxload/board_finder.h"
#include "tools/qbxload/interrupt.h"

namespace qbxload {

std::string describe_boards(const std::vector<BoardPort>& boards) {
  std::size_t width = 4;
  for (const auto& b : boards) width = std::max(width, b.port.size());
  std::string out;
  for (const auto& b : boards) {
    std::string line = b.port;
    // Pads to the longest port plus two: with lengths 12 and 13, the shorter gets three spaces and
    // the longer two.
    line.append(width - b.port.size() + 2, ' ');
    line += "serial " + (b.serial.empty() ? std::string("(none)") : b.serial) + "  bus " + b.bus_path;
    out += line + "\n";
  }
  return out;
}

std::optional<Failure> choose_port(const std::optional<std::string>& given, std::chrono::milliseconds wait,
                                   std::string& chosen) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (given) {
      if (port_exists(*given)) {
        chosen = *given;
        return std::nullopt;
      }
    } else {
      const auto boards = find_boards();
      if (boards.size() == 1) {
        chosen = boards.front().port;
        return std::nullopt;
      }
      // Refused at once, as further waiting would not settle which board is meant.
      if (boards.size() > 1)
        return Failure{ExitCode::kPort, "found " + std::to_string(boards.size()) +
                                            " boards; choose one with --port:\n" + describe_boards(boards)};
    }
    if (interrupt_count() > 0)
      return Failure{ExitCode::kInterrupted,
                     "interrupted while waiting for " + (given ? "the port " + *given : std::string("a board")) +
                         "; nothing was sent"};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only a time-out gets here; chosen is still as the caller passed it.
  char id[16];
  std::snprintf(id, sizeof id, "%04x:%04x", kBoardVendor, kBoardProduct);
  std::string msg = given ? "port " + *given + " does not exist"
                          : std::string("found no board (USB ") + id + "); plug it in or give its port with --port";
  if (wait.count() > 0) {
    char waited[48];
    std::snprintf(waited, sizeof waited, " (waited %.1f s)", static_cast<double>(wait.count()) / 1000.0);
    msg += waited;
  }
  return Failure{ExitCode::kPort, msg};
}

}  // namespace qbxload
