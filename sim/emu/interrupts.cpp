// Interrupts and exceptions of the emulated CPU: INT n and the host's stubs,
// RDTSC answered at ring 3, exceptions (to the client's handler or the
// board's fault report), and hardware interrupts delivered as a DPMI host
// delivers them.
#include <cstdio>
#include <cstring>

#include "sim/bios/bios.h"
#include "sim/emu/client_flags.h"
#include "sim/emu/engine_impl.h"
#include "sim/devices/pic8259.h"

namespace sim::emu {
namespace {

const char* exception_name(uint32_t v) {
  switch (v) {
    case 0: return "divide error (#DE)";
    case 1: return "debug exception (#DB)";
    case 3: return "breakpoint (#BP)";
    case 4: return "overflow (#OF)";
    case 5: return "bound range exceeded (#BR)";
    case 6: return "invalid opcode (#UD)";
    case 7: return "coprocessor not available (#NM)";
    case 8: return "double fault (#DF)";
    case 10: return "invalid TSS (#TS)";
    case 11: return "segment not present (#NP)";
    case 12: return "stack fault (#SS)";
    case 13: return "general protection fault (#GP)";
    case 14: return "page fault (#PF)";
    case 16: return "floating-point error (#MF)";
    case 17: return "alignment check (#AC)";
    default: return "processor exception";
  }
}

bool has_error_code(uint32_t v) { return v == 8 || (v >= 10 && v <= 14) || v == 17; }

}  // namespace

// --------------------------------------------------------- interrupts ----
void Engine::Impl::on_interrupt(uint32_t intno) {
  turn_saw_time_ = true;
  if (intno == 1 && debug_trap()) return;
  uint32_t eip = regs_.get(UC_X86_REG_EIP);
  uint16_t cs = uint16_t(regs_.get(UC_X86_REG_CS));
  bool pm = uc() == uc32_;
  uint32_t cs_base = pm ? seg_base(cs).value_or(0) : uint32_t(cs) << 4;
  uint32_t at_ip = cs_base + eip;
  // What the CPU's limit check refused, when it raised this #GP or #SS.
  std::string detail = intno == 12 || intno == 13 ? take_limit_fault() : std::string();
  if ((intno == 13 || intno == 8) && answer_rdtsc()) return;
  bool software = false;
  if (mapped(at_ip - 2, 2)) {
    const uint8_t* p = at(at_ip - 2);
    software = (p[0] == 0xCD && p[1] == intno) || (intno == 3 && p[1] == 0xCC) || (intno == 4 && p[1] == 0xCE);
  }
  if (!software || intno == 3 || intno == 4) {
    if (!pm && intno < 32 && real_mode_exception(intno)) return;
    if (intno >= 32 && !software) {
      fault("interrupt " + hex(intno, 2) + " the CPU did not expect", false, 0);
      return;
    }
    uint32_t code = 0;
    long off = context_offsets().error_code;
    if (has_error_code(intno) && off >= 0) {
      uc_context_save(uc(), scratch_);
      std::memcpy(&code, reinterpret_cast<uint8_t*>(scratch_) + off, 4);
    }
    if (pm && deliver_exception(intno, code)) return;
    if (intno == 3 || intno == 4) regs_.set(UC_X86_REG_EIP, eip - 1);
    fault(exception_name(intno), has_error_code(intno), code, detail);
    return;
  }
  if (intno == kHostTrap) {
    uint32_t ip = eip - 2;
    if (!pm && cs == kBiosSeg) {
      if (ip >= kRealStubs && ip < kRealStubs + 0x400u && (ip - kRealStubs) % 4 == 0)
        return real_service(int((ip - kRealStubs) / 4));
      if (ip == kDpmiEntry) return dpmi_enter();
      if (ip == kCriticalReturn) return critical_return();
    }
    if (pm && cs == kHostCodeSel) {
      if (ip < 0x400 && ip % 4 == 0) return pm_default(int(ip / 4));
      if (ip == host_layout::kIrqReturn) return irq_return();
      if (ip == host_layout::kExceptionReturn) return exception_return();
      if (ip == host_layout::kCriticalPmReturn) return critical_return();
    }
  }
  if (pm)
    pm_int(int(intno));
  else
    real_mode_int(int(intno));
}

bool Engine::Impl::answer_rdtsc() {
  // RDTSC at ring 3 with CR4.TSD raises #GP: the board's time-stamp
  // counter is virtual time at 1 GHz.
  uint16_t cs = uint16_t(regs_.get(UC_X86_REG_CS));
  uint32_t eip = regs_.get(UC_X86_REG_EIP);
  uint32_t base = uc() == uc32_ ? seg_base(cs).value_or(0) : uint32_t(cs) << 4;
  if (!mapped(base + eip, 2)) return false;
  const uint8_t* p = at(base + eip);
  if (p[0] != 0x0F || p[1] != 0x31) return false;
  charge();
  Nanos now = m_.now();
  reset_exception_state();
  regs_.set(UC_X86_REG_EAX, uint32_t(now));
  regs_.set(UC_X86_REG_EDX, uint32_t(now >> 32));
  regs_.set(UC_X86_REG_EIP, eip + 2);
  recompute_deadline();
  return true;
}

void Engine::Impl::reset_exception_state() {
  if (old_exception_offset_ < 0) return;
  uc_context_save(uc(), scratch_);
  int32_t none = -1;
  std::memcpy(reinterpret_cast<uint8_t*>(scratch_) + old_exception_offset_, &none, 4);
  uc_context_restore(uc(), scratch_);
}

uint32_t Engine::Impl::host_stack_top(uint32_t ss, uint32_t esp) const {
  // Room a handler may have used on the host's stack before it moved away.
  constexpr uint32_t kGap = 1024;
  if (uint16_t(ss) == kIrqStackSel) return esp & ~3u;
  uint32_t top = host_layout::kIrqStackSize;
  if (!state_.interrupted.empty()) top = std::min(top, state_.interrupted.back().frame);
  if (!state_.exception_frames.empty()) top = std::min(top, state_.exception_frames.back());
  if (top == host_layout::kIrqStackSize) return top;
  return top > kGap ? top - kGap : 0;
}

bool Engine::Impl::deliver_exception(uint32_t vector, uint32_t code) {
  Client* c = client();
  if (!c || vector >= 32 || uc() != uc32_) return false;
  FarPtr h = c->exceptions[vector];
  if (h.sel == kHostCodeSel && h.off == host_layout::default_handler(int(vector))) return false;
  if (state_.exception_frames.size() >= 4) return false;  // a handler that faults again and again
  uint32_t ss = regs_.get(UC_X86_REG_SS) & 0xFFFF, esp = regs_.get(UC_X86_REG_ESP);
  uint32_t top = host_stack_top(ss, esp);
  if (top < 96) return false;
  top -= 32;
  // Return address into the host, error code, then where the exception
  // happened: EIP, CS, EFLAGS, ESP, SS (the handler may change them).
  uint32_t f = host_base_ + host_layout::kIrqStack + top;
  uint32_t eflags = regs_.get(UC_X86_REG_EFLAGS);
  wr32(f, host_layout::kExceptionReturn), wr32(f + 4, kHostCodeSel), wr32(f + 8, code);
  wr32(f + 12, regs_.get(UC_X86_REG_EIP)), wr32(f + 16, regs_.get(UC_X86_REG_CS) & 0xFFFF), wr32(f + 20, eflags);
  wr32(f + 24, esp), wr32(f + 28, ss);
  reset_exception_state();
  PmState to = current_pm();
  to.ss = kIrqStackSel, to.esp = top, to.cs = h.sel, to.eip = h.off, to.eflags = eflags & ~(kFlagIf | kFlagTf);
  state_.exception_frames.push_back(top);
  return resume_pm(to) || true;  // a refused handler has made its own report
}

void Engine::Impl::exception_return() {
  if (state_.exception_frames.empty()) return fault("exception return with no exception in progress", false, 0);
  uint32_t f = host_base_ + host_layout::kIrqStack + state_.exception_frames.back();
  state_.exception_frames.pop_back();
  PmState to = current_pm();
  to.eip = rd32(f + 12), to.cs = rd32(f + 16), to.eflags = rd32(f + 20), to.esp = rd32(f + 24), to.ss = rd32(f + 28);
  resume_pm(to);
}

void Engine::Impl::fault(const std::string& what, bool has_code, uint32_t code, const std::string& detail) {
  uint16_t cs = uint16_t(regs_.get(UC_X86_REG_CS));
  fault_eip_ = report_eip_ ? *report_eip_ : regs_.get(UC_X86_REG_EIP);
  fault_signal_ = gdb_signal(what);
  std::string line = what + " at " + hex(cs, 4) + ":" + hex(*fault_eip_, 8);
  report_eip_.reset();
  if (has_code && (code & 0xFFF8)) line += ", selector " + hex(code & 0xFFFC, 4);
  line += detail;
  if (uc() == uc16_) line += " (real mode)";
  result_ = RunResult{RunResult::kFault, 0, line};
  stop_cpu();
}

void Engine::Impl::deliver_interrupt() {
  if (!board_.pic().intr()) return;
  uint32_t flags = regs_.get(UC_X86_REG_EFLAGS);
  if (!(flags & kFlagIf) || irq_shadow()) return;
  int vector = board_.pic().acknowledge();
  ++stats_.interrupts;
  turn_saw_time_ = true;
  if (uc() == uc16_) {
    real_mode_int(vector);
    return;
  }
  Client* c = client();
  FarPtr h = c ? c->vectors[vector & 0xFF] : FarPtr{kHostCodeSel, host_layout::default_handler(vector)};
  if (h.sel == kHostCodeSel && h.off == host_layout::default_handler(vector)) {
    // No handler of the client: the BIOS's, as the host reflects it.
    int irq = vector >= 0x70 ? vector - 0x68 : vector - 0x08;
    if (irq >= 0 && irq < 16) board_.bios().handle(irq);
    return;
  }
  // To the client's handler with an IRETD frame that returns through the
  // host to the interrupted code. The first interrupt goes onto the host's
  // locked stack; one that arrives while a handler runs stays on the stack
  // that handler uses (it is locked: a handler's), as the program's own
  // interrupt entry expects of nested interrupts.
  Interrupted was{regs_.get(UC_X86_REG_SS), regs_.get(UC_X86_REG_ESP), regs_.get(UC_X86_REG_CS), regs_.get(UC_X86_REG_EIP), flags};
  bool nested = !state_.interrupted.empty() || !state_.exception_frames.empty();
  PmState to = current_pm();
  to.eflags = flags & ~(kFlagIf | kFlagTf), to.cs = h.sel, to.eip = h.off;
  if (nested && uint16_t(was.ss) != kIrqStackSel) {
    auto push = client_push(12);
    if (!push) return fault("stack fault (#SS) delivering interrupt " + hex(uint32_t(vector), 2), false, 0);
    uint32_t frame = push->linear;
    uint32_t esp = push->esp;
    wr32(frame, host_layout::kIrqReturn);
    wr32(frame + 4, kHostCodeSel);
    wr32(frame + 8, flags);
    was.frame = state_.interrupted.empty() ? host_layout::kIrqStackSize : state_.interrupted.back().frame;
    state_.interrupted.push_back(was);
    to.esp = esp;
    if (resume_pm(to) && on_program_interrupt_) on_program_interrupt_(vector, h.sel);
    return;
  }
  uint32_t top = host_stack_top(was.ss, was.esp);
  if (top < 64) return fault("interrupt stack overflow", false, 0);
  top -= 12;
  was.frame = top;
  uint32_t frame = host_base_ + host_layout::kIrqStack + top;
  wr32(frame, host_layout::kIrqReturn);
  wr32(frame + 4, kHostCodeSel);
  wr32(frame + 8, flags);
  state_.interrupted.push_back(was);
  to.ss = kIrqStackSel, to.esp = top;
  if (resume_pm(to) && on_program_interrupt_) on_program_interrupt_(vector, h.sel);
}

Engine::Impl::PmState Engine::Impl::current_pm() {
  return PmState{regs_.get(UC_X86_REG_EIP), regs_.get(UC_X86_REG_CS) & 0xFFFF, regs_.get(UC_X86_REG_EFLAGS), regs_.get(UC_X86_REG_ESP),
                 regs_.get(UC_X86_REG_SS) & 0xFFFF, uint16_t(regs_.get(UC_X86_REG_DS)), uint16_t(regs_.get(UC_X86_REG_ES)),
                 uint16_t(regs_.get(UC_X86_REG_FS)), uint16_t(regs_.get(UC_X86_REG_GS))};
}

// At ring 3, the protected-mode engine loads ring-3 selectors with the
// CPU's own checks; the flags are a ring-3 client's, whatever the frame
// they came from says.
bool Engine::Impl::resume_pm(const PmState& s) {
  bool ok = regs_.set_seg(UC_X86_REG_SS, uint16_t(s.ss));
  regs_.set(UC_X86_REG_ESP, s.esp);
  ok = ok && regs_.set_seg(UC_X86_REG_CS, uint16_t(s.cs));
  regs_.set(UC_X86_REG_EIP, s.eip);
  regs_.set(UC_X86_REG_EFLAGS, client_eflags(s.eflags));
  ok = ok && regs_.set_seg(UC_X86_REG_DS, s.ds) && regs_.set_seg(UC_X86_REG_ES, s.es) && regs_.set_seg(UC_X86_REG_FS, s.fs) &&
       regs_.set_seg(UC_X86_REG_GS, s.gs);
  if (!ok)
    fault("control transfer to " + hex(s.cs, 4) + ":" + hex(s.eip, 8) + " with stack " + hex(s.ss, 4) + ":" +
              hex(s.esp, 8) + ", which the CPU refuses",
          false, 0);
  return ok;
}

void Engine::Impl::irq_return() {
  if (state_.interrupted.empty()) return fault("interrupt return with no interrupt in progress", false, 0);
  Interrupted was = state_.interrupted.back();
  state_.interrupted.pop_back();
  PmState to = current_pm();
  to.ss = was.ss, to.esp = was.esp, to.cs = was.cs, to.eip = was.eip, to.eflags = was.eflags;
  resume_pm(to);
}

}  // namespace sim::emu
