// Real mode as the chip and DOS have it: exceptions and INT n through the
// interrupt vector table that IDTR names, with DOS's own vectors for the
// exceptions a DOS program may take (INT 0: "Divide overflow" and the
// program ends; INT 1, 3 and 4: IRET); HLT, which waits for the next
// interrupt; offsets past a segment's 64 KiB; an IDTR that cannot hold a
// vector (the CPU shuts down: the board resets).
#include <cstring>

#include "sim/emu/engine_impl.h"
#include "sim/devices/pic8259.h"

namespace sim::emu {

namespace {
constexpr uint8_t kHlt = 0xF4;
// Above the first MiB only the segments from F001h on reach, and those
// no further than FFFF:FFFF.
constexpr uint32_t kRealModeHigh = 0x100000;
}  // namespace

bool Engine::Impl::real_vector(int vector, uint16_t* seg, uint16_t* off) {
  uc_x86_mmr idtr{};
  uc_reg_read(uc16_, UC_X86_REG_IDTR, &idtr);
  const uint32_t at = uint32_t(vector & 0xFF) * 4;
  if (uint64_t(at) + 3 > idtr.limit) return false;
  *off = rd16(uint32_t(idtr.base) + at);
  *seg = rd16(uint32_t(idtr.base) + at + 2);
  return true;
}

void Engine::Impl::shut_down() {
  // The interrupt that cannot be delivered faults, and so does that fault's:
  // a triple fault, which the board's chipset answers with a reset.
  result_ = RunResult{RunResult::kReset, 0, {}};
  stop_cpu();
}

bool Engine::Impl::real_mode_exception(uint32_t vector) {
  uint16_t seg = 0, off = 0;
  if (!real_vector(int(vector), &seg, &off)) {
    shut_down();
    return true;
  }
  const bool dos_default = seg == kBiosSeg && off == real_stub(int(vector));
  // DOS's handlers: INT 0 ends the program (real_service), INT 1, 3 and 4
  // return. The BIOS's for the other exceptions return too, to the same
  // instruction for ever: the board stops there instead.
  if (dos_default && vector != 0 && vector != 1 && vector != 3 && vector != 4) return false;
  reset_exception_state();
  real_mode_int(int(vector));
  return true;
}

void Engine::Impl::divide_overflow() {
  // DOS's default INT 0: the message on the console, then the program ends
  // as on Ctrl-C.
  RealModeCall say = real_registers();
  say.eax = 0x0900;
  say.ds = kBiosSeg;
  say.edx = kDivideMessage;
  dos(say);
  RealModeCall end = real_registers();
  end.eax = 0x4C00;
  outcome(dos(end), Program::Call::kRealInt21, end, 0);
}

bool Engine::Impl::halted_here() {
  if (stop_asked_ || uc() != uc16_) return false;
  const uint32_t at = (regs_.get(UC_X86_REG_CS) & 0xFFFF) * 16 + uint16_t(regs_.get(UC_X86_REG_EIP) - 1);
  return mapped(at, 1) && *this->at(at) == kHlt;
}

void Engine::Impl::idle(Nanos end) {
  // Nothing runs until the next event: time goes on to it (the machine
  // follows the wall clock in realtime mode).
  const Nanos now = m_.now();
  const Nanos to = std::min(end, m_.next_event_or(kMaxSlice));
  if (to > now) pending_ += to - now;
  charge();
}

bool Engine::Impl::halt_step(Nanos end) {
  if (state_.at_prompt) {
    // DOS waits for a key nobody types: the devices go on, the program never does.
    idle(end);
    return true;
  }
  if (!halted_) return false;
  const bool interrupts = regs_.get(UC_X86_REG_EFLAGS) & kFlagIf;
  if (interrupts && board_.pic().intr()) {
    halted_ = false;
    return false;  // the run loop delivers it
  }
  if (!interrupts && !halt_reported_) {
    halt_reported_ = true;
    if (on_report_)
      on_report_("halted: the CPU stopped at " + hex(regs_.get(UC_X86_REG_CS) & 0xFFFF, 4) + ":" +
                 hex(uint16_t(regs_.get(UC_X86_REG_EIP) - 1), 8) +
                 " with interrupts off (real mode); only a reset starts it again");
  }
  idle(end);
  return true;
}

void Engine::Impl::real_mode_beyond(uint32_t linear, unsigned size, bool write) {
  // An access one of the segment registers reaches within its 64 KiB is
  // the program's (a segment near FFFFh reaching past 1 MiB).
  static constexpr int kSegs[] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS,
                                  UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};
  for (int reg : kSegs) {
    const uint32_t base = (regs_.get(reg) & 0xFFFF) * 16;
    if (linear >= base && uint64_t(linear - base) + size <= 0x10000) return;
  }
  if (!result_) {
    // Inside a memory hook the emulator's EIP holds the linear address of
    // the instruction.
    const uint32_t cs = regs_.get(UC_X86_REG_CS) & 0xFFFF;
    report_eip_ = regs_.get(UC_X86_REG_EIP) - cs * 16;
    fault("general protection fault (#GP)", false, 0,
          std::string(", ") + (write ? "write" : "read") + " of " + std::to_string(size) +
              (size == 1 ? " byte" : " bytes") + " at linear " + hex(linear, 8) + ", past its segment's 64 KiB");
  }
  if (!write || !mapped(linear, size) || size > 16) return;
  Undo u{linear, size, {}};
  std::memcpy(u.bytes, at(linear), size);
  undo_.push_back(u);
}

namespace {
void hook_real_beyond(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (uc == e->uc()) e->real_mode_beyond(uint32_t(address), unsigned(size), type == UC_MEM_WRITE);
}
}  // namespace

void Engine::Impl::watch_real_mode_limits(uc_engine* uc) {
  // Only what real-mode segments reach rarely or never is watched (beyond
  // the RAM too: the limit comes before any bus cycle): the accesses below
  // 1 MiB cost nothing.
  uc_hook h;
  uc_hook_add(uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_real_beyond), this,
              kRealModeHigh, 0xFFFFFFFFu);
}

}  // namespace sim::emu
