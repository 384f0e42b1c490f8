#include "machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sim {

// ------------------------------------------------------------ events -----
EventId EventQueue::schedule(Nanos at, std::function<void()> fn) {
  EventId id = next_id_++;
  if (spare_.empty()) {
    pending_.emplace(id, std::move(fn));
  } else {
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = id;
    node.mapped() = std::move(fn);
    pending_.insert(std::move(node));
  }
  heap_.push_back(Entry{at, id});
  std::push_heap(heap_.begin(), heap_.end(), later);
  return id;
}

bool EventQueue::cancel(EventId id) {
  auto node = pending_.extract(id);
  if (node.empty()) return false;
  node.mapped() = nullptr;  // what the event holds goes now, as with erase
  if (spare_.size() < kSpareRecords) spare_.push_back(std::move(node));
  drop_cancelled();
  return true;
}

void EventQueue::drop_cancelled() {
  while (!heap_.empty() && !pending_.count(heap_.front().id)) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
  }
}

void EventQueue::run_due(Nanos now) {
  while (due(now)) {
    EventId id = heap_.front().id;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
    auto node = pending_.extract(id);
    std::function<void()> fn = std::move(node.mapped());
    node.mapped() = nullptr;
    if (spare_.size() < kSpareRecords) spare_.push_back(std::move(node));
    drop_cancelled();
    fn();
  }
}

// --------------------------------------------------------------- bus -----
int Bus::map(uint32_t base, uint32_t length, BusHandler handler, std::string name) {
  for (const auto& [h, r] : regions_) {
    bool overlap = base < r->base + r->length && r->base < base + length;
    if (overlap) {
      std::fprintf(stderr, "board: wiring fault: %s at 0x%X overlaps %s at 0x%X\n", name.c_str(), base,
                   r->name.c_str(), r->base);
      std::abort();
    }
  }
  int h = next_handle_++;
  auto region = std::make_unique<Region>(Region{base, length, std::move(handler), std::move(name)});
  place(region.get(), region.get());
  regions_.emplace(h, std::move(region));
  return h;
}

void Bus::unmap(int handle) {
  auto it = regions_.find(handle);
  if (it == regions_.end()) return;
  place(it->second.get(), nullptr);
  regions_.erase(it);
}

// Regions never overlap, so a region's entries are its own: a map or unmap
// touches only them (a board maps and unmaps dozens of regions as its
// devices come and go, and a whole table per change would cost more than
// everything else the board does while it starts).
void Bus::place(const Region* r, const Region* entry) {
  const uint64_t end = uint64_t(r->base) + r->length;
  if (r->base < kDirect) {
    if (direct_.empty()) direct_.assign(kDirect, nullptr);
    std::fill(direct_.begin() + r->base, direct_.begin() + ptrdiff_t(std::min<uint64_t>(end, kDirect)), entry);
  }
  if (end <= kDirect) return;
  auto at = std::lower_bound(above_.begin(), above_.end(), r->base,
                             [](const Region* x, uint32_t b) { return x->base < b; });
  if (entry)
    above_.insert(at, entry);
  else if (at != above_.end() && *at == r)
    above_.erase(at);
}

const Bus::Region* Bus::find(uint32_t address) const {
  if (address < kDirect) return direct_.empty() ? nullptr : direct_[address];
  // The last region whose base is at or below the address, if it reaches it.
  auto it = std::upper_bound(above_.begin(), above_.end(), address,
                             [](uint32_t a, const Region* r) { return a < r->base; });
  if (it == above_.begin()) return nullptr;
  const Region* r = *(it - 1);
  return address - r->base < r->length ? r : nullptr;
}

bool Bus::claimed(uint32_t address) const { return find(address) != nullptr; }

uint32_t Bus::read(uint32_t address, unsigned size) {
  const Region* r = find(address);
  if (!r || !r->handler.read) return size == 1 ? 0xFF : size == 2 ? 0xFFFF : 0xFFFFFFFF;
  uint32_t v = r->handler.read(address - r->base, size);
  if (size == 1) v &= 0xFF;
  if (size == 2) v &= 0xFFFF;
  return v;
}

