// What the board's ports are cabled to, for programs that talk to the
// world: a null-modem cable between two of its UARTs, and a node on its CAN
// bus that answers every frame it receives with the next identifier and the
// same data (an echo).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sim/board/board.h"
#include "sim/lines/can_bus.h"
#include "sim/lines/serial_line.h"

namespace sim::board_program {

struct LinkConfig {
  std::optional<std::pair<int, int>> null_modem;  // UART indices, 0 = COM1
  std::optional<uint32_t> can_echo_rate;          // bit/s of the echo node
};

// The echo node's answer to a frame: identifier + 1 (wrapping within 11 or
// 29 bits), the same kind, length and data.
CanFrame can_echo_reply(const CanFrame& f);

// The echo node. Like a controller's, its transmit buffers hold a few
// frames: a reply that finds them full is dropped (a board that floods the
// bus with frames of higher priority than the replies loses some answers,
// and the node's memory stays bounded however long the board runs).
class CanEchoNode : public CanNode {
 public:
  static constexpr size_t kTxBuffers = 16;
  CanEchoNode(CanBus& bus, uint32_t bit_rate);
  ~CanEchoNode() override;
  CanEchoNode(const CanEchoNode&) = delete;
  CanEchoNode& operator=(const CanEchoNode&) = delete;

  uint64_t answered() const { return answered_; }  // replies that went out
  uint64_t dropped() const { return dropped_; }    // replies that found no room

  uint32_t bit_rate() const override { return rate_; }
  bool listening() const override { return true; }
  std::optional<CanFrame> pending() override;
  void transmitted(const CanFrame& f) override;
  void transmit_failed(CanError) override {}  // the bus retransmits
  void received(const CanFrame& f) override;
  void receive_error(CanError) override {}

 private:
  CanBus& bus_;
  uint32_t rate_;
  std::deque<CanFrame> queue_;
  uint64_t answered_ = 0, dropped_ = 0;
};

class BoardLinks {
 public:
  // Returns nothing and says why when the board lacks a port the
  // configuration names.
  static std::unique_ptr<BoardLinks> make(Board& board, const LinkConfig& config, std::string* why);
  ~BoardLinks();
  BoardLinks(const BoardLinks&) = delete;
  BoardLinks& operator=(const BoardLinks&) = delete;

  const CanEchoNode* can_echo() const { return echo_.get(); }

 private:
  BoardLinks() = default;
  std::unique_ptr<NullModem> cable_;
  std::unique_ptr<CanEchoNode> echo_;
};

}  // namespace sim::board_program
