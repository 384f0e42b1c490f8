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
  state_.programs.clear();
  state_.programs.emplace_back();
  state_.programs.back().start = s;
  state_.programs.back().name = std::move(next_name_);
  state_.programs.back().elf = std::move(next_elf_);
  enter_program(s);
  regs_.from_call(RealModeCall{});  // the general registers 0
  code_.forget();
  // A power-on (again) under a debugger that stays attached.
  if (dbg_)
    debug_program_changed("board: power-on: " + (state_.programs.back().name.empty() ? std::string("the boot loader")
                                                                                    : state_.programs.back().name) +
                          " starts; monitor program names its ELF");
}

// Real mode where DOS left the program: DS = ES = its PSP, IF set.
void Engine::Impl::enter_program(const LoadedProgram& s) {
  switch_to(uc16_);
  regs_.set_seg(UC_X86_REG_CS, s.cs);
  regs_.set_seg(UC_X86_REG_SS, s.ss);
  regs_.set_seg(UC_X86_REG_DS, s.psp);
  regs_.set_seg(UC_X86_REG_ES, s.psp);
  regs_.set_seg(UC_X86_REG_FS, 0);
  regs_.set_seg(UC_X86_REG_GS, 0);
  regs_.set(UC_X86_REG_ESP, s.sp);
  regs_.set(UC_X86_REG_EIP, s.ip);
  regs_.set(UC_X86_REG_EFLAGS, 0x0202);
}

void Engine::Impl::begin_child(const LoadedProgram& s) {
  Program child;
  child.start = s;
  child.name = std::move(next_name_);
  child.elf = std::move(next_elf_);
  uc_context* saved = nullptr;
  uc_context_alloc(uc(), &saved);
  uc_context_save(uc(), saved);
  child.parent.reset(saved);
  child.parent_engine = uc();
  state_.programs.push_back(std::move(child));
  // The child starts as DOS starts any program: in real mode.
  enter_program(s);
  code_.forget();
  if (dbg_) {
    const Program& parent = state_.programs[state_.programs.size() - 2];
    debug_program_changed("board: " + (state_.programs.back().name.empty() ? std::string("a program") : state_.programs.back().name) +
                          " starts (EXEC by " + (parent.name.empty() ? std::string("its parent") : parent.name) +
                          "); its breakpoints take effect when its 32-bit code runs; monitor program names its ELF");
  }
}

void Engine::Impl::end_program(int status) {
  Program& p = state_.programs.back();
  if (p.client) free_client(p.client);
  if (state_.programs.size() == 1) {
    result_ = RunResult{RunResult::kExited, status, {}};
    stop_cpu();
    return;
  }
  Program child = std::move(state_.programs.back());
  state_.programs.pop_back();
  RealModeCall r = child.record;
  if (dos_.finish_exec) dos_.finish_exec(r);
  switch_to(child.parent_engine);
  uc_context_restore(uc(), child.parent.get());
  code_.forget();
  if (dbg_)
    debug_program_changed("board: " + (child.name.empty() ? std::string("the program") : child.name) +
                          " ended with status " + std::to_string(status) + "; " +
                          (state_.programs.back().name.empty() ? std::string("its parent") : state_.programs.back().name) +
                          " runs on; monitor program names its ELF");
  complete_call(child.call, r, child.record_linear);
}

