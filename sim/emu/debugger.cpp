// The engine under a debugger: breakpoints and watchpoints as emulator
// hooks, the single step, the stops (hits, faults, program changes, a
// debugger's request) and the DebugTarget the debugger's server reads the
// CPU through.
//
// Addresses the debugger gives are offsets of the running program: its
// ELF is linked at offset 0 of its 32-bit code segment, whose base the
// engine learns when that code first runs. Breakpoints set before then
// (at power-on, or after a change of program) wait until it does.
#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>

#include "sim/emu/engine_impl.h"

namespace sim::emu {

using gdb::BreakKind;
using RegisterFile = gdb::Registers;
using gdb::Stop;

namespace {

constexpr size_t kMaxBreaks = 64;
constexpr size_t kMaxWatches = 4;   // as the chip's debug registers
constexpr uint32_t kMaxWatchLength = 4096;
constexpr uint32_t kMaxDump = 4096;  // bytes a monitor dump shows at most

constexpr int kGeneralIds[RegisterFile::kGeneral] = {
    UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
    UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_CS, UC_X86_REG_SS,
    UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS};
constexpr int kFpuIds[8] = {UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_FCS,
                            UC_X86_REG_FIP, UC_X86_REG_FDS, UC_X86_REG_FDP, UC_X86_REG_FOP};

bool is_watch(BreakKind k) { return k == BreakKind::kWrite || k == BreakKind::kRead || k == BreakKind::kAccess; }

}  // namespace

uint8_t gdb_signal(const std::string& what) {
  auto starts = [&](const char* p) { return what.rfind(p, 0) == 0; };
  if (starts("divide error") || starts("floating-point error")) return gdb::kSigFpe;
  if (starts("invalid opcode")) return gdb::kSigIll;
  if (starts("breakpoint")) return gdb::kSigTrap;
  return gdb::kSigSegv;
}

namespace {

// "1234", "0x1234": hex either way, as the debugger's own numbers.
std::optional<uint32_t> number(const std::string& s) {
  std::string t = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0 ? s.substr(2) : s;
  if (t.empty() || t.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | uint32_t(d);
  }
  return v;
}

// A length: decimal, or hex after "0x".
std::optional<uint32_t> length(const std::string& s) {
  if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) return number(s);
  if (s.empty() || s.size() > 9) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  return v;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void hook_watch_read(uc_engine* uc, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (uc == e->uc() && e->dbg_) e->debug_watch_access(uint32_t(address), unsigned(size), false);
}

void hook_watch_write(uc_engine* uc, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (uc == e->uc() && e->dbg_) e->debug_watch_access(uint32_t(address), unsigned(size), true);
}

}  // namespace

// ---------------------------------------------------------- the target ----
class EngineTarget final : public gdb::DebugTarget {
 public:
  explicit EngineTarget(Engine::Impl& e) : e_(e) {}

  RegisterFile registers() override {
    RegisterFile r;
    for (int i = 0; i < RegisterFile::kGeneral; ++i) r.general[size_t(i)] = e_.regs_.get(kGeneralIds[i]);
    for (int i = RegisterFile::kCs; i <= RegisterFile::kGs; ++i) r.general[size_t(i)] &= 0xFFFF;
    for (int i = 0; i < 8; ++i) {
      uint8_t buf[16] = {};
      uc_reg_read(e_.uc(), UC_X86_REG_FP0 + i, buf);
      std::memcpy(r.st[size_t(i)].data(), buf, 10);
    }
    for (int i = 0; i < 8; ++i) r.fpu[size_t(i)] = e_.regs_.get(kFpuIds[i]);
    return r;
  }

