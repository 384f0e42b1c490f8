// The engine's inside, shared by its run loop (engine.cpp) and the DPMI
// host's services (dpmi_services.cpp).
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/dpmi/dpmi_book.h"
#include "sim/emu/code_cache.h"
#include "sim/emu/descriptors.h"
#include "sim/emu/engine.h"
#include "sim/emu/registers.h"
#include "sim/emu/gdb/debug_target.h"

namespace sim::emu {

using dpmi::Client;
using dpmi::FarPtr;
static_assert(kHostCodeSel == dpmi::kHostCodeSelector, "the host's code selector, as the host gives it out");

// A saved CPU context of the emulator, freed with its owner.
struct ContextFree {
  void operator()(uc_context* c) const { uc_context_free(c); }
};
using SavedContext = std::unique_ptr<uc_context, ContextFree>;

// A program started by DOS; the first one, or a child of EXEC.
struct Program {
  LoadedProgram start;
  std::string name{}, elf{};  // for the debugger (Engine::name_next_program)
  int client = 0;  // its DPMI client's id once it entered protected mode
  // The real-mode INT 24h vector when it entered protected mode: the host's
  // reflection to a protected-mode handler stands while the vector does.
  uint32_t real24_at_entry = 0;
  // For a child: the parent's CPU at its EXEC call (on the real-mode or the
  // protected-mode engine), and how to answer it.
  SavedContext parent;
  uc_engine* parent_engine = nullptr;
  enum class Call { kRealInt21, kReflectedInt21, kDpmi0300 } call = Call::kRealInt21;
  RealModeCall record{};
  uint32_t record_linear = 0;  // the 0x0300 structure's address
};

// What the engine keeps for a debugger (debugger.cpp).
struct DebugState {
  gdb::DebugSession* session = nullptr;
  std::unique_ptr<gdb::DebugTarget> target;
  struct Break {
    gdb::BreakKind kind;
    uint32_t offset;  // in the program's space
    uint32_t length;
    int hook;         // armed: 0 while the program's base is not known
    uint32_t linear = 0;
  };
  std::vector<Break> breaks;
  // The program's 32-bit code segment, once its code has run.
  std::optional<uint32_t> base;
  uint32_t limit = 0;
  uint16_t code_selector = 0;
  bool arm_pending = false;            // the base was found: arm the breakpoints
  std::optional<gdb::Stop> hit;        // a stop a hook found in this slice
  std::optional<gdb::Stop> watch_hit;  // a watched write seen in this slice
  uint64_t skip_at = UINT64_MAX;       // linear: the breakpoint the CPU resumes at
  std::vector<uint64_t> exits;         // the emulator's exits: the armed breakpoints
  bool stepping = false;
  bool step_over = false;              // the step is a continue's, over a breakpoint
  bool watching = false;               // a watchpoint is armed
  uc_hook read_hook = 0;               // while a read or access watchpoint is
  // The emulator's write hooks over the armed watchpoints of writes (the
  // engine's own write hook covers only the host's memory with the patched
  // CPU library).
  std::vector<uc_hook> write_hooks;
  uint64_t polls = 0;
};

// A DOS call stopped by a critical error while the program's INT 24h
// handler runs (critical_error.cpp).
struct CriticalCall {
  SavedContext caller;  // the CPU in the DOS call
  uc_engine* engine = nullptr;
  Program::Call how = Program::Call::kRealInt21;
  RealModeCall record{};
  uint32_t record_linear = 0;
};

// An interrupted flow, kept while a client's handler runs.
struct Interrupted {
  uint32_t ss, esp, cs, eip, eflags;
  uint32_t frame = 0;  // where its frame lies on the host's interrupt stack
};

// What the programs and their DPMI clients hold of the host and the CPU,
// from the first program's start: reset() puts it back in one assignment.
struct ClientState {
  explicit ClientState(uint32_t host_base) : blocks(Machine::kConventionalSize, host_base) {}
  std::vector<Program> programs;
  std::map<int, Client> clients;
  int next_client = 1;
  dpmi::Ldt ldt{1};                            // entry 0 is never given out
  std::map<uint16_t, uint16_t> seg_selectors;  // 0x0002's cache
  dpmi::MemoryBlocks blocks;                   // from 1 MiB to the host's tables
  dpmi::DosBlocks dos_blocks;
  std::vector<Interrupted> interrupted;
  std::vector<uint32_t> exception_frames;  // offsets in the interrupt stack
  std::map<uint32_t, int> mmio_maps;       // linear -> pages mapped
  std::optional<CriticalCall> critical;    // while an INT 24h handler runs
  bool at_prompt = false;                  // DOS waits at its critical-error prompt
  // The callbacks' context of each mapping (engine, physical base), by linear address.
  std::map<uint32_t, std::unique_ptr<std::pair<Engine::Impl*, uint32_t>>> mmio_ctx;
};

constexpr uint32_t kOneMiB = Machine::kConventionalSize;
constexpr uint32_t kFlagIf = 0x0200;
// The longest stretch the CPU runs without looking at the clock.
constexpr Nanos kMaxSlice = 100 * kMicro;
constexpr uint32_t kFlagTf = 0x0100;

// The debugger's signal for a fault's report line ("divide error (#DE) ...").
uint8_t gdb_signal(const std::string& fault_what);

// `v` in `digits` upper-case hex digits, for report lines.
std::string hex(uint32_t v, int digits);

// Where, in the emulator's saved CPU context, the exception state lives
// (engine.cpp finds the offsets once per process).
struct ContextOffsets {
  long old_exception = -1;
  long error_code = -1;
};
const ContextOffsets& context_offsets();

// The emulator's callbacks for memory-mapped device regions.
uc_cb_mmio_read_t mmio_read_cb();
uc_cb_mmio_write_t mmio_write_cb();

class Engine::Impl {
 public:
  explicit Impl(Board& board);
  ~Impl();

