#include "can_bus.h"

#include <algorithm>

namespace sim {
namespace {

// The frame's bits from start-of-frame through the CRC, the part that is
// stuffed. 0 is dominant.
std::vector<uint8_t> stuffed_part(const CanFrame& f) {
  std::vector<uint8_t> b;
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back((v >> i) & 1);
  };
  put(0, 1);  // SOF
  if (f.extended) {
    put(f.id >> 18, 11);
    put(1, 1);  // SRR
    put(1, 1);  // IDE
    put(f.id & 0x3FFFF, 18);
    put(f.remote, 1);
    put(0, 2);  // r1, r0
  } else {
    put(f.id & 0x7FF, 11);
    put(f.remote, 1);
    put(0, 1);  // IDE
    put(0, 1);  // r0
  }
  put(f.dlc & 0xF, 4);
  if (!f.remote)
    for (int i = 0; i < std::min<int>(f.dlc, 8); ++i) put(f.data[i], 8);
  // CRC-15, polynomial 0x4599, over everything so far.
  uint32_t crc = 0;
  for (uint8_t bit : b) {
    uint32_t next = bit ^ ((crc >> 14) & 1);
    crc = (crc << 1) & 0x7FFF;
    if (next) crc ^= 0x4599;
  }
  put(crc, 15);
  return b;
}

// The arbitration field as it appears on the wire (for bitwise arbitration).
std::vector<uint8_t> arbitration_bits(const CanFrame& f) {
  std::vector<uint8_t> all = stuffed_part(f);
  size_t n = f.extended ? 1 + 11 + 2 + 18 + 1 : 1 + 11 + 1 + 1;
  return std::vector<uint8_t>(all.begin(), all.begin() + n);
}

}  // namespace

unsigned can_frame_bits(const CanFrame& f) {
  std::vector<uint8_t> bits = stuffed_part(f);
  unsigned stuff = 0, run = 0;
  uint8_t last = 2;
  for (uint8_t bit : bits) {
    if (bit == last) {
      if (++run == 5) {  // a complementary stuff bit follows
        ++stuff;
        last = uint8_t(!bit);
        run = 1;
      }
    } else {
      last = bit;
      run = 1;
    }
  }
  // CRC delimiter, ACK slot and delimiter, end-of-frame, intermission.
  return unsigned(bits.size()) + stuff + 1 + 2 + 7 + 3;
}

int CanBus::on_frame(std::function<void(const Observed&)> fn) {
  observers_.emplace(next_observer_, std::move(fn));
  return next_observer_++;
}

int CanBus::on_error(std::function<void(Nanos, CanError)> fn) {
  error_observers_.emplace(next_observer_, std::move(fn));
  return next_observer_++;
}

void CanBus::remove_observer(int handle) {
  observers_.erase(handle);
  error_observers_.erase(handle);
}

void CanBus::detach(CanNode* n) { nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), n), nodes_.end()); }

void CanBus::kick() {
  if (busy_ || start_scheduled_) return;
  start_scheduled_ = true;
  // Nodes that become ready in the same instant take part in the same
  // arbitration.
  m_.schedule_in(0, [this] {
    start_scheduled_ = false;
    start();
  });
}

void CanBus::start() {
  if (busy_) return;
  CanNode* winner = nullptr;
  CanFrame frame;
  std::vector<uint8_t> best;
  for (CanNode* n : nodes_) {
    if (!n->listening()) continue;
    std::optional<CanFrame> f = n->pending();
    if (!f) continue;
    std::vector<uint8_t> a = arbitration_bits(*f);
    if (!winner || a < best) {  // the first dominant bit wins
      winner = n;
      frame = *f;
      best = std::move(a);
    }
  }
  if (!winner) return;
  busy_ = true;
  destroy_in_flight_ = false;
  uint32_t rate = std::max<uint32_t>(winner->bit_rate(), 1);
  Nanos duration = Nanos(can_frame_bits(frame)) * kSecond / rate;
  m_.schedule_in(duration, [this, winner, frame] { finish(winner, frame); });
}

void CanBus::finish(CanNode* sender, CanFrame f) {
  busy_ = false;
  bool still_attached = std::find(nodes_.begin(), nodes_.end(), sender) != nodes_.end();
  uint32_t rate = still_attached ? sender->bit_rate() : 0;
  std::vector<CanNode*> same, other;
  for (CanNode* n : nodes_)
    if (n != sender && n->listening()) (n->bit_rate() == rate ? same : other).push_back(n);

  // A listener at another rate sees stuff errors and sends an error flag,
  // which destroys the frame for everybody.
  std::optional<CanError> jammed;
  if (jam_) jammed = jam_(f);
  bool destroyed = destroy_in_flight_ || !other.empty() || jammed.has_value();
  bool acked = !destroyed && !same.empty();
  for (auto& [h, o] : observers_) o(Observed{m_.now(), f, acked, rate});

  if (destroyed) {
    error_frame(!other.empty() ? CanError::kStuff : jammed.value_or(CanError::kForm));
    for (CanNode* n : other) n->receive_error(CanError::kStuff);
    for (CanNode* n : same) n->receive_error(CanError::kForm);
    if (still_attached) sender->transmit_failed(jammed.value_or(CanError::kBit));
  } else if (!acked) {
    error_frame(CanError::kAck);
    if (still_attached) sender->transmit_failed(CanError::kAck);
  } else {
    if (still_attached) sender->transmitted(f);
    for (CanNode* n : same) n->received(f);
  }
  kick();  // the next frame, or a retransmission
}

void CanBus::error_frame(CanError e) {
  for (auto& [h, o] : error_observers_) o(m_.now(), e);
}

void CanBus::inject_error_frame() {
  if (busy_) {
    destroy_in_flight_ = true;
    return;
  }
  error_frame(CanError::kForm);
  for (CanNode* n : nodes_)
    if (n->listening()) n->receive_error(CanError::kForm);
}

std::optional<CanFrame> CanTestPeer::pending() {
  if (queue_.empty()) return std::nullopt;
  return queue_.front();
}

void CanTestPeer::transmitted(const CanFrame& f) {
  if (!queue_.empty()) queue_.erase(queue_.begin());
  sent_.push_back(f);
}

void CanTestPeer::received(const CanFrame& f) {
  received_.push_back(f);
  if (rule_)
    if (std::optional<CanFrame> reply = rule_(f)) send(*reply);
}

}  // namespace sim
