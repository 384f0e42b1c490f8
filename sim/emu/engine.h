// The emulated i386 of the virtual board: the DOS executables run on it byte
// for byte, against the same machine (ports, memory bus, IRQ lines, clock)
// as the hosted CPU.
//
// The engine starts a program in real mode where DOS's loader leaves it, runs
// it until it ends, and carries the machinery a DOS machine with a DPMI 0.9
// host provides around it: the BIOS's real-mode vectors, the DPMI host (INT
// 2Fh AX=1687h, the switch to protected mode, INT 31h) and the reflection of
// INT 21h to the DOS services. What DOS itself does (files, memory arena,
// EXEC, exit) is the services' business: connect() puts the CPU under them.
//
// Time: every executed instruction costs 1 ns of virtual time (the board's
// 1 GHz); port I/O costs what the machine charges the hosted CPU; a wait
// loop's PAUSE lets time run on to the next event. Interrupts are taken at
// block boundaries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/dos/real_mode_call.h"

namespace sim {
class Board;
}

namespace sim::emu {

class DosServices;

namespace gdb {
class DebugSession;
}

// The DOS side, as the CPU calls it.
struct DosHooks {
  // INT 21h with the caller's registers, from real-mode code, reflected from
  // protected mode, or sent down through DPMI 0x0300. INT 20h arrives here
  // as AH=00h with CS the caller's. What the call did comes back (a child
  // to start, the program's end, the memory DOS wrote). Required.
  std::function<DosOutcome(RealModeCall&)> int21;
  // After a child has ended (its DPMI resources already freed by the
  // host): completes the parent's EXEC call in `caller` (carry, AX).
  std::function<void(RealModeCall& caller)> finish_exec;
};

// How a run ended.
struct RunResult {
  enum Kind {
    kExited,   // the first program ended through DOS; `status` is its exit code
    kFault,    // the CPU stopped at an exception of the program; see `report`
    kStopped,  // stop() was called (the board program's end, a test's limit)
    kReset,    // the CPU shut down (a triple fault): the board's chipset resets it
  } kind = kExited;
  int status = 0;
  // One line, no newline, for kFault: the exception, CS:EIP, and what was
  // at fault where it is known:
  //   "general protection fault (#GP) at 0027:00000172, selector 1234"
  //   "general protection fault (#GP) at 0027:0000018B, write of 1 byte at
  //    002F:00000100 beyond the limit 000000FF"
  //   "page fault (#PF) at 0027:7FFF0000, linear 80000000 (fetch), where
  //    nothing is mapped"
  //   "invalid opcode (#UD) at 0027:0000016E"
  std::string report;
};

struct EngineStats {
  uint64_t instructions = 0;  // executed, counted per translated block
  uint64_t blocks = 0;
  uint64_t slices = 0;        // runs of the emulator between two looks at the clock
  uint64_t pauses = 0;        // PAUSE blocks (wait-loop turns)
  uint64_t interrupts = 0;    // hardware interrupts delivered
  uint64_t dpmi_calls = 0;    // INT 31h served
  uint64_t dos_calls = 0;     // INT 21h served
};

class Engine {
 public:
  // Over the board's machine, memory (its RAM size), interrupt controllers,
  // BIOS and DPMI host bookkeeping. One engine per board.
  explicit Engine(Board& board);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void set_dos(DosHooks hooks);

  // Loads nothing: the caller (DOS's start or EXEC) has put the program
  // into conventional memory. Starts it where DOS left it, in real mode
  // with IF set (DS = ES = its PSP, the other general registers 0).
  void start(const LoadedProgram& program);
  // Runs until the first program ends, faults, or stop() is called.
  RunResult run();
  // May be called from any hook running inside run() (a device event, the
  // board program's host side): the run ends at the next block boundary.
  void stop();

  // Runs at most `duration` of virtual time, then returns kStopped unless
  // the program ended first (tests, benchmarks).
  RunResult run_for(uint64_t duration_ns);

  // A debugger (the board program's --gdb server). While one is attached
  // the CPU stops at its breakpoints, watchpoints and steps, at a change of
  // program (a child's start, its end) and at a fault of the program, which
  // then ends the run only when the debugger lets it. None by default, and
  // then the run loop asks nothing.
  void set_debugger(gdb::DebugSession* session);
  // The DOS name and the ELF file (empty: not known) of the program that
  // starts next, for the debugger's `monitor program`.
  void name_next_program(std::string name, std::string elf);
  // Lines for the board's report while the run goes on (a CPU halted for
  // good, say), without "board: ".
  void on_report(std::function<void(const std::string&)> fn);

  const EngineStats& stats() const;
  // Where the CPU is: "CS:EIP" and the mode, for diagnostics.
  std::string where() const;

  // The board's RAM as the CPU sees it (linear = physical, no paging):
  // `size` bytes at `address`, or nullptr when they are not all RAM. The
  // first MiB is the machine's conventional memory itself.
  uint8_t* linear(uint32_t address, uint32_t size);
  uint32_t ram_size() const;

  // What the running program holds locked through the DPMI host (0x0600,
  // not undone by 0x0601): each region as it was asked for, linear start
  // and size. A host locks whole pages; the regions show what the program
  // itself made sure of.
  std::vector<std::pair<uint32_t, uint32_t>> locked_regions();
  // The base of one of the program's selectors, or none.
  std::optional<uint32_t> segment_base(uint16_t selector);
  // Called each time a hardware interrupt enters one of the program's own
  // handlers, with its vector and the handler's code selector, before the
  // handler's first instruction (checks of what interrupt time may touch).
  void on_program_interrupt(std::function<void(int vector, uint16_t selector)> fn);

  // Where the CPU of the engine that runs now was, from a fatal signal's
  // handler (reads only): the code segment and the offset of the block it
  // was in. False when no engine runs on this thread.
  static bool running_site(uint16_t* cs, uint32_t* eip);

  class Impl;
  // The inside, for the engine's own fuzz target.
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The CPU under the emulated DOS: its INT 21h and 20h go to `dos`, and a
// child's end completes its parent's EXEC there.
void connect(Engine& cpu, DosServices& dos);

}  // namespace sim::emu