  // ---- registers ----
  Registers regs_;
  uc_engine* uc() const { return regs_.bound(); }  // the instance that runs now
  bool protected_mode() const { return uc() == uc32_; }

  // ---- memory (linear = physical) ----
  bool mapped(uint32_t linear, uint32_t size) const;
  // A range the client may reach: in RAM and clear of the host's own
  // tables, code and ring-0 stack (of the host's memory only its locked
  // stack is the client's, as a paging host maps only that page for ring 3).
  bool client_range(uint32_t linear, uint32_t size) const;
  // Room for `bytes` pushed below the client's SS:ESP, as the CPU checks a
  // push: the new ESP and the frame's linear address, none when the push
  // would fault.
  struct Push { uint32_t esp, linear; };
  std::optional<Push> client_push(uint32_t bytes);
  uint8_t* at(uint32_t linear) { return linear < kOneMiB ? conv_ + linear : ext_.data() + (linear - kOneMiB); }
  uint16_t rd16(uint32_t linear);
  uint32_t rd32(uint32_t linear);
  void wr16(uint32_t linear, uint16_t v);
  void wr32(uint32_t linear, uint32_t v);

  // ---- descriptors ----
  std::optional<Descriptor> descriptor(uint16_t sel);  // GDT or LDT, present or not
  const Descriptor* cached_descriptor(uint16_t sel);
  void write_ldt(int index, const Descriptor& d);
  void write_ldt_raw(int index, uint64_t raw);
  void write_gdt(int index, const Descriptor& d);
  std::optional<uint32_t> seg_base(uint16_t sel) { auto d = descriptor(sel); return d ? std::optional(d->base) : std::nullopt; }

  // The CPU as built: every client freed (its mappings and locks undone),
  // the host's tables written afresh, nothing learnt of code kept.
  void reset();
  void write_host_tables();

  // ---- time ----
  void charge();  // the work since the last charge goes to the machine's clock
  void recompute_deadline();

