// The virtual board's machine: virtual time with one event queue, the I/O
// port bus, the memory bus (1 MiB of conventional memory plus memory-mapped
// device regions), the sixteen IRQ lines and the CPU stand-in that takes
// interrupts at interrupt points.
//
// Device models see only this: buses, IRQ lines and the clock. They know
// nothing of the firmware. The firmware reaches the machine only through
// platform/ (whose hosted implementation forwards here).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

// ---------------------------------------------------------------- time ----
using Nanos = uint64_t;  // virtual time since power-on, in nanoseconds
constexpr Nanos kMicro = 1000;
constexpr Nanos kMilli = 1000 * kMicro;
constexpr Nanos kSecond = 1000 * kMilli;

enum class ClockMode {
  kVirtual,   // time moves only by platform-call costs and pauses (tests)
  kRealtime,  // virtual time follows the wall clock; the board sleeps when idle
};

// What platform calls cost in virtual time. A pause lets time run on to the
// next event, but never more than pause_cap at once.
struct Costs {
  Nanos port_io = 200;
  Nanos call = 20;
  Nanos pause_cap = 10 * kMicro;
};
// In realtime mode a wait loop sees the clock in coarser steps, so that the
// board spins a few times per millisecond of wall time, not a hundred.
constexpr Nanos kRealtimePauseCap = 100 * kMicro;

using EventId = uint64_t;

// One scheduler owns virtual time. Events run in order of (time, sequence of
// scheduling), so every run is repeatable.
class EventQueue {
 public:
  EventId schedule(Nanos at, std::function<void()> fn);
  bool cancel(EventId id);  // false when it already ran or never existed
  bool empty() const { return pending_.empty(); }
  Nanos next_time() const { return heap_.front().at; }  // only when !empty()
  // Whether run_due(now) has anything to run: asked at every interrupt point.
  bool due(Nanos now) const { return !heap_.empty() && heap_.front().at <= now; }
  // Runs every event due at or before `now`, including ones scheduled by the
  // events themselves for times that are due.
  void run_due(Nanos now);

 private:
  struct Entry {
    Nanos at;
    EventId id;
  };
  // A min-heap on (at, id). A cancelled event leaves its entry behind until
  // it comes to the top, where it is dropped: the top is always pending.
  static bool later(const Entry& a, const Entry& b) { return a.at != b.at ? a.at > b.at : a.id > b.id; }
  void drop_cancelled();
  std::vector<Entry> heap_;
  std::unordered_map<EventId, std::function<void()>> pending_;
  // Records of events that ran or were cancelled, kept for the next ones:
  // the devices schedule an event for nearly every step they take.
  static constexpr size_t kSpareRecords = 64;
  std::vector<std::unordered_map<EventId, std::function<void()>>::node_type> spare_;
  EventId next_id_ = 1;
};

// ------------------------------------------------------------- buses ------
// Handlers of a region of the port or memory bus: offset from the region's
// base, access size in bytes (1, 2 or 4).
struct BusHandler {
  std::function<uint32_t(uint32_t offset, unsigned size)> read;
  std::function<void(uint32_t offset, unsigned size, uint32_t value)> write;
};

struct BusCycle {
  enum Kind : uint8_t { kIn, kOut } kind;
  uint8_t size;
  uint16_t port;
  uint32_t value;
  Nanos time;
};

class Bus {
 public:
  // Returns a handle for unmap(). Overlapping regions are a wiring bug.
  int map(uint32_t base, uint32_t length, BusHandler handler, std::string name);
  void unmap(int handle);
  // Unclaimed reads return all ones of their width; writes are dropped.
  uint32_t read(uint32_t address, unsigned size);
  void write(uint32_t address, unsigned size, uint32_t value);
  bool claimed(uint32_t address) const;

 private:
  struct Region {
    uint32_t base, length;
    BusHandler handler;
    std::string name;
  };
  // Every access is decoded, so decoding is a table look-up: addresses below
  // kDirect (the whole port space) index a table of regions directly, the
  // rest are found by binary search over the regions sorted by base.
  static constexpr uint32_t kDirect = 0x10000;
  const Region* find(uint32_t address) const;
  void place(const Region* r, const Region* entry);  // entry: r itself, or nullptr to remove it
  // Regions live in their own allocations: a handler may map or unmap other
  // regions (a BAR moved by a configuration write) while it runs.
  std::map<int, std::unique_ptr<Region>> regions_;
  std::vector<const Region*> direct_;   // kDirect entries, or empty before the first map
  std::vector<const Region*> above_;    // regions reaching above kDirect, by base
  int next_handle_ = 1;
};

