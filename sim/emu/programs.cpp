// The programs DOS runs on the emulated CPU: the start, EXEC of a child and
// the return to its parent, INT 21h to the DOS services, and real mode with
// its interrupt vectors and the BIOS's services.
#include <cstdio>
#include <cstring>

#include "sim/bios/bios.h"
#include "sim/emu/engine_impl.h"
#include "sim/devices/pic8259.h"

namespace sim::emu {

// ---------------------------------------------------------- programs -----
void Engine::Impl::start(const LoadedProgram& s) {
  // The program was loaded over whatever ran before.
  code_written(0, kOneMiB);
  for (Program& p : programs_)
    if (p.parent) uc_context_free(p.parent);
  programs_.clear();
  programs_.push_back(Program{s});
  switch_to(uc16_);
  set_seg(UC_X86_REG_CS, s.cs);
  set_seg(UC_X86_REG_SS, s.ss);
  set_seg(UC_X86_REG_DS, s.psp);
  set_seg(UC_X86_REG_ES, s.psp);
  set_seg(UC_X86_REG_FS, 0);
  set_seg(UC_X86_REG_GS, 0);
  for (int r : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
                UC_X86_REG_EBP})
    set_reg(r, 0);
  set_reg(UC_X86_REG_ESP, s.sp);
  set_reg(UC_X86_REG_EIP, s.ip);
  set_reg(UC_X86_REG_EFLAGS, 0x0202);
  forget_code();
}

void Engine::Impl::begin_child(const LoadedProgram& s) {
  Program child{s};
  uc_context_alloc(uc_, &child.parent);
  uc_context_save(uc_, child.parent);
  child.parent_engine = uc_;
  programs_.push_back(child);
  // The child starts as DOS starts any program: in real mode.
  switch_to(uc16_);
  set_seg(UC_X86_REG_CS, s.cs);
  set_seg(UC_X86_REG_SS, s.ss);
  set_seg(UC_X86_REG_DS, s.psp);
  set_seg(UC_X86_REG_ES, s.psp);
  set_seg(UC_X86_REG_FS, 0);
  set_seg(UC_X86_REG_GS, 0);
  set_reg(UC_X86_REG_ESP, s.sp);
  set_reg(UC_X86_REG_EIP, s.ip);
  set_reg(UC_X86_REG_EFLAGS, 0x0202);
  forget_code();
}

void Engine::Impl::end_program(int status) {
  Program& p = programs_.back();
  if (p.client) free_client(p.client);
  if (programs_.size() == 1) {
    result_ = RunResult{RunResult::kExited, status, {}};
    uc_emu_stop(uc_);
    return;
  }
  Program child = programs_.back();
  programs_.pop_back();
  RealModeCall r = child.record;
  if (dos_.finish_exec) dos_.finish_exec(r);
  switch_to(child.parent_engine);
  uc_context_restore(uc_, child.parent);
  uc_context_free(child.parent);
  forget_code();
  switch (child.call) {
    case Program::Call::kRealInt21:
      load_real_registers(r);
      break;
    case Program::Call::kReflectedInt21:
      set_reg(UC_X86_REG_EAX, r.eax), set_reg(UC_X86_REG_EBX, r.ebx), set_reg(UC_X86_REG_ECX, r.ecx);
      set_reg(UC_X86_REG_EDX, r.edx), set_reg(UC_X86_REG_ESI, r.esi), set_reg(UC_X86_REG_EDI, r.edi);
      set_carry(r.flags & kFlagCarry);
      break;
    case Program::Call::kDpmi0300:
      if (client_range(child.record_linear, sizeof r)) std::memcpy(at(child.record_linear), &r, sizeof r);
      set_carry(false);
      break;
  }
}

bool Engine::Impl::outcome(DosOutcome o, Program::Call how, const RealModeCall& r, uint32_t record_linear) {
  switch (o.kind) {
    case DosOutcome::kDone:
      return true;
    case DosOutcome::kTerminate:
      end_program(o.status);
      return false;
    case DosOutcome::kExec: {
      begin_child(o.program);
      Program& child = programs_.back();
      child.call = how;
      child.record = r;
      child.record_linear = record_linear;
      return false;
    }
  }
  return false;
}

DosOutcome Engine::Impl::dos(RealModeCall& r) {
  ++stats_.dos_calls;
  charge();
  if (!dos_.int21) {
    r.flags |= kFlagCarry;
    r.eax = (r.eax & 0xFFFF0000u) | 1;  // invalid function
    return DosOutcome::kDone;
  }
  DosOutcome o = dos_.int21(r);
  // DOS writes memory behind the CPU's back: what the emulator translated
  // there before must go, or the old code would run again.
  code_written(o.written, o.written_size);
  recompute_deadline();
  return o;
}

// The emulator's translations cannot go from inside one of its hooks (it
// may be running one of them): the range is kept, the CPU stops after the
// hook, and the run loop drops them before it lets the CPU go on.
void Engine::Impl::code_written(uint32_t linear, uint32_t size) {
  if (size == 0) return;
  written_begin_ = std::min<uint64_t>(written_begin_, linear);
  written_end_ = std::max<uint64_t>(written_end_, uint64_t(linear) + size);
  if (uc_) uc_emu_stop(uc_);
  forget_code();
}