  bool set_register(int n, const uint8_t* bytes) override {
    if (n < 0 || n >= RegisterFile::kCount) return false;
    if (n >= RegisterFile::kSt0 && n < RegisterFile::kFctrl) {
      uint8_t buf[16] = {};
      std::memcpy(buf, bytes, 10);
      return uc_reg_write(e_.uc(), UC_X86_REG_FP0 + (n - RegisterFile::kSt0), buf) == UC_ERR_OK;
    }
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    if (n >= RegisterFile::kFctrl) return uc_reg_write(e_.uc(), kFpuIds[n - RegisterFile::kFctrl], &v) == UC_ERR_OK;
    if (n >= RegisterFile::kCs) return v <= 0xFFFF && e_.regs_.set_seg(kGeneralIds[n], uint16_t(v));
    e_.regs_.set(kGeneralIds[n], v);
    if (n == RegisterFile::kEip) e_.dbg_->skip_at = UINT64_MAX;  // a new place: a breakpoint there is hit
    return true;
  }

  size_t read_memory(uint32_t address, uint8_t* out, size_t size) override {
    size_t n = reachable(address, size);
    uint32_t linear = e_.debug_linear(address);
    for (size_t i = 0; i < n; ++i) out[i] = *e_.at(linear + uint32_t(i));
    return n;
  }

  bool write_memory(uint32_t address, const uint8_t* in, size_t size) override {
    if (reachable(address, size) != size) return false;
    uint32_t linear = e_.debug_linear(address);
    for (size_t i = 0; i < size; ++i) *e_.at(linear + uint32_t(i)) = in[i];
    e_.code_written(linear, uint32_t(size));  // the debugger may have changed code
    return true;
  }

  bool insert_break(BreakKind kind, uint32_t address, uint32_t length) override {
    DebugState& d = *e_.dbg_;
    size_t watches = 0, breaks = 0;
    for (const auto& b : d.breaks) (is_watch(b.kind) ? watches : breaks)++;
    if (is_watch(kind) ? watches >= kMaxWatches || length == 0 || length > kMaxWatchLength : breaks >= kMaxBreaks)
      return false;
    d.breaks.push_back(DebugState::Break{kind, address, is_watch(kind) ? length : 1, 0});
    if (d.base) e_.debug_arm(d.breaks.back());
    return true;
  }

  bool remove_break(BreakKind kind, uint32_t address, uint32_t length) override {
    DebugState& d = *e_.dbg_;
    for (auto it = d.breaks.begin(); it != d.breaks.end(); ++it) {
      if (it->kind != kind || it->offset != address || (is_watch(kind) && it->length != length)) continue;
      e_.debug_disarm(*it);
      d.breaks.erase(it);
      return true;
    }
    // One the CPU dropped with its program: gone already.
    return true;
  }

  std::string monitor(const std::string& command) override {
    auto w = words(command);
    if (w.empty() || w[0] == "help")
      return "monitor program        the running program: its name, DPMI client, code selector and base,\n"
             "                       and the ELF file whose addresses the debugger uses\n"
             "monitor where          CS:EIP and the CPU's mode\n"
             "monitor linear ADDR [LEN]   memory at a linear address (ADDR in hex; LEN bytes,\n"
             "                            decimal or 0x..., up to 4096, default 64)\n"
             "monitor real SEG:OFF [LEN]  real-mode memory (SEG and OFF in hex)\n";
    if (w[0] == "program" && w.size() == 1) return e_.debug_describe();
    if (w[0] == "where" && w.size() == 1)
      return hex(e_.regs_.get(UC_X86_REG_CS) & 0xFFFF, 4) + ":" + hex(e_.regs_.get(UC_X86_REG_EIP), 8) +
             (e_.protected_mode() ? " (protected mode)\n" : " (real mode)\n");
    if ((w[0] == "linear" || w[0] == "real") && (w.size() == 2 || w.size() == 3)) {
      std::optional<uint32_t> at;
      if (w[0] == "linear") {
        at = number(w[1]);
      } else {
        size_t colon = w[1].find(':');
        auto seg = colon == std::string::npos ? std::nullopt : number(w[1].substr(0, colon));
        auto off = colon == std::string::npos ? std::nullopt : number(w[1].substr(colon + 1));
        if (seg && off && *seg <= 0xFFFF && *off <= 0xFFFF) at = real_linear(uint16_t(*seg), uint16_t(*off));
      }
      auto len = w.size() == 3 ? length(w[2]) : std::optional<uint32_t>(64);
      if (!at) return "monitor " + w[0] + ": " + w[1] + " is not an address\n";
      if (!len || *len == 0 || *len > kMaxDump) return "monitor " + w[0] + ": the length is 1 to 4096 bytes\n";
      return dump(*at, *len);
    }
    return {};
  }

