// What the board's ports are cabled to, for programs that talk to the
// world: a null-modem cable between two of its UARTs, and a node on its CAN
// bus that answers every frame it receives with the next identifier and the
// same data (an echo).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sim/board.h"
#include "sim/can_bus.h"
#include "sim/serial_line.h"

namespace sim::board_program {

struct LinkConfig {
  std::optional<std::pair<int, int>> null_modem;  // UART indices, 0 = COM1
  std::optional<uint32_t> can_echo_rate;          // bit/s of the echo node
};

// The echo node's answer to a frame: identifier + 1 (wrapping within 11 or
// 29 bits), the same kind, length and data.
CanFrame can_echo_reply(const CanFrame& f);

class BoardLinks {
 public:
  // Returns nothing and says why when the board lacks a port the
  // configuration names.
  static std::unique_ptr<BoardLinks> make(Board& board, const LinkConfig& config, std::string* why);
  ~BoardLinks();
  BoardLinks(const BoardLinks&) = delete;
  BoardLinks& operator=(const BoardLinks&) = delete;

  const CanTestPeer* can_echo() const { return echo_.get(); }

 private:
  BoardLinks() = default;
  std::unique_ptr<NullModem> cable_;
  std::unique_ptr<CanTestPeer> echo_;
};

}  // namespace sim::board_program