void Bus::write(uint32_t address, unsigned size, uint32_t value) {
  const Region* r = find(address);
  if (r && r->handler.write) r->handler.write(address - r->base, size, value);
}

// ---------------------------------------------------------- IRQ lines ----
int IrqLine::add_source() {
  sources_.push_back(false);
  return static_cast<int>(sources_.size()) - 1;
}

void IrqLine::set(int source, bool level) {
  if (source < 0 || source >= static_cast<int>(sources_.size())) return;
  if (sources_[source] == level) return;
  bool before = this->level();
  sources_[source] = level;
  raised_ += level ? 1 : -1;
  if (before != this->level() && listener_) listener_(this->level());
}

// ---------------------------------------------------------------- CPU ----
uint32_t Cpu::code_offset(InterruptEntry code) {
  for (size_t i = 0; i < code_.size(); ++i)
    if (code_[i] == code) return static_cast<uint32_t>(0x1000 + 16 * i);
  code_.push_back(code);
  return static_cast<uint32_t>(0x1000 + 16 * (code_.size() - 1));
}

InterruptEntry Cpu::code_address(uint16_t selector, uint32_t offset) const {
  if (selector != kCodeSelector && selector != kHostCodeSelector) return nullptr;
  if (offset < 0x1000 || (offset - 0x1000) % 16 != 0) return nullptr;
  size_t i = (offset - 0x1000) / 16;
  return i < code_.size() ? code_[i] : nullptr;
}

InterruptEntry Cpu::jump_target(FarAddr target) const {
  InterruptEntry entry = code_address(target.selector, target.offset);
  if (!entry) {
    char why[96];
    std::snprintf(why, sizeof why, "interrupt to %04X:%08X, where there is no code", target.selector,
                  target.offset);
    Machine::current().halt(why);
  }
  return entry;
}

void Cpu::enter(FarAddr target) { jump_target(target)(); }

void Cpu::take_interrupts() {
  // Nested delivery happens naturally: a handler that sets IF again comes
  // back through here at its next platform call.
  while (if_ && intr()) {
    int vector = pic_.acknowledge ? pic_.acknowledge() : -1;
    if (vector < 0) return;  // spurious: the request went away
    ++taken_;
    ++depth_;
    if_ = false;
    enter(vectors_.at(vector & 0xFF));
    if_ = true;  // IRET restores the EFLAGS of the interrupted flow (IF was set)
    --depth_;
  }
}

// ------------------------------------------------------------ machine ----
namespace {
// The most virtual time may move at one interrupt point to catch up with
// the wall clock in realtime mode.
constexpr Nanos kMaxLeap = 200 * kMicro;
}

Machine::Machine(ClockMode mode)
    : mode_(mode), conventional_(kConventionalSize, 0), wall_start_(std::chrono::steady_clock::now()) {
  if (current_) {
    std::fprintf(stderr, "board: a second machine was built while one exists\n");
    std::abort();
  }
  current_ = this;
  if (mode_ == ClockMode::kRealtime) costs_.pause_cap = kRealtimePauseCap;
  follow_wall_ = mode_ == ClockMode::kRealtime;
  // Conventional memory is below the memory-mapped region of the bus.
  mmio_.map(0, kConventionalSize,
            BusHandler{[this](uint32_t off, unsigned size) {
                         uint32_t v = 0;
                         for (unsigned i = 0; i < size && off + i < kConventionalSize; ++i)
                           v |= uint32_t(conventional_[off + i]) << (8 * i);
                         return v;
                       },
                       [this](uint32_t off, unsigned size, uint32_t value) {
                         for (unsigned i = 0; i < size && off + i < kConventionalSize; ++i)
                           conventional_[off + i] = uint8_t(value >> (8 * i));
                       }},
            "conventional memory");
}

Machine::~Machine() {
  // Devices may cancel events or drop lines while they go.
  while (!owned_.empty()) owned_.pop_back();
  current_ = nullptr;
}

void Machine::no_machine() {
  std::fprintf(stderr, "board: the firmware ran without a machine\n");
  std::abort();
}