// ---------------------------------------------------------- IRQ lines -----
// A line is the OR of its sources' levels. Whoever decides about the line
// (the 8259 model) listens for its level changes.
class IrqLine {
 public:
  int add_source();                 // a new source, initially low
  void set(int source, bool level);
  bool level() const { return raised_ != 0; }
  void on_change(std::function<void(bool)> listener) { listener_ = std::move(listener); }

 private:
  std::vector<bool> sources_;
  int raised_ = 0;
  std::function<void(bool)> listener_;
};

// A device's handle on one IRQ line.
class IrqPin {
 public:
  IrqPin() = default;
  IrqPin(IrqLine* line) : line_(line), source_(line->add_source()) {}
  void set(bool level) { if (line_) line_->set(source_, level); }
  bool attached() const { return line_ != nullptr; }

 private:
  IrqLine* line_ = nullptr;
  int source_ = 0;
};

// ---------------------------------------------------------------- CPU -----
// The interrupt controller as the CPU sees it: the INTR pin and the
// interrupt-acknowledge cycle, which yields the vector number.
struct InterruptController {
  std::function<bool()> intr;
  std::function<int()> acknowledge;
  // Optional: INTR as a flag the controller keeps current. When given, the
  // CPU reads it instead of calling `intr` at every interrupt point.
  const bool* intr_flag = nullptr;
};

// A protected-mode interrupt vector: selector and 32-bit offset. Code
// addresses are turned into offsets by a registry, so that the firmware's
// 32-bit offsets name host code of any address.
struct FarAddr {
  uint32_t offset = 0;
  uint16_t selector = 0;
};

using InterruptEntry = void (*)();

class Cpu {
 public:
  static constexpr uint16_t kCodeSelector = 0x00A7;  // the program's CS
  static constexpr uint16_t kDataSelector = 0x00AF;  // the program's DS alias
  // The DPMI host's ring-3 code (its default handlers), as on the emulated CPU.
  static constexpr uint16_t kHostCodeSelector = 0x002B;

  bool interrupt_flag() const { return if_; }
  void set_interrupt_flag(bool on) { if_ = on; }
  void set_controller(InterruptController c) { pic_ = std::move(c); }
  // INTR as the CPU samples it.
  bool intr() const { return pic_.intr_flag ? *pic_.intr_flag : (pic_.intr && pic_.intr()); }

  FarAddr vector(int v) const { return vectors_.at(v & 0xFF); }
  void set_vector(int v, FarAddr a) { vectors_.at(v & 0xFF) = a; }

  uint32_t code_offset(InterruptEntry code);
  InterruptEntry code_address(uint16_t selector, uint32_t offset) const;

  // An interrupt point: when IF is set and the controller raises INTR, the
  // CPU acknowledges it and enters the vector's handler with IF clear; the
  // handler's return is the IRET, which sets IF again.
  void interrupt_point() {
    if (if_ && intr()) take_interrupts();
  }
  // Enters the handler at `target` as the interrupt being handled.
  void enter(FarAddr target);
  // The host code of `target`, for a far jump out of an interrupt entry;
  // a target with no code stops the board, as the fault would.
  InterruptEntry jump_target(FarAddr target) const;
  int depth() const { return depth_; }  // interrupts being handled now
  uint64_t taken() const { return taken_; }

 private:
  void take_interrupts();

  bool if_ = true;  // DOS starts a program with interrupts enabled
  int depth_ = 0;
  uint64_t taken_ = 0;
  InterruptController pic_;
  std::array<FarAddr, 256> vectors_{};
  std::vector<InterruptEntry> code_;
};

// ------------------------------------------------------------ machine -----
class Machine {
 public:
  static constexpr uint32_t kConventionalSize = 1u << 20;

  explicit Machine(ClockMode mode = ClockMode::kVirtual);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the platform layer forwards to. There is one at a time.
  static Machine& current() {
    if (!current_) no_machine();
    return *current_;
  }
  static bool exists() { return current_ != nullptr; }

