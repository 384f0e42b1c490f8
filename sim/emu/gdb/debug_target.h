// What a debugger asks of the emulated CPU, and what the CPU tells it.
//
// The CPU (the engine) runs; when it stops (a breakpoint, a watchpoint, a
// finished step, a fault of the program, a change of program, a request
// from the debugger) it hands a Stop to its DebugSession and waits for the
// answer, which says how to go on. While it waits, the session reads and
// writes the CPU's registers and memory through DebugTarget.
//
// Addresses are those of the program being debugged: offsets in the code
// and data segments of the protected-mode client, which are the addresses
// its linked ELF file gives. Before a client runs (real mode, the DPMI
// host's code) they are linear addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::emu::gdb {

// The i386 register file in the order of the debugger's register numbers:
// eax ecx edx ebx esp ebp esi edi eip eflags cs ss ds es fs gs, the x87
// stack st0..st7 (80 bits each), then fctrl fstat ftag fiseg fioff foseg
// fooff fop.
struct Registers {
  static constexpr int kGeneral = 16;
  static constexpr int kEip = 8, kEflags = 9, kCs = 10, kSs = 11, kDs = 12, kEs = 13, kFs = 14, kGs = 15;
  static constexpr int kSt0 = 16, kFctrl = 24, kCount = 32;
  std::array<uint32_t, kGeneral> general{};
  std::array<std::array<uint8_t, 10>, 8> st{};
  std::array<uint32_t, 8> fpu{};  // fctrl fstat ftag fiseg fioff foseg fooff fop
  // Bytes of register `n` in the register file (4, or 10 for st0..st7).
  static size_t size(int n) { return n >= kSt0 && n < kFctrl ? 10 : 4; }
};

// The debugger's signal numbers (the same as Linux's for these).
enum Signal : uint8_t {
  kSigInt = 2,
  kSigIll = 4,
  kSigTrap = 5,
  kSigFpe = 8,
  kSigKill = 9,
  kSigSegv = 11,
};

enum class BreakKind {
  kSoftware,  // Z0: an instruction address
  kHardware,  // Z1: the same, as a hardware breakpoint
  kWrite,     // Z2
  kRead,      // Z3
  kAccess,    // Z4
};

struct Stop {
  enum class Why {
    kSignal,      // `signal` (a step, Ctrl-C, the start, a program change)
    kBreakpoint,  // a software or hardware breakpoint at EIP
    kWatch,       // a watchpoint: `kind` at `address`
    kFault,       // an exception of the program: `signal`, `text` its report line
    kExited,      // the first program ended with `status`
    kTerminated,  // the board ended the program at `signal` (a fault passed on)
  } why = Why::kSignal;
  uint8_t signal = kSigTrap;
  BreakKind kind = BreakKind::kSoftware;
  uint32_t address = 0;
  int status = 0;
  std::string text;  // also shown on the debugger's console when not empty
};

// How the CPU goes on after a stop.
struct Resume {
  enum class How {
    kContinue,
    kStep,    // one instruction, with interrupts held back
    kDetach,  // the debugger left: run on without it
    kKill,    // the debugger ends the board
  } how = How::kContinue;
  // A signal the debugger passes on (continue or step with a signal): at a
  // fault, the program then ends with the fault as it would undebugged.
  uint8_t signal = 0;
};

class DebugTarget {
 public:
  virtual ~DebugTarget() = default;
  virtual Registers registers() = 0;
  // Register `n` (see Registers) from `bytes` (Registers::size(n) bytes,
  // little-endian); false when the CPU refuses the value (a selector it
  // will not load).
  virtual bool set_register(int n, const uint8_t* bytes) = 0;
  // Bytes at `address` of the program's address space, up to `size`:
  // fewer where its segment ends (none: the address is not the program's).
  virtual size_t read_memory(uint32_t address, uint8_t* out, size_t size) = 0;
  virtual bool write_memory(uint32_t address, const uint8_t* in, size_t size) = 0;
  // Breakpoints and watchpoints; false when there is no room or the kind
  // is not served.
  virtual bool insert_break(BreakKind kind, uint32_t address, uint32_t length) = 0;
  virtual bool remove_break(BreakKind kind, uint32_t address, uint32_t length) = 0;
  // A `monitor` command; the text to show (ending in a newline), or an
  // empty string when the command is unknown.
  virtual std::string monitor(const std::string& command) = 0;
};

// The engine's side of a debugger.
class DebugSession {
 public:
  virtual ~DebugSession() = default;
  // A debugger is connected: the CPU's faults and program changes stop
  // for it.
  virtual bool attached() const = 0;
  // Between two runs of the CPU: true when the debugger wants the CPU
  // stopped (Ctrl-C, or a debugger that has just connected).
  virtual bool stop_requested() = 0;
  // The CPU has stopped; serves the debugger until it says how to go on.
  virtual Resume stopped(const Stop& stop, DebugTarget& target) = 0;
};

}  // namespace sim::emu::gdb
