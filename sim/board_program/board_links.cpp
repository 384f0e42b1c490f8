/*
 * Connects the board's ports as the configuration asks and answers CAN frames. Each received frame
 * becomes a reply in a bounded queue, which the bus reads through pending() and shortens through
 * transmitted().
 */
#include "board_links.h"

#include "sim/devices/soc_uarts.h"

namespace sim::board_program {

CanFrame can_echo_reply(const CanFrame& f) {
  CanFrame r = f;
  // The mask wraps the sum: 0x7FF becomes 0 in a standard frame but 0x800 in an extended one.
  r.id = (f.id + 1) & (f.extended ? 0x1FFFFFFFu : 0x7FFu);
  return r;
}

CanEchoNode::CanEchoNode(CanBus& bus, uint32_t bit_rate) : bus_(bus), rate_(bit_rate) { bus_.attach(this); }

CanEchoNode::~CanEchoNode() { bus_.detach(this); }

std::optional<CanFrame> CanEchoNode::pending() {
  if (queue_.empty()) return std::nullopt;
  // The reply stays queued until transmitted() removes it, so a failed transmission finds it here
  // again.
  return queue_.front();
}

void CanEchoNode::transmitted(const CanFrame&) {
  if (queue_.empty()) return;
  queue_.pop_front();
  ++answered_;
}

void CanEchoNode::received(const CanFrame& f) {
  if (queue_.size() >= kTxBuffers) {
    ++dropped_;
    return;
  }
  queue_.push_back(can_echo_reply(f));
  // Called after the push, so that pending() already has the reply if the bus asks at once.
  bus_.kick();
}

std::unique_ptr<BoardLinks> BoardLinks::make(Board& board, const LinkConfig& config, std::string* why) {
  std::unique_ptr<BoardLinks> links(new BoardLinks());
  if (config.null_modem) {
    auto [a, b] = *config.null_modem;
    const int count = board.uarts().count();
    for (int n : {a, b}) {
      // Both indices are checked before uart() is called with either.
      if (n < 0 || n >= count) {
        *why = "the null-modem cable needs COM" + std::to_string(n + 1) + ", and this SoC model has " +
               std::to_string(count) + " UARTs";
        return nullptr;
      }
    }
    links->cable_ = std::make_unique<NullModem>(board.uarts().uart(a), board.uarts().uart(b));
  }
  if (config.can_echo_rate) {
    if (!board.can()) {
      *why = "this SoC model has no CAN controller for the echo node to talk to";
      return nullptr;
    }
    links->echo_ = std::make_unique<CanEchoNode>(board.can_bus(), *config.can_echo_rate);
  }
  return links;
}

BoardLinks::~BoardLinks() = default;

}  // namespace sim::board_program
