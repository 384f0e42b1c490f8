// The virtual CAN bus: joins any number of nodes (the chip's CAN controller,
// test peers). Frames take their real time on the wire at the transmitter's
// bit rate, bit stuffing included (counted exactly over the frame's bits up
// to the CRC delimiter). Nodes that start together arbitrate bit by bit on
// the arbitration field; a frame is acknowledged only when another running
// node at the same bit rate listens; a listener at another bit rate sees
// garbage and destroys the frame with an error flag, as on a real bus.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

struct CanFrame {
  uint32_t id = 0;      // 11 or 29 bits
  bool extended = false;
  bool remote = false;
  uint8_t dlc = 0;      // 0..15 on the wire; at most 8 data bytes
  uint8_t data[8] = {};
  bool operator==(const CanFrame&) const = default;
};

// Bits of the frame on the wire from start-of-frame to the end of the
// interframe space, stuff bits included.
unsigned can_frame_bits(const CanFrame& f);

// Error codes that a node reports for a failed transmission or reception.
enum class CanError : uint8_t {
  kNone = 0,
  kBit = 1,    // a bit read back differently than sent (another node's error flag)
  kStuff = 2,  // six equal bits in a row (a listener at another bit rate)
  kForm = 3,
  kAck = 4,    // nobody acknowledged
  kCrc = 5,
};

class CanBus;

// One node on the bus. The bus asks it what it wants to send and tells it
// what happened.
class CanNode {
 public:
  virtual ~CanNode() = default;
  virtual uint32_t bit_rate() const = 0;
  virtual bool listening() const = 0;  // running and not bus-off
  virtual std::optional<CanFrame> pending() = 0;  // next frame to send
  virtual void transmitted(const CanFrame& f) = 0;  // acknowledged
  virtual void transmit_failed(CanError e) = 0;
  virtual void received(const CanFrame& f) = 0;     // seen on the wire, acked
  virtual void receive_error(CanError e) = 0;       // garbage or an error frame
};

class CanBus {
 public:
  explicit CanBus(Machine& m) : m_(m) {}
  void attach(CanNode* n) { nodes_.push_back(n); }
  void detach(CanNode* n);
  // A node has something to send: start arbitration when the bus is idle.
  void kick();
  // A test peer drives an error frame onto the bus: every listener sees a
  // receive error; a frame in flight is destroyed for its sender.
  void inject_error_frame();
  // A jammer (a test peer's error flags) destroys every frame for which it
  // names an error; the sender sees that error. Cleared with nullptr.
  using Jammer = std::function<std::optional<CanError>(const CanFrame&)>;
  void jam(Jammer rule) { jam_ = std::move(rule); }

  // Every frame that went across the bus, acknowledged or not.
  struct Observed {
    Nanos time;
    CanFrame frame;
    bool acked;
    uint32_t bit_rate;
  };
  // Observers return a handle for remove_observer().
  int on_frame(std::function<void(const Observed&)> fn);
  // Every error frame on the bus: a frame destroyed by an error flag, a
  // frame nobody acknowledged, or an error frame a peer drove.
  int on_error(std::function<void(Nanos, CanError)> fn);
  void remove_observer(int handle);
  bool busy() const { return busy_; }

 private:
  void start();
  void finish(CanNode* sender, CanFrame f);
  Machine& m_;
  std::vector<CanNode*> nodes_;
  std::map<int, std::function<void(const Observed&)>> observers_;
  std::map<int, std::function<void(Nanos, CanError)>> error_observers_;
  int next_observer_ = 1;
  void error_frame(CanError e);
  Jammer jam_;
  bool busy_ = false;
  bool start_scheduled_ = false;
  bool destroy_in_flight_ = false;
};

// A test peer: a node driven from a test. It sends what it is given (in
// order), records what it receives, and can answer frames by a rule.
class CanTestPeer : public CanNode {
 public:
  CanTestPeer(CanBus& bus, uint32_t bit_rate) : bus_(bus), rate_(bit_rate) { bus_.attach(this); }
  ~CanTestPeer() override { bus_.detach(this); }
  void send(const CanFrame& f) { queue_.push_back(f); bus_.kick(); }
  void set_listening(bool on) { listening_ = on; }
  void set_bit_rate(uint32_t r) { rate_ = r; }
  void answer_with(std::function<std::optional<CanFrame>(const CanFrame&)> rule) { rule_ = std::move(rule); }

  const std::vector<CanFrame>& frames_received() const { return received_; }
  const std::vector<CanFrame>& frames_sent() const { return sent_; }
  int receive_errors() const { return receive_errors_; }
  int transmit_errors() const { return transmit_errors_; }

  uint32_t bit_rate() const override { return rate_; }
  bool listening() const override { return listening_; }
  std::optional<CanFrame> pending() override;
  void transmitted(const CanFrame& f) override;
  void transmit_failed(CanError) override { ++transmit_errors_; }
  void received(const CanFrame& f) override;
  void receive_error(CanError) override { ++receive_errors_; }

 private:
  CanBus& bus_;
  uint32_t rate_;
  bool listening_ = true;
  std::vector<CanFrame> queue_, received_, sent_;
  std::function<std::optional<CanFrame>(const CanFrame&)> rule_;
  int receive_errors_ = 0, transmit_errors_ = 0;
};

}  // namespace sim
