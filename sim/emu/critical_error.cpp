// DOS's critical-error call on the emulated CPU. A DOS call that meets a
// critical disk error stops where it is; DOS calls the INT 24h vector in
// real mode on its own stack, with AH the flags, AL the drive, DI the
// error code and BP:SI the drive's device header, and acts on the answer
// in AL when the handler returns: retry runs the call again, fail (and
// ignore, which the flags do not allow) returns DOS's error with carry
// set, abort ends the program. Where the vector is still DOS's own, DOS
// prints its prompt on the console ("Not ready writing drive C", "Abort,
// Retry, Fail?") and waits for a key that an unattended board never gets:
// the board says so once and runs on without the program.
//
// A DPMI client may take the call in protected mode instead: as a DPMI
// host reflects INT 24h (like 1Ch and 23h) to a protected-mode handler the
// client installed with 0205h, the handler is called on the host's locked
// stack with an IRETD frame into the host, interrupts off, the caller's
// segment registers and DOS's registers, BP:SI translated: BP the selector
// 0002h gives for the header's segment (one LDT descriptor of the host,
// kept as 0002h keeps its own), ESI the offset with its high word 0 (EBP's
// high word 0 too). The host's reflection is in the real-mode vector: once
// the client sets a real-mode vector 24h of its own after its entry, DOS
// calls that one, as on the chip.
#include <cstring>

#include "sim/dos/dos_services.h"
#include "sim/emu/engine_impl.h"