  // ---- time kept by the CPU itself (the fast mode, patched CPU library) ----
  // The CPU counts the instructions of each block as it starts it, against
  // a budget up to the slice's deadline, and stops once that is spent, at a
  // PAUSE (giving up the rest: time runs on to the deadline) and, while an
  // interrupt waits, where it may take one: no block hook runs. `mark` is
  // what the budget was when the engine last took what the CPU ran.
#if QBX_UNICORN_PATCHED
  using BudgetState = uc_x86_budget;
#else
  struct BudgetState {  // never in use: the system library keeps no budget
    int64_t left;
    uint64_t pauses, skipped;
    uint32_t stopped, window, poke, reserved;
  };
#endif
  struct Budget {
    BudgetState* state = nullptr;
    int64_t mark = 0;
    uint64_t pauses = 0, skipped = 0;
  };
  bool inline_time_ = false;
  Budget budget16_, budget32_;
  Budget& budget_of(uc_engine* uc) { return uc == uc16_ ? budget16_ : budget32_; }
  void take_budget();    // what the CPU ran since the last look goes to pending_
  void refill_budget();  // the budget up to deadline_ (none once a stop was asked)
  // An interrupt waits: the CPU stops at the first point where it may take
  // it (the window closes by itself then, or here once none waits).
  void interrupt_window();
  uc_engine* window_on_ = nullptr;  // the engine whose window is open
  void open_budgets();   // at set-up, in place of the block hook
  void close_budgets();  // back to the block hook, before anything ran

  // ---- run loop ----
  RunResult run(uint64_t limit_ns);
  void run_slices(Nanos end);
  // The emulator's translator gives up on a few encodings that the chip
  // refuses with #UD (a far CALL or JMP with a register operand) by
  // aborting the process. A slice runs with that abort caught: the board
  // stops with a fault, and the engine, whose translator was left halfway,
  // runs nothing more (`wrecked_` is the fault it gives from then on).
  uc_err emu_start_guarded(uint64_t begin, bool* translator_gave_up);
  std::optional<RunResult> wrecked_;
  // The linear address of the block the CPU entered last, for the report
  // of a fault inside the emulator itself (crash_site.cpp).
  uint64_t last_block_ = 0;
  // Every stop the engine asks of the emulator goes through here, so that a
  // slice that ended without one ended at HLT.
  void stop_cpu() {
    stop_asked_ = true;
    if (!inline_time_) return (void)uc_emu_stop(uc());
    // None left: the CPU stops before its next block. The emulator's exit
    // request would go further (from inside a block, its next memory access
    // sends the CPU back to the block's start, as for an access that failed):
    // only a fault, which ends the run, takes it.
    refill_budget();
    if (result_) uc_emu_stop(uc());
  }
  bool stop_asked_ = false;

  // ---- real mode (real_mode.cpp) ----
  // The vector of the table IDTR names, or false when IDTR's limit leaves
  // it out.
  bool real_vector(int vector, uint16_t* seg, uint16_t* off);
  void shut_down();  // a triple fault: the run ends with kReset
  // An exception in real mode, through the vector table; false when only
  // the BIOS's handler is there, which would return to the fault for ever.
  bool real_mode_exception(uint32_t vector);
  void divide_overflow();  // DOS's INT 0
  bool halted_here();      // the slice that just ended stopped at HLT
  // While halted: time goes on to the next event; false once an interrupt
  // ends the halt (or nothing is halted).
  bool halt_step(Nanos end);
  void idle(Nanos end);
  void real_mode_beyond(uint32_t linear, unsigned size, bool write);
  void watch_real_mode_limits(uc_engine* uc);
  // A block past the code segment's limit raises #GP (code_limit.cpp).
  bool code_beyond_limit(uint64_t address);
  bool halted_ = false;
  bool halt_reported_ = false;
  std::function<void(const std::string&)> on_report_;
  void start(const LoadedProgram& s);
  void deliver_interrupt();
  // The instruction after STI (or a load of SS) is still to run: no
  // interrupt comes before it (the system CPU library cannot tell).
  bool irq_shadow() {
#if QBX_UNICORN_PATCHED
    uint32_t shadow = 0;
    uc_reg_read(uc(), UC_X86_REG_IRQ_SHADOW, &shadow);
    return shadow != 0;
#else
    return false;
#endif
  }
  struct PmState {
    uint32_t eip, cs, eflags, esp, ss;
    uint16_t ds, es, fs, gs;
  };
  PmState current_pm();
  // Loads a ring-3 state into the protected-mode engine; false (and a fault
  // report) when the CPU refuses a selector.
  bool resume_pm(const PmState& s);
  void fault(const std::string& what, bool has_code, uint32_t code, const std::string& detail = {});
  void end_program(int status);
  void begin_child(const LoadedProgram& s);
  void enter_program(const LoadedProgram& s);