 private:
  // Bytes from `address` on that the debugger may reach, up to `size`.
  size_t reachable(uint32_t address, size_t size) {
    DebugState& d = *e_.dbg_;
    uint64_t end = uint64_t(address) + size;
    if (d.base) end = std::min<uint64_t>(end, uint64_t(d.limit) + 1);
    if (end <= address) return 0;
    size_t n = size_t(end - address);
    uint32_t linear = e_.debug_linear(address);
    if (d.base && uint64_t(*d.base) + address > 0xFFFFFFFFu) return 0;
    size_t ok = 0;
    while (ok < n && e_.client_range(linear + uint32_t(ok), 1)) ++ok;
    return ok;
  }

  std::string dump(uint32_t linear, uint32_t len) {
    std::string out;
    for (uint32_t row = 0; row < len; row += 16) {
      out += hex(linear + row, 8) + ":";
      for (uint32_t i = row; i < std::min(len, row + 16); ++i) {
        uint32_t a = linear + i;
        out += e_.mapped(a, 1) ? " " + hex(*e_.at(a), 2) : " --";
      }
      out += "\n";
      if (uint64_t(linear) + row + 16 > 0xFFFFFFFFu) break;
    }
    return out;
  }

  Engine::Impl& e_;
};

// --------------------------------------------------------------- engine ----
void Engine::Impl::set_debugger(gdb::DebugSession* session) {
  if (!session) {
    if (dbg_) debug_clear();
    dbg_.reset();
    debug_seeking_ = false;
    return;
  }
  // The debugger looks at every block (for the program's code, and its
  // stops): the CPU's own time keeping gives way to the block hook.
  if (inline_time_) close_budgets();
  dbg_ = std::make_unique<DebugState>();
  dbg_->session = session;
  uc_ctl_exits_enable(uc32_);  // with no exits yet: the emulator runs on as before
  dbg_->target = std::make_unique<EngineTarget>(*this);
  debug_seeking_ = true;
}

uint32_t Engine::Impl::debug_linear(uint32_t address) const {
  return dbg_ && dbg_->base ? *dbg_->base + address : address;
}

bool Engine::Impl::debug_seek_base() {
  if (uc() != uc32_) return false;
  uint16_t cs = uint16_t(regs_.get(UC_X86_REG_CS));
  if ((cs & 3) != 3 || cs == kHostCodeSel || cs == kIrqStackSel) return false;
  const Descriptor* d = cached_descriptor(cs);
  if (!d || !d->is_code() || !(d->flags & kFlagBig)) return false;
  debug_seeking_ = false;
  DebugState& s = *dbg_;
  s.base = d->base;
  s.code_selector = cs;
  s.limit = d->limit;
  // The data selector usually shares the base and may reach further.
  const Descriptor* ds = cached_descriptor(uint16_t(regs_.get(UC_X86_REG_DS)));
  if (ds && ds->base == d->base) s.limit = std::max(s.limit, ds->limit);
  // Hooks are added outside the emulator's run, which is stopped for it
  // before this block: the block is then translated again, with them.
  s.arm_pending = !s.breaks.empty();
  return s.arm_pending;
}

// Breakpoints are the emulator's exits: it stops before it runs an
// instruction at one of them (a translation-time check, so the code there
// is translated again when the set changes). Watchpoints of writes are
// looked at by the engine's write hook, which every write passes already.
bool Engine::Impl::debug_arm(DebugState::Break& b) {
  DebugState& d = *dbg_;
  if (b.hook || !d.base) return false;
  uint64_t lo = uint64_t(*d.base) + b.offset, hi = lo + b.length - 1;
  if (hi > 0xFFFFFFFFu) return false;
  b.hook = 1;
  b.linear = uint32_t(lo);
  if (!is_watch(b.kind)) debug_sync_exits();
  debug_watch_hooks();
  return true;
}

// Reads reach the engine only through a hook of their own, which makes
// every load of the client slow: it is there only while a watchpoint needs
// it, and what was translated before it is translated again.
void Engine::Impl::debug_watch_hooks() {
  DebugState& d = *dbg_;
  d.watching = false;
  bool reads = false;
  for (const auto& w : d.breaks) {
    d.watching |= w.hook && is_watch(w.kind);
    reads |= w.hook && (w.kind == BreakKind::kRead || w.kind == BreakKind::kAccess);
  }
#if QBX_UNICORN_PATCHED
  // Stores take the emulator's fast path where no write hook covers them:
  // each armed watchpoint of writes gets one of its range.
  for (uc_hook h : d.write_hooks) uc_hook_del(uc32_, h);
  d.write_hooks.clear();
  for (const auto& w : d.breaks) {
    if (!w.hook || (w.kind != BreakKind::kWrite && w.kind != BreakKind::kAccess)) continue;
    uc_hook h;
    if (uc_hook_add(uc32_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_watch_write), this, w.linear,
                    uint64_t(w.linear) + w.length - 1) == UC_ERR_OK)
      d.write_hooks.push_back(h);
  }
#endif
  if (reads == (d.read_hook != 0)) return;
  if (reads) {
    if (uc_hook_add(uc32_, &d.read_hook, UC_HOOK_MEM_READ, reinterpret_cast<void*>(hook_watch_read), this, 1, 0) !=
        UC_ERR_OK)
      d.read_hook = 0;
  } else {
    uc_hook_del(uc32_, d.read_hook);
    d.read_hook = 0;
  }
  uc_ctl_flush_tlb(uc32_);
}