namespace sim::emu {

namespace {
constexpr uint8_t kRetry = 1, kAbort = 2;
}  // namespace

void Engine::Impl::write_critical_device() {
  // A block device header (next FFFF:FFFF, attributes, strategy and
  // interrupt entries, one unit) as the handler may look at it.
  uint8_t* d = at(uint32_t(kBiosSeg) * 16 + kCriticalDevice);
  static constexpr uint8_t kHeader[18] = {0xFF, 0xFF, 0xFF, 0xFF, 0x42, 0x08, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(d, kHeader, sizeof kHeader);
}

void Engine::Impl::critical_error(const DosOutcome& o, Program::Call how, const RealModeCall& r,
                                  uint32_t record_linear) {
  RealModeCall call = r;
  if (state_.critical) {
    // A critical error inside the handler: DOS fails that call itself.
    DosServices::critical_failed(call, 3);
    complete_call(how, call, record_linear);
    return;
  }
  std::optional<FarPtr> pm = pm_critical_handler();
  uint16_t seg = 0, off = 0;
  if (!pm && !real_vector(0x24, &seg, &off)) return shut_down();
  if (!pm && seg == kBiosSeg && off == real_stub(0x24)) {
    state_.at_prompt = true;
    // The prompt goes out as DOS's own messages do, through AH=09h.
    std::string prompt = DosServices::critical_prompt(o.critical) + "$";
    if (prompt.size() <= kCriticalPromptSize) {
      std::memcpy(at(uint32_t(kBiosSeg) * 16 + kCriticalPrompt), prompt.data(), prompt.size());
      RealModeCall say{};
      say.eax = 0x0900;
      say.ds = kBiosSeg;
      say.edx = kCriticalPrompt;
      dos(say);
    }
    if (on_report_)
      on_report_("DOS waits at the critical-error prompt (\"Abort, Retry, Fail?\"), " +
                 DosServices::critical_text(o.critical) +
                 ": no key comes, the program stands still until a reset");
    stop_cpu();
    return;
  }
  CriticalCall cc;
  uc_context* saved = nullptr;
  uc_context_alloc(uc(), &saved);
  uc_context_save(uc(), saved);
  cc.caller.reset(saved);
  cc.engine = uc();
  cc.how = how;
  cc.record = r;
  cc.record_linear = record_linear;
  state_.critical = std::move(cc);
  if (pm) return call_pm_critical(*pm, r, o);

  switch_to(uc16_);
  // DOS's stack at the call: the handler's return (into the host's trap),
  // then the caller's registers and its own INT 21h frame, as a handler
  // that looks at them finds them.
  const bool real_caller = how == Program::Call::kRealInt21;
  const uint16_t words[] = {kCriticalReturn, kBiosSeg, 0x0202,
                            uint16_t(r.eax), uint16_t(r.ebx), uint16_t(r.ecx), uint16_t(r.edx),
                            uint16_t(r.esi), uint16_t(r.edi), uint16_t(r.ebp), r.ds, r.es,
                            uint16_t(real_caller ? r.ip : 0), uint16_t(real_caller ? r.cs : 0),
                            uint16_t(real_caller ? r.flags : 0)};
  const uint16_t sp = uint16_t(kCriticalStackTop - sizeof words);
  for (size_t i = 0; i < std::size(words); ++i) wr16(real_linear(kCriticalStackSeg, uint16_t(sp + 2 * i)), words[i]);
  RealModeCall h = r;
  h.eax = (r.eax & 0xFFFF0000u) | uint32_t(o.critical.flags) << 8 | o.critical.drive;
  h.edi = (r.edi & 0xFFFF0000u) | o.critical.code;
  h.ebp = (r.ebp & 0xFFFF0000u) | kBiosSeg;
  h.esi = (r.esi & 0xFFFF0000u) | kCriticalDevice;
  regs_.from_call(h);
  regs_.set_seg(UC_X86_REG_DS, r.ds);
  regs_.set_seg(UC_X86_REG_ES, r.es);
  regs_.set_seg(UC_X86_REG_SS, kCriticalStackSeg);
  regs_.set(UC_X86_REG_ESP, sp);
  regs_.set_seg(UC_X86_REG_CS, seg);
  regs_.set(UC_X86_REG_EIP, off);
  regs_.set(UC_X86_REG_EFLAGS, 0x0002);  // as INT leaves them: interrupts off
  stop_cpu();
}

std::optional<FarPtr> Engine::Impl::pm_critical_handler() {
  Client* c = client();
  // The client's DOS calls come from protected mode; real-mode code of its
  // own (none runs once it entered) would meet the real-mode path.
  if (!c || !protected_mode()) return std::nullopt;
  const FarPtr h = c->vectors[0x24];
  if (h.sel == kHostCodeSel && h.off == host_layout::default_handler(0x24)) return std::nullopt;
  if (rd32(0x24 * 4) != state_.programs.back().real24_at_entry) return std::nullopt;
  return h;
}

void Engine::Impl::call_pm_critical(const FarPtr& h, const RealModeCall& r, const DosOutcome& o) {
  const uint32_t ss = regs_.get(UC_X86_REG_SS) & 0xFFFF, esp = regs_.get(UC_X86_REG_ESP);
  uint32_t top = host_stack_top(ss, esp);
  if (top < 64) {
    state_.critical.reset();
    return fault("interrupt stack overflow", false, 0);
  }
  top -= 12;
  const uint32_t frame = host_base_ + host_layout::kIrqStack + top;
  const uint32_t eflags = regs_.get(UC_X86_REG_EFLAGS);
  wr32(frame, host_layout::kCriticalPmReturn), wr32(frame + 4, kHostCodeSel), wr32(frame + 8, eflags);
  RealModeCall handler = r;
  handler.eax = (r.eax & 0xFFFF0000u) | uint32_t(o.critical.flags) << 8 | o.critical.drive;
  handler.edi = (r.edi & 0xFFFF0000u) | o.critical.code;
  handler.ebp = selector_of_segment(kBiosSeg);
  handler.esi = kCriticalDevice;
  PmState to = current_pm();
  regs_.from_call(handler);
  to.ss = kIrqStackSel, to.esp = top, to.cs = h.sel, to.eip = h.off, to.eflags = eflags & ~(kFlagIf | kFlagTf);
  resume_pm(to);  // a refused handler has made its own report
  stop_cpu();
}

void Engine::Impl::critical_return() {
  if (!state_.critical) return;  // a jump into the trap by hand: nothing waits
  const uint8_t answer = uint8_t(regs_.ax());
  CriticalCall cc = std::move(*state_.critical);
  state_.critical.reset();
  switch_to(cc.engine);
  uc_context_restore(uc(), cc.caller.get());
  code_.forget();
  stop_cpu();
  RealModeCall r = cc.record;
  if (answer == kRetry) {
    DosOutcome o = dos(r);
    if (outcome(o, cc.how, r, cc.record_linear)) complete_call(cc.how, r, cc.record_linear);
    return;
  }
  if (answer == kAbort || !DosServices::critical_failed(r, answer)) {
    // Abort, or an answer DOS does not know: the program ends as on Ctrl-C.
    RealModeCall end = r;
    end.eax = 0x4C00;
    outcome(dos(end), cc.how, end, cc.record_linear);
    return;
  }
  complete_call(cc.how, r, cc.record_linear);
}

}  // namespace sim::emu