  // ---- hooks ----
  void on_interrupt(uint32_t intno);
  void real_mode_int(int vector);  // the IVT delivery of INT n / an IRQ in real mode
  void host_trap();               // INT FEh at one of the host's stubs
  void real_service(int vector);  // a BIOS/DOS vector's host work, real-mode caller
  bool answer_rdtsc();
  void reset_exception_state();

  // ---- DOS ----
  DosOutcome dos(RealModeCall& r);
  // A call record from the CPU and its results back: real-mode INT 21h
  // (the caller's frame on its stack), and one reflected from protected mode.
  RealModeCall real_registers();
  void load_real_registers(const RealModeCall& r);
  RealModeCall reflected_registers(uint16_t psp);
  void load_reflected(const RealModeCall& r);
  bool outcome(DosOutcome o, Program::Call how, const RealModeCall& r, uint32_t record_linear);
  // The results of a DOS call back to its caller, as `how` made it.
  void complete_call(Program::Call how, const RealModeCall& r, uint32_t record_linear);
  // ---- the critical-error path (critical_error.cpp) ----
  void critical_error(const DosOutcome& o, Program::Call how, const RealModeCall& r, uint32_t record_linear);
  void critical_return();  // the handler's IRET reached the host's trap
  void write_critical_device();  // the drive's device header, for BP:SI
  // The client's INT 24h handler, when it installed one (0205h) and the
  // real-mode vector is still the one the host found at its entry.
  std::optional<FarPtr> pm_critical_handler();
  void call_pm_critical(const FarPtr& h, const RealModeCall& r, const DosOutcome& o);

  // ---- DPMI (dpmi_services.cpp) ----
  void dpmi_detect();      // INT 2Fh AX=1687h
  void dpmi_enter();       // the far call to the mode-switch entry
  void dpmi_int31();
  void pm_int(int vector); // INT n executed by a protected-mode client
  void pm_default(int vector);  // a default protected-mode handler was entered
  void irq_return();
  // DPMI's exception frame for a handler the client installed (0x0203);
  // false when there is none and the board stops.
  bool deliver_exception(uint32_t vector, uint32_t code);
  // Where the next frame goes on the host's locked stack: below the client
  // when it runs there, else below every frame still in use (the client's
  // handler may have pushed onto it before moving to a stack of its own).
  uint32_t host_stack_top(uint32_t ss, uint32_t esp) const;
  void exception_return();
  void free_client(int id);
  Client* client();        // the current program's client, or nullptr
  int alloc_ldt(int count, int owner);
  // 0002h: the one selector of a real-mode segment, 0 when none is left.
  uint16_t selector_of_segment(uint16_t segment);
  void write_dos_block_ldt(int first, int count, uint16_t segment, uint16_t paragraphs);
  bool ldt_owned(uint16_t sel) const;
  bool dpmi_fail(uint16_t code);
  bool dpmi_ok();
  void sim_real_int(RealModeCall& r, int vector, bool* handled);

  Board& board_;
  Machine& m_;
  // The emulator keeps real and protected mode apart: one engine runs real
  // mode (DOS's programs until they enter DPMI), the other protected mode.
  // regs_ is bound to the one that runs now; a mode switch moves the registers.
  uc_engine* uc16_ = nullptr;
  uc_engine* uc32_ = nullptr;
  uc_context* pristine32_ = nullptr;  // the protected-mode engine at ring 0, before any client
  void switch_to(uc_engine* target);
  uc_engine* open_engine(uc_mode mode);
  uint8_t* conv_;
  std::vector<uint8_t> ext_;
  uint32_t ram_size_;
  bool fast_ = false;  // the fast mode (BoardConfig::emu_fast)
  uint64_t slices_run_ = 0;
  uint32_t host_base_;
  DosHooks dos_;
  std::function<void(int vector, uint16_t selector)> on_program_interrupt_;
  EngineStats stats_;