void Engine::Impl::debug_disarm(DebugState::Break& b) {
  if (!b.hook) return;
  b.hook = 0;
  if (!is_watch(b.kind)) debug_sync_exits();
  debug_watch_hooks();
}

void Engine::Impl::debug_sync_exits() {
  DebugState& d = *dbg_;
  std::vector<uint64_t> exits;
  for (const auto& b : d.breaks)
    if (b.hook && !is_watch(b.kind) && b.linear != d.skip_at) exits.push_back(b.linear);
  std::sort(exits.begin(), exits.end());
  exits.erase(std::unique(exits.begin(), exits.end()), exits.end());
  if (exits == d.exits) return;
  // What changed is translated again.
  std::vector<uint64_t> changed;
  std::set_symmetric_difference(exits.begin(), exits.end(), d.exits.begin(), d.exits.end(), std::back_inserter(changed));
  d.exits = exits;
  uc_ctl_set_exits(uc32_, d.exits.data(), d.exits.size());
  for (uint64_t a : changed) uc_ctl_remove_cache(uc32_, a, a + 1);
}

// A read or write of the client (the engine's write hook; the read hook,
// there only while a read or access watchpoint is): a watchpoint over it
// stops the CPU at the end of the block it is in (the debugger compares the
// values and shows where the CPU is).
void Engine::Impl::debug_watch_access(uint32_t linear, unsigned size, bool write) {
  DebugState& d = *dbg_;
  if (d.watch_hit) return;
  for (const DebugState::Break& b : d.breaks) {
    if (!b.hook || !is_watch(b.kind)) continue;
    if (b.kind == (write ? BreakKind::kRead : BreakKind::kWrite)) continue;
    if (uint64_t(linear) + size <= b.linear || linear >= uint64_t(b.linear) + b.length) continue;
    Stop s;
    s.why = Stop::Why::kWatch;
    s.kind = b.kind;
    s.address = std::max(linear, b.linear) - *d.base;
    d.watch_hit = s;
    // Stopped at the next block: a stop from inside a memory hook would
    // leave the emulator's EIP linear and the block half run.
    deadline_ = 0;
    return;
  }
}