void Machine::limit_to_wall_clock(unsigned times) {
  if (mode_ != ClockMode::kVirtual || times == limit_) return;
  limit_ = times;
  follow_wall_ = times != 0;
  hold_wall_ = std::chrono::steady_clock::now();
  hold_virtual_ = now_;
}

void Machine::follow_wall_clock() {
  if (mode_ != ClockMode::kRealtime) {
    // Limited virtual mode: sleep off what the clock ran ahead of its limit
    // since the limit was set.
    auto wall = Nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                           hold_wall_)
                          .count());
    Nanos allowed = wall * limit_, ran = now_ - hold_virtual_;
    if (ran > allowed + 2 * kMilli) std::this_thread::sleep_for(std::chrono::nanoseconds((ran - allowed) / limit_));
    return;
  }
  auto wall = Nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                         wall_start_)
                        .count());
  if (wall > now_) {
    // Behind the wall clock. Inside an interrupt handler, or with interrupts
    // masked, the code runs at its own pace (the cost of its platform
    // calls): a leap there would bring the next packets before the handler
    // has re-armed its endpoint, which a real board never sees.
    if (cpu_.depth() > 0 || !cpu_.interrupt_flag()) return;
    if (wall > now_ + kMaxLeap) {
      // The process was not scheduled for a while. Jumping the whole gap
      // would run many device events (frames, host time-outs) back to back
      // with no chance for the firmware to answer between them; let the
      // board's clock slip instead.
      wall_start_ += std::chrono::nanoseconds(wall - now_ - kMaxLeap);
      wall = now_ + kMaxLeap;
    }
    // Never past the next event: it runs at its own time, and the firmware
    // gets an interrupt point after it before time moves on.
    if (!events_.empty() && events_.next_time() < wall) wall = std::max(now_, events_.next_time());
    now_ = wall;
  } else if (now_ - wall > 2 * kMilli) {
    // The board is ahead of real time: sleep instead of burning a core.
    std::this_thread::sleep_for(std::chrono::nanoseconds(now_ - wall));
    slept_ += now_ - wall;
  }
}

void Machine::pause() {
  Nanos target = now_ + costs_.pause_cap;
  if (!events_.empty() && events_.next_time() < target) target = std::max(now_, events_.next_time());
  interrupt_point(target - now_);
}

int Machine::on_run(std::function<void()> fn) {
  int id = next_run_listener_++;
  run_listeners_.emplace(id, std::move(fn));
  return id;
}

void Machine::remove_run_listener(int id) { run_listeners_.erase(id); }

void Machine::run_for(Nanos duration) {
  Nanos end = now_ + duration;
  // A listener may remove itself (or another one) while it runs.
  for (int next = 0;;) {
    auto it = run_listeners_.lower_bound(next);
    if (it == run_listeners_.end()) break;
    next = it->first + 1;
    auto fn = it->second;
    fn();
  }
  while (now_ < end) {
    Nanos target = end;
    if (!events_.empty() && events_.next_time() < target) target = std::max(now_, events_.next_time());
    if (target == now_ && !events_.empty()) {
      events_.run_due(now_);
      cpu_.interrupt_point();
      continue;
    }
    interrupt_point(target - now_);
  }
}

uint32_t Machine::port_read(uint16_t port, unsigned size) {
  uint32_t v = ports_.read(port, size);
  if (tracing_) trace_.push_back(BusCycle{BusCycle::kIn, uint8_t(size), port, v, now_});
  return v;
}

void Machine::port_write(uint16_t port, unsigned size, uint32_t value) {
  if (tracing_) trace_.push_back(BusCycle{BusCycle::kOut, uint8_t(size), port, value, now_});
  ports_.write(port, size, value);
}

uint32_t Machine::mem_read(uint32_t phys, unsigned size) { return mmio_.read(phys, size); }
void Machine::mem_write(uint32_t phys, unsigned size, uint32_t value) { mmio_.write(phys, size, value); }

void Machine::halt(const std::string& why) {
  if (halt_hook_) halt_hook_(why);
  std::fprintf(stderr, "board: stopped: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(70);
}

}  // namespace sim