void Engine::Impl::drop_written_code() {
  if (written_end_ <= written_begin_) return;
  for (uc_engine* uc : {uc16_, uc32_})
    if (uc) uc_ctl_remove_cache(uc, written_begin_, written_end_);
  written_begin_ = UINT64_MAX;
  written_end_ = 0;
}

// --------------------------------------------------------- real mode -----
RealModeCall Engine::Impl::real_registers() {
  RealModeCall r{};
  r.eax = reg(UC_X86_REG_EAX), r.ebx = reg(UC_X86_REG_EBX), r.ecx = reg(UC_X86_REG_ECX);
  r.edx = reg(UC_X86_REG_EDX), r.esi = reg(UC_X86_REG_ESI), r.edi = reg(UC_X86_REG_EDI);
  r.ebp = reg(UC_X86_REG_EBP);
  r.ds = uint16_t(reg(UC_X86_REG_DS)), r.es = uint16_t(reg(UC_X86_REG_ES));
  r.fs = uint16_t(reg(UC_X86_REG_FS)), r.gs = uint16_t(reg(UC_X86_REG_GS));
  // The caller's IP, CS and FLAGS, as INT pushed them.
  uint16_t ss = uint16_t(reg(UC_X86_REG_SS));
  uint16_t sp = uint16_t(reg(UC_X86_REG_ESP));
  r.ip = rd16(real_linear(ss, sp));
  r.cs = rd16(real_linear(ss, uint16_t(sp + 2)));
  r.flags = rd16(real_linear(ss, uint16_t(sp + 4)));
  r.ss = ss;
  r.sp = uint16_t(sp + 6);
  return r;
}

void Engine::Impl::load_real_registers(const RealModeCall& r) {
  set_reg(UC_X86_REG_EAX, r.eax), set_reg(UC_X86_REG_EBX, r.ebx), set_reg(UC_X86_REG_ECX, r.ecx);
  set_reg(UC_X86_REG_EDX, r.edx), set_reg(UC_X86_REG_ESI, r.esi), set_reg(UC_X86_REG_EDI, r.edi);
  set_reg(UC_X86_REG_EBP, r.ebp);
  set_seg(UC_X86_REG_DS, r.ds), set_seg(UC_X86_REG_ES, r.es);
  // The flags that IRET restores carry the result.
  uint16_t ss = uint16_t(reg(UC_X86_REG_SS));
  uint16_t sp = uint16_t(reg(UC_X86_REG_ESP));
  uint32_t fl = real_linear(ss, uint16_t(sp + 4));
  uint16_t keep = rd16(fl) & uint16_t(~(kFlagCarry | kFlagZero));
  wr16(fl, uint16_t(keep | (r.flags & (kFlagCarry | kFlagZero))));
}

void Engine::Impl::real_mode_int(int vector) {
  uint16_t ss = uint16_t(reg(UC_X86_REG_SS));
  uint16_t sp = uint16_t(reg(UC_X86_REG_ESP));
  uint32_t flags = reg(UC_X86_REG_EFLAGS);
  sp = uint16_t(sp - 6);
  wr16(real_linear(ss, uint16_t(sp + 4)), uint16_t(flags));
  wr16(real_linear(ss, uint16_t(sp + 2)), uint16_t(reg(UC_X86_REG_CS)));
  wr16(real_linear(ss, sp), uint16_t(reg(UC_X86_REG_EIP)));
  set_reg(UC_X86_REG_ESP, (reg(UC_X86_REG_ESP) & 0xFFFF0000u) | sp);
  set_reg(UC_X86_REG_EFLAGS, flags & ~(kFlagIf | kFlagTf));
  set_seg(UC_X86_REG_CS, rd16(uint32_t(vector & 0xFF) * 4 + 2));
  set_reg(UC_X86_REG_EIP, rd16(uint32_t(vector & 0xFF) * 4));
}

void Engine::Impl::real_service(int vector) {
  if ((vector >= 0x08 && vector <= 0x0F) || (vector >= 0x70 && vector <= 0x77)) {
    charge();
    board_.bios().handle(vector < 0x70 ? vector - 0x08 : vector - 0x68);
    return;
  }
  switch (vector) {
    case 0x20:
    case 0x21: {
      RealModeCall r = real_registers();
      if (vector == 0x20) r.eax &= 0xFFFF00FFu;  // INT 20h is AH=00h
      DosOutcome o = dos(r);
      if (outcome(o, Program::Call::kRealInt21, r, 0)) load_real_registers(r);
      return;
    }
    case 0x2F:
      if (ax() == 0x1687) dpmi_detect();
      return;
    case 0x1A:
      if ((ax() >> 8) == 0) {  // read the BIOS tick count
        uint32_t ticks = rd32(0x46C);
        set_reg(UC_X86_REG_ECX, (reg(UC_X86_REG_ECX) & 0xFFFF0000u) | (ticks >> 16));
        set_reg(UC_X86_REG_EDX, (reg(UC_X86_REG_EDX) & 0xFFFF0000u) | (ticks & 0xFFFF));
        set_ax(uint16_t((ax() & 0xFF00) | conv_[0x470]));
        conv_[0x470] = 0;
      }
      return;
    default:
      return;  // the BIOS's default: nothing to do
  }
}

}  // namespace sim::emu