// After a slice: at an exit (a breakpoint), or past a watched write.
void Engine::Impl::debug_after_slice() {
  DebugState& d = *dbg_;
  if (d.watch_hit) {
    d.hit = d.watch_hit;
    d.watch_hit.reset();
  }
  if (d.skip_at != UINT64_MAX) {
    d.skip_at = UINT64_MAX;  // the instruction it resumed at has run
    debug_sync_exits();
  }
  // A step whose trap did not come (the instruction moved the CPU to its
  // other mode, or ended the program) ends with the slice all the same:
  // interrupts wait only while a step runs.
  if (d.stepping) {
    const bool over = d.step_over;
    debug_end_step();
    if (!over && !d.hit) d.hit = Stop{};
  }
  if (d.hit || !protected_mode() || d.exits.empty()) return;
  uint64_t pc = uint64_t(seg_base(uint16_t(regs_.get(UC_X86_REG_CS))).value_or(0)) + regs_.get(UC_X86_REG_EIP);
  for (const DebugState::Break& b : d.breaks)
    if (b.hook && !is_watch(b.kind) && b.linear == pc) {
      Stop s;
      s.why = Stop::Why::kBreakpoint;
      s.kind = b.kind;
      d.hit = s;
      return;
    }
}

// The step: the trap flag, whose debug exception comes after one instruction.
bool Engine::Impl::debug_trap() {
  if (!dbg_ || !dbg_->stepping) return false;
  regs_.set(UC_X86_REG_EFLAGS, regs_.get(UC_X86_REG_EFLAGS) & ~kFlagTf);
  reset_exception_state();
  dbg_->stepping = false;
  // A continue from a breakpoint steps over it first; the CPU then runs on
  // with the breakpoint armed again.
  if (!dbg_->step_over) dbg_->hit = Stop{};
  dbg_->step_over = false;
  stop_cpu();
  return true;
}

void Engine::Impl::debug_end_step() {
  if (!dbg_->stepping) return;
  dbg_->stepping = false;
  dbg_->step_over = false;
  regs_.set(UC_X86_REG_EFLAGS, regs_.get(UC_X86_REG_EFLAGS) & ~kFlagTf);
}

void Engine::Impl::debug_clear() {
  DebugState& d = *dbg_;
  d.breaks.clear();
  d.skip_at = UINT64_MAX;
  debug_watch_hooks();
  debug_sync_exits();
  d.hit.reset();
  d.watch_hit.reset();
  debug_end_step();
}

void Engine::Impl::debug_program_changed(const std::string& what) {
  if (!dbg_ || !dbg_->session->attached()) return;
  // The old program's breakpoints and watchpoints go with it.
  debug_clear();
  dbg_->base.reset();
  dbg_->code_selector = 0;
  debug_seeking_ = true;
  Stop s;
  s.text = what;
  dbg_->hit = s;
}

std::string Engine::Impl::debug_describe() {
  std::string out;
  for (size_t i = 0; i < state_.programs.size(); ++i) {
    const Program& p = state_.programs[i];
    out += (i + 1 == state_.programs.size() ? "running: " : "parent:  ") + (p.name.empty() ? "(unnamed)" : p.name) +
           ", PSP " + hex(p.start.psp, 4) + (p.client ? ", DPMI client " + std::to_string(p.client) : ", real mode") +
           "\n";
  }
  const DebugState& d = *dbg_;
  if (d.base) {
    out += "code selector " + hex(d.code_selector, 4) + ", base " + hex(*d.base, 8) + ", limit " + hex(d.limit, 8) +
           ": the debugger's addresses are offsets in it\n";
  } else {
    out += "its 32-bit code has not run yet: the debugger's addresses are linear until it does\n";
  }
  const std::string elf = state_.programs.empty() ? std::string() : state_.programs.back().elf;
  if (!elf.empty())
    out += "ELF: " + elf + "\n";
  else
    out += "ELF: the NAME.elf its build linked beside NAME.exe (symbol-file NAME.elf); a program installed in "
           "share/qbxboot/dos has it in lib/debug/qbxboot/dos of the same prefix\n";
  return out;
}