void Engine::Impl::complete_call(Program::Call how, const RealModeCall& r, uint32_t record_linear) {
  switch (how) {
    case Program::Call::kRealInt21:
      load_real_registers(r);
      break;
    case Program::Call::kReflectedInt21:
      load_reflected(r);
      break;
    case Program::Call::kDpmi0300:
      if (client_range(record_linear, sizeof r)) std::memcpy(at(record_linear), &r, sizeof r);
      regs_.set_carry(false);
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
    case DosOutcome::kCritical:
      critical_error(o, how, r, record_linear);
      return false;
    case DosOutcome::kExec: {
      begin_child(o.program);
      Program& child = state_.programs.back();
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

void Engine::Impl::code_written(uint32_t linear, uint32_t size) {
  if (size == 0) return;
  code_.written(linear, size);
  if (uc()) stop_cpu();  // the run loop drops the translations before the CPU goes on
}

// --------------------------------------------------------- real mode -----
RealModeCall Engine::Impl::real_registers() {
  RealModeCall r{};
  regs_.to_call(r);
  auto seg = regs_.read(std::array<int, 6>{UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS, UC_X86_REG_SS,
                                   UC_X86_REG_ESP});
  r.ds = uint16_t(seg[0]), r.es = uint16_t(seg[1]), r.fs = uint16_t(seg[2]), r.gs = uint16_t(seg[3]);
  // The caller's IP, CS and FLAGS, as INT pushed them.
  uint16_t ss = uint16_t(seg[4]);
  uint16_t sp = uint16_t(seg[5]);
  r.ip = rd16(real_linear(ss, sp));
  r.cs = rd16(real_linear(ss, uint16_t(sp + 2)));
  r.flags = rd16(real_linear(ss, uint16_t(sp + 4)));
  r.ss = ss;
  r.sp = uint16_t(sp + 6);
  return r;
}

void Engine::Impl::load_real_registers(const RealModeCall& r) {
  regs_.from_call(r);
  regs_.set_seg(UC_X86_REG_DS, r.ds), regs_.set_seg(UC_X86_REG_ES, r.es);
  // The flags that IRET restores carry the result.
  uint16_t ss = uint16_t(regs_.get(UC_X86_REG_SS));
  uint16_t sp = uint16_t(regs_.get(UC_X86_REG_ESP));
  uint32_t fl = real_linear(ss, uint16_t(sp + 4));
  uint16_t keep = rd16(fl) & uint16_t(~(kFlagCarry | kFlagZero));
  wr16(fl, uint16_t(keep | (r.flags & (kFlagCarry | kFlagZero))));
}

// A protected-mode INT 21h reflected to DOS: the general registers and the
// flags go down as they are, with the client's PSP in DS and ES.
RealModeCall Engine::Impl::reflected_registers(uint16_t psp) {
  RealModeCall r{};
  regs_.to_call(r);
  r.flags = uint16_t(regs_.get(UC_X86_REG_EFLAGS));
  r.ds = r.es = psp;
  return r;
}

void Engine::Impl::load_reflected(const RealModeCall& r) {
  regs_.from_call(r);
  regs_.set_carry(r.flags & kFlagCarry);
}

void Engine::Impl::real_mode_int(int vector) {
  uint16_t ss = uint16_t(regs_.get(UC_X86_REG_SS));
  uint16_t sp = uint16_t(regs_.get(UC_X86_REG_ESP));
  uint32_t flags = regs_.get(UC_X86_REG_EFLAGS);
  sp = uint16_t(sp - 6);
  wr16(real_linear(ss, uint16_t(sp + 4)), uint16_t(flags));
  wr16(real_linear(ss, uint16_t(sp + 2)), uint16_t(regs_.get(UC_X86_REG_CS)));
  wr16(real_linear(ss, sp), uint16_t(regs_.get(UC_X86_REG_EIP)));
  regs_.set(UC_X86_REG_ESP, (regs_.get(UC_X86_REG_ESP) & 0xFFFF0000u) | sp);
  regs_.set(UC_X86_REG_EFLAGS, flags & ~(kFlagIf | kFlagTf));
  uint16_t seg = 0, off = 0;
  if (!real_vector(vector, &seg, &off)) return shut_down();
  regs_.set_seg(UC_X86_REG_CS, seg);
  regs_.set(UC_X86_REG_EIP, off);
}

void Engine::Impl::real_service(int vector) {
  if ((vector >= 0x08 && vector <= 0x0F) || (vector >= 0x70 && vector <= 0x77)) {
    charge();
    board_.bios().handle(vector < 0x70 ? vector - 0x08 : vector - 0x68);
    return;
  }
  switch (vector) {
    case 0x00:
      divide_overflow();
      return;
    case 0x20:
    case 0x21: {
      RealModeCall r = real_registers();
      if (vector == 0x20) r.eax &= 0xFFFF00FFu;  // INT 20h is AH=00h
      DosOutcome o = dos(r);
      if (outcome(o, Program::Call::kRealInt21, r, 0)) load_real_registers(r);
      return;
    }
    case 0x2F:
      if (regs_.ax() == 0x1687) dpmi_detect();
      return;
    case 0x1A:
      if ((regs_.ax() >> 8) == 0) {  // read the BIOS tick count
        uint32_t ticks = rd32(0x46C);
        regs_.set(UC_X86_REG_ECX, (regs_.get(UC_X86_REG_ECX) & 0xFFFF0000u) | (ticks >> 16));
        regs_.set(UC_X86_REG_EDX, (regs_.get(UC_X86_REG_EDX) & 0xFFFF0000u) | (ticks & 0xFFFF));
        regs_.set_ax(uint16_t((regs_.ax() & 0xFF00) | conv_[0x470]));
        conv_[0x470] = 0;
      }
      return;
    default:
      return;  // the BIOS's default: nothing to do
  }
}

}  // namespace sim::emu