  // Time.
  Nanos now() const { return now_; }
  ClockMode clock_mode() const { return mode_; }
  Costs& costs() { return costs_; }
  EventId schedule_in(Nanos delay, std::function<void()> fn) { return events_.schedule(now_ + delay, std::move(fn)); }
  EventId schedule_at(Nanos at, std::function<void()> fn) { return events_.schedule(at, std::move(fn)); }
  bool cancel(EventId id) { return events_.cancel(id); }
  // When the next event is due; now() + `otherwise` when none is scheduled.
  Nanos next_event_or(Nanos otherwise) const { return events_.empty() ? now_ + otherwise : events_.next_time(); }
  // Lets `cost` of virtual time pass, runs due events, then takes a pending
  // interrupt if the CPU allows it. Every platform call goes through here.
  void interrupt_point(Nanos cost) {
    ++interrupt_points_;
    now_ += cost;
    if (follow_wall_) follow_wall_clock();
    if (events_.due(now_)) events_.run_due(now_);
    cpu_.interrupt_point();
  }
  // The pause of a wait loop: time runs on to the next event (capped).
  void pause();
  // Runs the board's devices for `duration` of virtual time with the CPU
  // idle (used by tests and by the board between programs).
  void run_for(Nanos duration);
  // Called at the start of every run_for(): host code that ran while the
  // board stood (a test's or a fuzzer's peers on a socket) may have given
  // a device model something to do. Returns an id for remove_run_listener().
  int on_run(std::function<void()> fn);
  void remove_run_listener(int id);
  // Interrupt points so far: one per platform call the firmware has made
  // (and one per step of run_for while the CPU is idle).
  uint64_t interrupt_points() const { return interrupt_points_; }
  // Realtime mode: wall time the board has slept while ahead of the clock.
  Nanos slept() const { return slept_; }
  // Virtual mode: while limited, the board's clock runs at most `times` as
  // fast as the wall clock (0: no limit). For a peer that lives in wall
  // time, such as a host program about to open the board's port or to talk
  // on it: otherwise the board's time-outs run out before it has said
  // anything.
  void limit_to_wall_clock(unsigned times);
  unsigned wall_clock_limit() const { return limit_; }

  // Buses.
  Bus& ports() { return ports_; }
  Bus& memory_bus() { return mmio_; }
  uint32_t port_read(uint16_t port, unsigned size);
  void port_write(uint16_t port, unsigned size, uint32_t value);
  uint32_t mem_read(uint32_t phys, unsigned size);
  void mem_write(uint32_t phys, unsigned size, uint32_t value);
  uint8_t* conventional() { return conventional_.data(); }

  // Port-cycle trace for tests that check exact cycles.
  void trace_ports(bool on) { tracing_ = on; if (on) trace_.clear(); }
  const std::vector<BusCycle>& port_trace() const { return trace_; }

  // IRQ lines 0..15 and the CPU.
  IrqLine& irq(int n) { return irqs_.at(n); }
  Cpu& cpu() { return cpu_; }

  // Stops the board with a clear message, as a protection fault or a
  // broken invariant would. Does not return.
  [[noreturn]] void halt(const std::string& why);
  void on_halt(std::function<void(const std::string&)> hook) { halt_hook_ = std::move(hook); }

  // Things owned by the board that need the machine's lifetime (device
  // models, the host side). Destroyed in reverse order before the buses.
  template <class T, class... A>
  T& make(A&&... args) {
    auto p = std::make_unique<Holder<T>>(std::forward<A>(args)...);
    T& ref = p->value;
    owned_.push_back(std::move(p));
    return ref;
  }

 private:
  struct HolderBase { virtual ~HolderBase() = default; };
  template <class T> struct Holder : HolderBase {
    template <class... A> explicit Holder(A&&... a) : value(std::forward<A>(a)...) {}
    T value;
  };

  void follow_wall_clock();
  [[noreturn]] static void no_machine();

  static inline Machine* current_ = nullptr;

  ClockMode mode_;
  Costs costs_;
  Nanos now_ = 0;
  uint64_t interrupt_points_ = 0;
  EventQueue events_;
  Bus ports_, mmio_;
  std::vector<uint8_t> conventional_;
  std::array<IrqLine, 16> irqs_;
  Cpu cpu_;
  bool tracing_ = false;
  std::vector<BusCycle> trace_;
  std::function<void(const std::string&)> halt_hook_;
  std::chrono::steady_clock::time_point wall_start_;
  Nanos slept_ = 0;
  unsigned limit_ = 0;
  bool follow_wall_ = false;  // realtime, or limited: interrupt points look at the wall clock
  std::chrono::steady_clock::time_point hold_wall_;
  Nanos hold_virtual_ = 0;
  std::map<int, std::function<void()>> run_listeners_;
  int next_run_listener_ = 1;
  std::vector<std::unique_ptr<HolderBase>> owned_;
};

// Thrown by the platform when the program ends (DOS exit, or a program
// started in overlay mode in its place). Caught at the board's edge.
struct ProgramEnd {
  int status;
};

}  // namespace sim