bool Engine::Impl::debug_stop(const Stop& stop) {
  DebugState& d = *dbg_;
  debug_end_step();
  charge();
  gdb::Resume r = d.session->stopped(stop, *d.target);
  return debug_resume(r);
}

bool Engine::Impl::debug_resume(const gdb::Resume& r) {
  DebugState& d = *dbg_;
  const uint32_t cs_base = protected_mode() ? seg_base(uint16_t(regs_.get(UC_X86_REG_CS))).value_or(0)
                                            : (regs_.get(UC_X86_REG_CS) & 0xFFFF) << 4;
  switch (r.how) {
    case gdb::Resume::How::kStep:
    case gdb::Resume::How::kContinue: {
      // A breakpoint where the CPU stands is the one it stopped at: the
      // CPU steps over it, with it taken out for that instruction.
      const uint64_t pc = uint64_t(cs_base) + regs_.get(UC_X86_REG_EIP);
      bool at_break = false;
      for (const auto& b : d.breaks) at_break |= b.hook && !is_watch(b.kind) && b.linear == pc;
      if (r.how == gdb::Resume::How::kStep || at_break) {
        d.stepping = true;
        d.step_over = r.how == gdb::Resume::How::kContinue;
        regs_.set(UC_X86_REG_EFLAGS, regs_.get(UC_X86_REG_EFLAGS) | kFlagTf);
      }
      if (at_break) {
        d.skip_at = pc;
        debug_sync_exits();
      }
      return true;
    }
    case gdb::Resume::How::kDetach:
      debug_clear();
      return true;
    case gdb::Resume::How::kKill:
      debug_clear();
      result_ = RunResult{RunResult::kStopped, 0, {}};
      return false;
  }
  return true;
}

bool Engine::Impl::debug_between_slices() {
  DebugState& d = *dbg_;
  if (d.arm_pending) {
    d.arm_pending = false;
    for (DebugState::Break& b : d.breaks) debug_arm(b);
  }
  if (d.hit) {
    Stop s = *d.hit;
    d.hit.reset();
    return debug_stop(s);
  }
  // Asking the socket costs a system call: not every slice.
  if (!d.stepping && ++d.polls % 8 != 0) return true;
  const bool was = d.session->attached();
  if (d.session->stop_requested()) return debug_stop(Stop{});
  if (was && !d.session->attached()) debug_clear();  // the debugger went away
  return true;
}

bool Engine::Impl::debug_run_ended() {
  DebugState& d = *dbg_;
  if (!result_ || !d.session->attached()) return false;
  if (result_->kind == RunResult::kExited) {
    Stop s;
    s.why = Stop::Why::kExited;
    s.status = result_->status;
    d.session->stopped(s, *d.target);
    return false;
  }
  if (result_->kind != RunResult::kFault) return false;
  const RunResult fault = *result_;
  Stop s;
  s.why = Stop::Why::kFault;
  s.signal = fault_signal_;
  s.text = "board: " + fault.report;
  if (!wrecked_) {
    // The debugger sees the CPU at the faulting instruction, and may change
    // what made it fault and go on.
    result_.reset();
    if (fault_eip_) regs_.set(UC_X86_REG_EIP, *fault_eip_);
    fault_eip_.reset();
    debug_end_step();
    gdb::Resume r = d.session->stopped(s, *d.target);
    if ((r.how == gdb::Resume::How::kContinue || r.how == gdb::Resume::How::kStep) && r.signal == 0)
      return debug_resume(r);
    debug_clear();
    result_ = fault;
    if (r.how == gdb::Resume::How::kDetach || r.how == gdb::Resume::How::kKill) return false;
    s.signal = r.signal;
    s.text.clear();  // shown at the stop
  }
  // The program ends with its fault, as it does undebugged.
  s.why = Stop::Why::kTerminated;
  d.session->stopped(s, *d.target);
  return false;
}

}  // namespace sim::emu
