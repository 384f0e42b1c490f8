/*
 * Models the timer without stepping it: a counter stores its reload value and load time, and its
 * count and output level are computed from the pulses elapsed since then. A control word must come
 * first, as it sets the mode and byte access by which later data writes are taken; the completed
 * count goes to load(), which starts the time base. Counter 0 also drives an interrupt line, for
 * which one machine event at a time is kept, each scheduling the next output edge.
 */
#include "pit8254.h"

namespace sim {
namespace {

// 10000 wraps to 0, which is how a full BCD count reads back; 1234 becomes 0x1234.
uint16_t to_bcd(uint32_t v) {
  v %= 10000;
  return uint16_t((v / 1000) << 12 | (v / 100 % 10) << 8 | (v / 10 % 10) << 4 | v % 10);
}

uint32_t from_bcd(uint32_t v) {
  return (v >> 12 & 0xF) * 1000 + (v >> 8 & 0xF) * 100 + (v >> 4 & 0xF) * 10 + (v & 0xF);
}

}  // namespace

Pit8254::Pit8254(Machine& m, IrqLine* irq0) : m_(m), irq_(irq0 ? IrqPin(irq0) : IrqPin()) {
  map_ = m_.ports().map(pit_reg::kBase, 4,
                        BusHandler{[this](uint32_t off, unsigned) { return uint32_t(read(off)); },
                                   [this](uint32_t off, unsigned, uint32_t v) { write(off, uint8_t(v)); }},
                        "8254 timer");
}

Pit8254::~Pit8254() {
  // The pending event captures this and would otherwise run on a destroyed object.
  if (edge_event_) m_.cancel(edge_event_);
  m_.ports().unmap(map_);
}

void Pit8254::bios_init() {
  write(pit_reg::kControl, 0x36);  // counter 0: LSB then MSB, mode 3, binary
  write(pit_reg::kCounter0, 0x00);
  write(pit_reg::kCounter0, 0x00);  // 65536: 18.2 Hz
  write(pit_reg::kControl, 0x54);  // counter 1: LSB only, mode 2
  write(pit_reg::kCounter1, 18);   // the refresh request every 15 us
}

// ------------------------------------------------------------ counting ---
uint64_t Pit8254::ticks(const Counter& c) const {
  if (!c.counting) return 0;
  // Split so that the products fit 64 bits on every host (no 128-bit type
  // on i386).
  const uint64_t ns = m_.now() - c.loaded_at;
  // Whole seconds convert exactly, so only the remainder is rounded down and the result equals the
  // unsplit division.
  return ns / kSecond * kInputHz + ns % kSecond * kInputHz / kSecond;
}

uint16_t Pit8254::value(const Counter& c) const {
  const uint32_t n = c.reload, wrap = c.bcd ? 10000 : 0x10000;
  uint32_t v;
  if (!c.counting) {
    v = n % wrap;
  } else {
    const uint64_t t = ticks(c);
    switch (c.mode) {
      case 0:
      case 4:
        // Counts on through zero and wraps. With n = 5 and t = 7 in binary the count is 0xFFFE;
        // adding wrap first keeps the unsigned difference from going below zero.
        v = uint32_t((uint64_t(n) + wrap - t % wrap) % wrap);
        break;
      case 2:
        // For n = 4 the counts run 4, 3, 2, 1 and then 4 again. A full count of 65536 shows as 0
        // at the start of its period.
        v = (n - uint32_t(t % n)) % wrap;
        break;
      case 3: {
        // Counts down by two, twice per period.
        uint32_t half = n / 2 ? n / 2 : 1;
        // For n = 6 the counts run 6, 4, 2, 6, 4, 2, one such run for each half of the output
        // wave.
        v = (n - 2 * uint32_t(t % half)) % wrap;
        break;
      }
      default:
        v = n % wrap;
        break;
    }
  }
  return c.bcd ? to_bcd(v) : uint16_t(v);
}

// An idle output is high except in mode 0, which stays low until its count ends. In mode 3 an odd
// n gives the high phase the extra pulse: n = 5 is high for 3 and low for 2.
bool Pit8254::output(const Counter& c) const {
  if (!c.counting) return c.mode != 0;
  const uint64_t t = ticks(c), n = c.reload;
  switch (c.mode) {
    case 0: return t >= n;                         // high at the terminal count, and stays
    case 4: return t != n;                         // one low pulse at the terminal count
    case 2: return n < 2 || t % n != n - 1;        // low while the count is 1
    case 3: return t % n < (n + 1) / 2;            // high for the first half
    default: return true;
  }
}

// Finds the first pulse number at or after from where the output may change. The candidates must
// be in ascending order. In mode 3 with n = 5 and from = 4 they are 0, 3 and 5, so the answer is
// 5. load() never stores a reload of 0, so the division is defined.
std::optional<uint64_t> Pit8254::next_edge(const Counter& c, uint64_t from) const {
  if (!c.counting) return std::nullopt;
  const uint64_t n = c.reload, p = from / n * n;
  auto first = [from](std::initializer_list<uint64_t> ks) -> std::optional<uint64_t> {
    for (uint64_t k : ks)
      if (k >= from) return k;
    return std::nullopt;
  };
  switch (c.mode) {
    case 0: return first({n});
    case 4: return first({n, n + 1});
    case 2: return n < 2 ? std::nullopt : first({p, p + n - 1, p + n});
    case 3: return n < 2 ? std::nullopt : first({p, p + (n + 1) / 2, p + n});
    default: return std::nullopt;
  }
}

void Pit8254::update_irq() { irq_.set(output(c_[0])); }

void Pit8254::schedule_irq() {
  if (edge_event_) m_.cancel(edge_event_);
  edge_event_ = 0;
  const Counter& c = c_[0];
  // Searching from the next pulse keeps an edge that has just been handled from being scheduled
  // again.
  auto k = next_edge(c, ticks(c) + 1);
  if (!k || !irq_.attached()) return;
  // The first moment at which `k` pulses have passed.
  const uint64_t whole = *k / kInputHz, part = *k % kInputHz;
  // Rounds up to a whole time unit. Rounded down, the event could run while ticks() still gives k
  // - 1, and the output would not have changed yet.
  Nanos at = c.loaded_at + whole * kSecond + (part * kSecond + kInputHz - 1) / kInputHz;
  edge_event_ = m_.schedule_at(at, [this] {
    // Cleared first, so that schedule_irq() does not try to cancel the event now running.
    edge_event_ = 0;
    update_irq();
    schedule_irq();
  });
}

uint8_t Pit8254::status_of(const Counter& c) const {
  return uint8_t((output(c) ? pit_bit::kStatusOut : 0) | (c.null_count ? pit_bit::kStatusNullCount : 0) |
                 c.access << 4 | c.mode << 1 | (c.bcd ? pit_bit::kBcd : 0));
}

// ----------------------------------------------------------- registers ---
void Pit8254::control(uint8_t v) {
  const int select = v >> 6;
  if (select == 3) {  // read-back: latch count and/or status of the counters named
    for (int i = 0; i < 3; ++i) {
      // Bits 1, 2 and 3 name counters 0, 1 and 2. The two option bits tested below are inverted:
      // set means do not latch.
      if (!(v & (2 << i))) continue;
      Counter& c = c_[i];
      if (!(v & pit_bit::kReadBackNoCount) && !c.latched) {
        c.latched = value(c);
        c.latch_msb = false;
      }
      if (!(v & pit_bit::kReadBackNoStatus) && !c.status) c.status = status_of(c);
    }
    return;
  }
  Counter& c = c_[select];
  const uint8_t access = (v & pit_bit::kAccess) >> 4;
  if (access == 0) {  // counter latch command
    // A latched count is kept until it has been read, so a second latch command before that
    // changes nothing.
    if (!c.latched) {
      c.latched = value(c);
      c.latch_msb = false;
    }
    return;
  }
  uint8_t mode = (v & pit_bit::kMode) >> 1;
  if (mode > 5) mode -= 4;  // 6 and 7 are modes 2 and 3
  // Puts every field back to its default, so latched values and a half-written count do not carry
  // over into the new mode.
  c = Counter{};
  c.mode = mode;
  c.access = access;
  c.bcd = v & pit_bit::kBcd;
  c.null_count = true;
  if (select == 0) {
    update_irq();
    schedule_irq();
  }
}

void Pit8254::load(int index, uint32_t count) {
  Counter& c = c_[index];
  if (c.bcd) count = from_bcd(count);
  // Zero stands for the largest count. The BCD conversion comes first so that this test sees the
  // real number.
  if (count == 0) count = c.bcd ? 10000 : 0x10000;
  c.reload = count;
  // Modes 1 and 5 start on a rising gate edge; the gates here are tied high.
  c.counting = c.mode != 1 && c.mode != 5;
  c.loaded_at = m_.now();
  c.null_count = false;
  if (index == 0) {
    update_irq();
    schedule_irq();
  }
}

// A latched status is returned first, then a latched count, then the live count.
uint8_t Pit8254::read(unsigned offset) {
  if (offset > pit_reg::kCounter2) return 0xFF;  // the control word cannot be read
  Counter& c = c_[offset];
  if (c.status) {
    uint8_t s = *c.status;
    c.status.reset();
    return s;
  }
  // Picks the byte the access mode calls for and sets done once the value is complete. The caller
  // supplies the low/high position, so reading a latched count does not disturb a live two-byte
  // read.
  auto byte = [&](uint16_t v, bool* msb_next, bool* done) {
    *done = true;
    switch (c.access) {
      case 1: return uint8_t(v);
      case 2: return uint8_t(v >> 8);
      default:
        if (!*msb_next) {
          *msb_next = true;
          *done = false;
          return uint8_t(v);
        }
        *msb_next = false;
        return uint8_t(v >> 8);
    }
  };
  bool done;
  if (c.latched) {
    uint8_t b = byte(*c.latched, &c.latch_msb, &done);
    if (done) c.latched.reset();
    return b;
  }
  // Each byte of a live read uses the count of its own moment, so the two halves can belong to
  // different counts; latching avoids that.
  return byte(value(c), &c.read_msb, &done);
}

void Pit8254::write(unsigned offset, uint8_t v) {
  if (offset == pit_reg::kControl) return control(v);
  if (offset > pit_reg::kCounter2) return;
  Counter& c = c_[offset];
  switch (c.access) {
    case 1: return load(int(offset), v);
    case 2: return load(int(offset), uint32_t(v) << 8);
    default:
      if (!c.write_msb) {
        c.low = v;
        c.write_msb = true;
        if (c.mode == 0) c.counting = false;  // mode 0 stops while a new count is written
        return;
      }
      c.write_msb = false;
      // Only the second byte starts the count: 0x34 followed by 0x12 loads 0x1234.
      return load(int(offset), c.low | uint32_t(v) << 8);
  }
}

// Unlike read(), these two leave latches and byte positions as they are.
uint16_t Pit8254::count(int counter) const { return value(c_.at(counter)); }
bool Pit8254::out(int counter) const { return output(c_.at(counter)); }

}  // namespace sim