  // time
  Nanos pending_ = 0;
  // Blocks run since the CPU was last let go: a slice ends at its deadline
  // or at an interrupt only after at least one (port I/O charges the time
  // as it goes, so what is pending says nothing about progress).
  uint64_t slice_blocks_ = 0;
  Nanos deadline_ = 0;
  bool intr_check_ = true;
  bool stop_requested_ = false;
  CodeCache code_;
  // A wait loop's turn, from one PAUSE to the next: one that ends at the
  // PAUSE block it began at, with the same registers, and that neither
  // did port I/O, touched device memory or the host (DOS, DPMI, the TSC)
  // nor took an interrupt, leaves the loop as it found it; the next ones
  // would be the same until the next event, so time may run on to it.
  // same_turn() closes the turn that ends at `pause_block` and opens the
  // next.
  bool same_turn(uint64_t pause_block);
  uint64_t turn_block_ = ~uint64_t(0);
  std::array<uint32_t, 9> turn_regs_{};
  bool turn_saw_time_ = true;
  // Memory written by the host (DOS, the loader) that may hold code: the
  // emulator's translations of it go, with what the engine learnt.
  void code_written(uint32_t linear, uint32_t size);
  // Decoded LDT entries, then GDT entries.
  std::vector<std::optional<Descriptor>> desc_cache_ =
      std::vector<std::optional<Descriptor>>(host_layout::kLdtEntries + host_layout::kGdtEntries);

  // segment limits of the client's writes (the emulator checks none)
  void check_write(uint32_t linear, unsigned size, uint32_t value);
  bool cpu_own_write(uint32_t linear, unsigned size, uint32_t value);
  // The access the CPU's own limit check refused last, as the detail of
  // its fault report (", write of 1 byte at 002F:00000100 beyond the limit
  // 000000FF"); empty when there is none. The record is cleared.
  std::string take_limit_fault();
  struct Undo {
    uint32_t linear;
    unsigned size;
    uint8_t bytes[16];
  };
  std::vector<Undo> undo_;  // writes refused by the limit check, put back after the stop
  std::optional<uint32_t> report_eip_;  // where a fault found in a memory hook happened
  void undo_writes();

  // exceptions
  uc_context* scratch_ = nullptr;
  long old_exception_offset_ = -1;
  uint32_t unmapped_at_ = 0;
  bool unmapped_ = false;

  // programs and clients
  ClientState state_{0};

  std::optional<RunResult> result_;

  // ---- the debugger (debugger.cpp) ----
  // Null without one: the run loop and the hooks then ask nothing more.
  std::unique_ptr<DebugState> dbg_;
  bool debug_seeking_ = false;  // the block hook looks for the program's 32-bit code
  uint8_t fault_signal_ = 0;    // the debugger's signal for the last fault()
  std::optional<uint32_t> fault_eip_;  // where the last fault() happened
  std::string next_name_, next_elf_;   // of the program DOS starts next
  void set_debugger(gdb::DebugSession* session);
  uint32_t debug_linear(uint32_t address) const;
  bool debug_seek_base();  // true when breakpoints were armed: translate again
  bool debug_arm(DebugState::Break& b);
  void debug_disarm(DebugState::Break& b);
  void debug_sync_exits();
  void debug_watch_access(uint32_t linear, unsigned size, bool write);
  void debug_watch_hooks();
  void debug_after_slice();
  bool debug_trap();  // a debug exception: true when it ends a step
  void debug_end_step();
  void debug_clear();
  void debug_program_changed(const std::string& what);
  std::string debug_describe();
  bool debug_stop(const gdb::Stop& stop);
  bool debug_resume(const gdb::Resume& r);
  // Between two slices; false when the run ends (result_ set).
  bool debug_between_slices();
  // The run has a result: a fault stops for the debugger first; true when
  // the CPU goes on.
  bool debug_run_ended();
};

// The engine inside uc_emu_start now, for Engine::running_site.
extern Engine::Impl* volatile running_engine;

}  // namespace sim::emu
