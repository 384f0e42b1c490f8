// The engine: its two emulator instances and their hooks (blocks, port I/O,
// interrupts, memory), the host's tables in memory, time, and the run loop.
// Programs and real mode are in programs.cpp, interrupts and exceptions in
// interrupts.cpp, the segment-limit check of writes in write_check.cpp.
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "sim/bios/bios.h"
#include "sim/dos/dos_services.h"
#include "sim/emu/engine_impl.h"
#include "sim/devices/pic8259.h"

namespace sim::emu {

std::string hex(uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", digits, v);
  return b;
}

namespace {

constexpr uint32_t kCr4Tsd = 0x4;

// Where, in the emulator's saved CPU context, the exception state lives.
// The emulator answers exceptions through its interrupt hook and never
// delivers them, so the CPU would take a second, independent #GP for a
// double fault (and a third for a triple fault, which halts it); the engine
// clears the record after each answered exception. The offsets are found by
// watching two faults on a scratch CPU, once per process.
struct Probe {
  uc_engine* uc;
  uc_context* ctx;
  size_t size;
  std::vector<std::vector<uint8_t>> snaps;
};

void probe_hook(uc_engine* uc, uint32_t, void* user) {
  auto* p = static_cast<Probe*>(user);
  uc_context_save(uc, p->ctx);
  auto* b = reinterpret_cast<uint8_t*>(p->ctx);
  p->snaps.emplace_back(b, b + p->size);
  uint32_t eip = 0;
  uc_reg_read(uc, UC_X86_REG_EIP, &eip);
  eip += 6;  // over MOV DS, [disp32]
  uc_reg_write(uc, UC_X86_REG_EIP, &eip);
}

ContextOffsets probe_offsets() {
  ContextOffsets out;
  Probe p{};
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &p.uc) != UC_ERR_OK) return out;
  std::vector<uint8_t> mem(0x10000, 0);
  // mov eax, 0x5678ABCD; mov ds, [0x2000]; mov ds, [0x2000]: two #GP(0x1234)
  // (the second a double fault), no LDT. The selector comes from memory, so
  // that no register holds the error code (AX would).
  const uint8_t code[] = {0xB8, 0xCD, 0xAB, 0x78, 0x56, 0x8E, 0x1D, 0x00, 0x20, 0x00, 0x00,
                          0x8E, 0x1D, 0x00, 0x20, 0x00, 0x00, 0xF4};
  std::memcpy(&mem[0x1000], code, sizeof code);
  mem[0x2000] = 0x34, mem[0x2001] = 0x12;
  uc_mem_map_ptr(p.uc, 0, mem.size(), UC_PROT_ALL, mem.data());
  uc_x86_mmr gdt{};
  gdt.base = 0x8000;
  gdt.limit = 0xFF;
  uc_reg_write(p.uc, UC_X86_REG_GDTR, &gdt);
  p.size = uc_context_size(p.uc);
  uc_context_alloc(p.uc, &p.ctx);
  uc_context_save(p.uc, p.ctx);
  auto* b = reinterpret_cast<uint8_t*>(p.ctx);
  p.snaps.emplace_back(b, b + p.size);
  uc_hook h;
  uc_hook_add(p.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(probe_hook), &p, 1, 0);
  uc_emu_start(p.uc, 0x1000, 0x1000 + sizeof code - 1, 0, 0);
  if (p.snaps.size() == 3) {
    for (size_t i = 0; i + 4 <= p.size; i += 4) {
      int32_t a, s1, s2;
      std::memcpy(&a, &p.snaps[0][i], 4);
      std::memcpy(&s1, &p.snaps[1][i], 4);
      std::memcpy(&s2, &p.snaps[2][i], 4);
      if (a == -1 && s1 == 13 && s2 == 8 && out.old_exception < 0) out.old_exception = long(i);
      if (a != 0x1234 && s1 == 0x1234 && s2 == 0 && out.error_code < 0) out.error_code = long(i);
    }
  }
  uc_context_free(p.ctx);
  uc_close(p.uc);
  return out;
}

}  // namespace

const ContextOffsets& context_offsets() {
  static const ContextOffsets offsets = probe_offsets();
  return offsets;
}

namespace {

// ---- hooks: C callbacks into the engine ----
void hook_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (uc != e->uc()) {  // the other engine runs now
    e->stop_asked_ = true;
    uc_emu_stop(uc);
    return;
  }
  e->last_block_ = address;
  if (e->result_) {
    // A fault found in a hook that moved EIP: the emulator goes on to the
    // next block before it takes the stop (a move of EIP cancels it).
    e->stop_asked_ = true;
    uc_emu_stop(uc);
    return;
  }
  if (e->debug_seeking_ && e->debug_seek_base()) {
    e->stop_asked_ = true;
    uc_emu_stop(uc);  // the base is known: the breakpoints are armed before the block runs
    return;
  }
  bool beyond = false;  // a block met for the first time lies past CS's limit
  CodeCache::BlockInfo& b = e->code_.block(uc, address, size, [e, uc, address, size, &beyond] {
    beyond = uc == e->uc32_ && e->code_beyond_limit(address);
    uint32_t tail = uint32_t(address) + size - 2;
    return size >= 2 && e->mapped(tail, 2) ? e->at(tail) : nullptr;
  });
  if (beyond) return;
  Nanos now = e->m_.now() + e->pending_;
  if (e->slice_blocks_ && now + b.icount > e->deadline_) {
    e->stop_asked_ = true;
    uc_emu_stop(uc);  // the block runs after the events that are due
    return;
  }
  if (e->intr_check_) {
    if (e->board_.pic().intr()) {
      if (e->slice_blocks_ && (e->regs_.get(UC_X86_REG_EFLAGS) & kFlagIf) && !e->irq_shadow()) {
        e->stop_asked_ = true;
        uc_emu_stop(uc);
        return;
      }
    } else {
      e->intr_check_ = false;
    }
  }
  e->pending_ += b.icount;
  ++e->slice_blocks_;
  e->stats_.instructions += b.icount;
  ++e->stats_.blocks;
  if (b.pause) {
    ++e->stats_.pauses;
    // A wait loop's PAUSE: time runs on to the next event, as on the
    // hosted CPU, but no more than the pause cap at once; a turn that
    // could not tell one step from the next goes to the event at once, and
    // so does every turn in the fast mode (a timed wait may then end as
    // late as the next event).
    Nanos after = now + b.icount;
    Nanos target = std::min(e->deadline_, after + e->m_.costs().pause_cap);
    if (e->same_turn(address) || e->fast_) target = e->deadline_;
    if (target > after) e->pending_ += target - after;
  }
}

void hook_write(uc_engine* uc, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (uc != e->uc()) return;
  e->check_write(uint32_t(address), unsigned(size), uint32_t(value));
  if (e->dbg_ && e->dbg_->watching) e->debug_watch_access(uint32_t(address), unsigned(size), true);
}

uint32_t hook_in(uc_engine*, uint32_t port, int size, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (e->result_) return 0xFFFFFFFFu;  // the rest of a block after a fault
  e->turn_saw_time_ = true;
  e->pending_ += e->m_.costs().port_io;
  e->charge();
  uint32_t v = e->m_.port_read(uint16_t(port), unsigned(size));
  e->recompute_deadline();
  return v;
}

void hook_out(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (e->result_) return;
  e->turn_saw_time_ = true;
  e->pending_ += e->m_.costs().port_io;
  e->charge();
  e->m_.port_write(uint16_t(port), unsigned(size), value);
  e->intr_check_ = true;
  e->recompute_deadline();
}

void hook_intr(uc_engine* uc, uint32_t intno, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (uc == e->uc()) e->on_interrupt(intno);
}

// A store into the BIOS's ROM: the bus drops it and the CPU goes on.
bool hook_rom_write(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) { return true; }

bool hook_unmapped(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  e->unmapped_ = true;
  e->unmapped_at_ = uint32_t(address);
  return false;
}

uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* p = static_cast<std::pair<Engine::Impl*, uint32_t>*>(user);
  Engine::Impl* e = p->first;
  e->turn_saw_time_ = true;
  e->pending_ += e->m_.costs().port_io;
  e->charge();
  uint32_t v = e->m_.mem_read(p->second + uint32_t(offset), size);
  e->recompute_deadline();
  return v;
}

void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* p = static_cast<std::pair<Engine::Impl*, uint32_t>*>(user);
  Engine::Impl* e = p->first;
  e->turn_saw_time_ = true;
  e->pending_ += e->m_.costs().port_io;
  e->charge();
  e->m_.mem_write(p->second + uint32_t(offset), size, uint32_t(value));
  e->intr_check_ = true;
  e->recompute_deadline();
}

}  // namespace

uc_cb_mmio_read_t mmio_read_cb() { return mmio_read; }
uc_cb_mmio_write_t mmio_write_cb() { return mmio_write; }

// ------------------------------------------------------------ set-up -----
Engine::Impl::Impl(Board& board) : board_(board), m_(board.machine()), conv_(board.machine().conventional()) {
  uint64_t ram = uint64_t(board.config().ram_mib) << 20;
  if (ram < 4 * kOneMiB) ram = 4 * kOneMiB;
  if (ram > 0xC0000000u) ram = 0xC0000000u;  // below the physical mappings' linear space
  ram_size_ = uint32_t(ram);
  fast_ = board.config().emu_fast;
#if QBX_UNICORN_PATCHED
  inline_time_ = fast_;
#endif
  ext_.assign(ram_size_ - kOneMiB, 0);
  host_base_ = ram_size_ - host_layout::kSize;
  state_ = ClientState(host_base_);

  uc16_ = open_engine(UC_MODE_16);
  uc32_ = open_engine(UC_MODE_32);
  if (inline_time_) open_budgets();
  regs_.bind(uc16_);
  uc_context_alloc(uc32_, &scratch_);
  uc_context_alloc(uc32_, &pristine32_);
  uc_context_save(uc32_, pristine32_);
  old_exception_offset_ = context_offsets().old_exception;

  write_host_tables();

  regs_.set(UC_X86_REG_CR4, kCr4Tsd);
  // The emulated CPU takes the board's interrupts itself; the hosted CPU
  // of the machine stays closed.
  m_.cpu().set_interrupt_flag(false);
}

// The host's tables and code at the top of RAM, and the real-mode vectors
// naming the BIOS's stubs.
void Engine::Impl::write_host_tables() {
  using namespace host_layout;
  std::memset(at(host_base_), 0, kSize);
  // GDT.
  write_gdt(1, make_segment(0, 0xFFFFFFFF, kAccPresent | kAccCodeData | kAccCode | kAccReadWrite, true));
  write_gdt(2, make_segment(0, 0xFFFFFFFF, kAccPresent | kAccCodeData | kAccReadWrite, true));
  Descriptor ldt{host_base_ + kLdt, kLdtEntries * 8 - 1, kAccPresent | 0x02, 0};
  write_gdt(3, ldt);
  Descriptor tss{host_base_ + kTss, 0x67, kAccPresent | 0x09, 0};
  write_gdt(4, tss);
  write_gdt(5, make_segment(host_base_ + kCode, kCodeSize - 1,
                            kAccPresent | kAccDpl3 | kAccCodeData | kAccCode | kAccReadWrite, true));
  write_gdt(6, make_segment(host_base_ + kIrqStack, kIrqStackSize - 1,
                            kAccPresent | kAccDpl3 | kAccCodeData | kAccReadWrite, true));
  // TSS: the ring-0 stack.
  wr32(host_base_ + kTss + 4, host_base_ + kRing0StackTop);
  wr32(host_base_ + kTss + 8, kRing0DataSel);
  // Host code: a default handler per vector, the IRQ return point, the
  // ring-0 trampoline; IDT gates naming the default handlers.
  for (int v = 0; v < 256; ++v) {
    uint8_t* p = at(host_base_ + kCode + default_handler(v));
    p[0] = 0xCD, p[1] = kHostTrap, p[2] = 0xCF, p[3] = 0x90;  // INT FEh; IRETD
    uint32_t off = default_handler(v);
    uint64_t gate = uint64_t(off & 0xFFFF) | uint64_t(kHostCodeSel) << 16 | uint64_t(0xEE) << 40 |
                    uint64_t(off >> 16) << 48;
    std::memcpy(at(host_base_ + kIdt + 8 * v), &gate, 8);
  }
  uint8_t* ret = at(host_base_ + kCode + kIrqReturn);
  ret[0] = 0xCD, ret[1] = kHostTrap, ret[2] = 0xF4;
  uint8_t* xret = at(host_base_ + kCode + kExceptionReturn);
  xret[0] = 0xCD, xret[1] = kHostTrap, xret[2] = 0xF4;
  uint8_t* cret = at(host_base_ + kCode + kCriticalPmReturn);
  cret[0] = 0xCD, cret[1] = kHostTrap, cret[2] = 0xF4;
  *at(host_base_ + kRing0Code) = 0xCF;  // IRETD
  // Real mode: the IVT names the BIOS segment's stubs.
  for (int v = 0; v < 256; ++v) {
    wr16(uint32_t(v) * 4, real_stub(v));
    wr16(uint32_t(v) * 4 + 2, kBiosSeg);
    uint8_t* p = at(uint32_t(kBiosSeg) * 16 + real_stub(v));
    p[0] = 0xCD, p[1] = kHostTrap, p[2] = 0xCF, p[3] = 0x90;  // INT FEh; IRET
  }
  static constexpr char kDivide[] = "Divide overflow\r\n$";
  std::memcpy(at(uint32_t(kBiosSeg) * 16 + kDivideMessage), kDivide, sizeof kDivide - 1);
  uint8_t* entry = at(uint32_t(kBiosSeg) * 16 + kDpmiEntry);
  entry[0] = 0xCD, entry[1] = kHostTrap, entry[2] = 0xCB;  // INT FEh; RETF
  uint8_t* back = at(uint32_t(kBiosSeg) * 16 + kCriticalReturn);
  back[0] = 0xCD, back[1] = kHostTrap, back[2] = 0xF4;  // INT FEh; HLT
  write_critical_device();

}

void Engine::Impl::reset() {
  while (!state_.clients.empty()) free_client(state_.clients.begin()->first);
  state_ = ClientState(host_base_);
  write_host_tables();
  for (auto& d : desc_cache_) d.reset();
  result_.reset();
  stop_requested_ = false;
  stats_ = {};
  code_.forget();
}

uc_engine* Engine::Impl::open_engine(uc_mode mode) {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_X86, mode, &uc) != UC_ERR_OK) throw std::runtime_error("the CPU emulator does not start");
#if QBX_UNICORN_PATCHED
  if (uint32_t mib = board_.config().emu_code_buffer_mib) uc_ctl_set_tcg_buffer_size(uc, size_t(mib) << 20);
#endif
  // F000:0000 to the end of the first MiB is the BIOS's ROM: the CPU's
  // writes there are lost (the host's own go through, as the BIOS's
  // shadowing put them there).
  constexpr uint32_t kRom = uint32_t(kBiosSeg) << 4;
  uc_mem_map_ptr(uc, 0, kRom, UC_PROT_ALL, conv_);
  uc_mem_map_ptr(uc, kRom, kOneMiB - kRom, UC_PROT_ALL, conv_ + kRom);
  uc_mem_protect(uc, kRom, kOneMiB - kRom, UC_PROT_READ | UC_PROT_EXEC);
  uc_mem_map_ptr(uc, kOneMiB, ext_.size(), UC_PROT_ALL, ext_.data());
  if (mode == UC_MODE_16) {
    watch_real_mode_limits(uc);
    // The vector table where the BIOS leaves it.
    uc_x86_mmr ivt{};
    ivt.limit = 0x3FF;
    uc_reg_write(uc, UC_X86_REG_IDTR, &ivt);
  }
  uc_hook h;
  uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(hook_rom_write), this, kRom, kOneMiB - 1);
  if (!inline_time_) uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(hook_in), this, 1, 0, UC_X86_INS_IN);
  uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(hook_out), this, 1, 0, UC_X86_INS_OUT);
  uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_unmapped), this, 1, 0);
  if (mode == UC_MODE_32) {
#if QBX_UNICORN_PATCHED
    // The CPU checks the client's segment limits itself; only its stores
    // to the host's memory come to the write hook (the other pages keep
    // the emulator's fast path). Real mode's limits are watch_real_mode_limits'.
    uint32_t checks = fast_ ? 0 : 1;
    uc_reg_write(uc, UC_X86_REG_LIMIT_CHECKS, &checks);
    if (!fast_)
      uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_write), this, host_base_,
                  uint64_t(host_base_) + host_layout::kSize - 1);
#else
    if (!fast_) uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_write), this, 1, 0);
#endif
  }
  uint32_t cr4 = kCr4Tsd;
  uc_reg_write(uc, UC_X86_REG_CR4, &cr4);
  return uc;
}

// The general registers go along; segments and control state are the
// caller's business on the new engine.
void Engine::Impl::switch_to(uc_engine* target) {
  if (target == uc()) return;
  regs_.copy_general(target);
  stop_cpu();
  regs_.bind(target);
  code_.forget();
}

Engine::Impl::~Impl() {
  state_.programs.clear();  // their saved contexts, before the emulator goes
  if (scratch_) uc_context_free(scratch_);
  if (pristine32_) uc_context_free(pristine32_);
  if (uc16_) uc_close(uc16_);
  if (uc32_) uc_close(uc32_);
}

// ------------------------------------------------------------ memory -----
// Conventional memory and the memory above it are two buffers of the host:
// a range is one the host can reach through at() only within one of them
// (the CPU itself sees one RAM; a range across 1 MiB is the host's to
// refuse, never to run past the first buffer's end).
bool Engine::Impl::mapped(uint32_t linear, uint32_t size) const {
  if (linear >= ram_size_ || size > ram_size_ - linear) return false;
  return linear >= kOneMiB || size <= kOneMiB - linear;
}
bool Engine::Impl::client_range(uint32_t linear, uint32_t size) const {
  if (!mapped(linear, size)) return false;
  uint64_t lo = linear, hi = uint64_t(linear) + size;
  if (hi <= host_base_ || lo >= uint64_t(host_base_) + host_layout::kSize) return true;
  uint64_t stack = uint64_t(host_base_) + host_layout::kIrqStack;
  return lo >= stack && hi <= stack + host_layout::kIrqStackSize;
}
std::optional<Engine::Impl::Push> Engine::Impl::client_push(uint32_t bytes) {
  const Descriptor* ss = cached_descriptor(uint16_t(regs_.get(UC_X86_REG_SS)));
  if (!ss || !ss->is_data() || !(ss->access & kAccReadWrite)) return std::nullopt;
  bool big = ss->flags & kFlagBig;
  uint32_t esp = regs_.get(UC_X86_REG_ESP);
  esp = big ? esp - bytes : (esp & 0xFFFF0000u) | uint16_t(esp - bytes);
  uint32_t off = big ? esp : uint16_t(esp), top = big ? 0xFFFFFFFFu : 0xFFFFu;
  bool down = ss->access & kAccConforming;  // expand-down: the room is above the limit
  bool within = down ? off > ss->limit && off <= top && top - off >= bytes - 1
                     : off <= ss->limit && ss->limit - off >= bytes - 1;
  if (!within || !client_range(ss->base + off, bytes)) return std::nullopt;
  return Push{esp, ss->base + off};
}
uint16_t Engine::Impl::rd16(uint32_t l) {
  uint16_t v = 0;
  if (mapped(l, 2)) std::memcpy(&v, at(l), 2);
  return v;
}
uint32_t Engine::Impl::rd32(uint32_t l) {
  uint32_t v = 0;
  if (mapped(l, 4)) std::memcpy(&v, at(l), 4);
  return v;
}
void Engine::Impl::wr16(uint32_t l, uint16_t v) {
  if (mapped(l, 2)) std::memcpy(at(l), &v, 2);
}
void Engine::Impl::wr32(uint32_t l, uint32_t v) {
  if (mapped(l, 4)) std::memcpy(at(l), &v, 4);
}

std::optional<Descriptor> Engine::Impl::descriptor(uint16_t sel) {
  const Descriptor* d = cached_descriptor(sel);
  return d ? std::optional(*d) : std::nullopt;
}

const Descriptor* Engine::Impl::cached_descriptor(uint16_t sel) {
  int index = sel >> 3;
  if (sel & 4) {
    if (index >= int(host_layout::kLdtEntries)) return nullptr;
  } else if (index == 0 || index >= int(host_layout::kGdtEntries)) {
    return nullptr;
  }
  // The tables change only through the host: decoded entries are kept.
  size_t slot = (sel & 4) ? size_t(index) : host_layout::kLdtEntries + size_t(index);
  if (!desc_cache_[slot]) {
    uint32_t table = host_base_ + ((sel & 4) ? host_layout::kLdt : host_layout::kGdt);
    uint64_t raw;
    std::memcpy(&raw, at(table + 8 * index), 8);
    desc_cache_[slot] = decode(raw);
  }
  return &*desc_cache_[slot];
}

void Engine::Impl::write_ldt(int index, const Descriptor& d) { write_ldt_raw(index, encode(d)); }

void Engine::Impl::write_ldt_raw(int index, uint64_t raw) {
  std::memcpy(at(host_base_ + host_layout::kLdt + 8 * index), &raw, 8);
  desc_cache_[size_t(index)].reset();
}

void Engine::Impl::write_gdt(int index, const Descriptor& d) {
  uint64_t raw = encode(d);
  std::memcpy(at(host_base_ + host_layout::kGdt + 8 * index), &raw, 8);
  desc_cache_[host_layout::kLdtEntries + size_t(index)].reset();
}

// -------------------------------------------------------------- time -----
void Engine::Impl::charge() {
  if (inline_time_) take_budget();
  Nanos c = pending_;
  pending_ = 0;
  m_.interrupt_point(c);  // runs the events that are due
  intr_check_ = true;
  if (inline_time_) interrupt_window();
}

void Engine::Impl::recompute_deadline() {
  deadline_ = std::min(deadline_, m_.next_event_or(kMaxSlice));
  if (stop_requested_) deadline_ = 0;
  if (inline_time_) {
    refill_budget();
    interrupt_window();  // port I/O may have raised or taken back a request
  }
}

// ------------------------------------------- time kept by the CPU --------
void Engine::Impl::open_budgets() {
#if QBX_UNICORN_PATCHED
  for (uc_engine* uc : {uc16_, uc32_}) {
    uint32_t on = 1;
    uint64_t state = 0;
    uc_reg_write(uc, UC_X86_REG_INSN_BUDGET, &on);
    uc_reg_read(uc, UC_X86_REG_INSN_BUDGET_STATE, &state);
    Budget& b = budget_of(uc);
    b = Budget{};
    b.state = reinterpret_cast<uc_x86_budget*>(uintptr_t(state));
    b.state->left = 0;
  }
#endif
}

void Engine::Impl::close_budgets() {
#if QBX_UNICORN_PATCHED
  // The blocks to come count on the block hook; those translated before
  // count themselves, and go.
  uc_hook h;
  for (uc_engine* uc : {uc16_, uc32_}) {
    if (slices_run_) uc_ctl_flush_tlb(uc);
    uint32_t off = 0;
    uc_reg_write(uc, UC_X86_REG_IRQ_WINDOW, &off);
    uc_reg_write(uc, UC_X86_REG_INSN_BUDGET, &off);
    uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0);
    budget_of(uc) = Budget{};
  }
  window_on_ = nullptr;
  inline_time_ = false;
#endif
}

void Engine::Impl::take_budget() {
  Budget& b = budget_of(uc());
  if (!b.state) return;
  BudgetState& s = *b.state;
  int64_t ran = b.mark - s.left;  // the budget only goes down while the CPU runs
  if (ran <= 0) return;
  uint64_t skipped = s.skipped - b.skipped;
  pending_ += Nanos(ran);
  stats_.instructions += uint64_t(ran) - skipped;
  stats_.pauses += s.pauses - b.pauses;
  b.mark = s.left;
  b.skipped = s.skipped;
  b.pauses = s.pauses;
}

void Engine::Impl::refill_budget() {
  take_budget();
  Budget& b = budget_of(uc());
  if (!b.state) return;
  // At most kMaxSlice at once, even when the next event is further off: a
  // PAUSE gives up what is left, and a timed wait is to end no later than
  // that after its time.
  int64_t room = 0;
  Nanos now = m_.now() + pending_;
  if (!stop_asked_ && deadline_ > now) room = int64_t(std::min<Nanos>(deadline_ - now, kMaxSlice));
  b.state->left = b.mark = room;
}

void Engine::Impl::interrupt_window() {
#if QBX_UNICORN_PATCHED
  uc_engine* want = board_.pic().intr() ? uc() : nullptr;
  if (window_on_ && window_on_ != want) {
    uint32_t off = 0;
    uc_reg_write(window_on_, UC_X86_REG_IRQ_WINDOW, &off);
    window_on_ = nullptr;
  }
  // Open stays open (the CPU closes it when it stops there, or finds IF
  // clear: then STI, POPF and IRET end their blocks, and it looks again).
  if (want && !(window_on_ == want && budget_of(want).state->window)) {
    uint32_t on = 1;
    uc_reg_write(want, UC_X86_REG_IRQ_WINDOW, &on);
    window_on_ = want;
  }
#endif
}

bool Engine::Impl::same_turn(uint64_t pause_block) {
  static constexpr int kRegs[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                                  UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EFLAGS};
  std::array<uint32_t, 9> regs{};
  void* vals[9];
  for (size_t i = 0; i < regs.size(); ++i) vals[i] = &regs[i];
  uc_reg_read_batch(uc(), const_cast<int*>(kRegs), vals, 9);
  bool same = !turn_saw_time_ && pause_block == turn_block_ && regs == turn_regs_;
  turn_block_ = pause_block;
  turn_regs_ = regs;
  turn_saw_time_ = false;
  return same;
}

// ------------------------------------------------ translator aborts ----
namespace {

// The slice being run on this thread, where an abort of the translator
// returns to; null outside a slice, when an abort is the process's own.
thread_local sigjmp_buf* translating = nullptr;
struct sigaction process_abort {};

void on_abort(int signo) {
  if (translating) siglongjmp(*translating, 1);
  // Not the emulator's: the handler that was there before takes it.
  sigaction(SIGABRT, &process_abort, nullptr);
  raise(signo);
}

void catch_translator_aborts() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = on_abort;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER;  // the jump out leaves the signal unblocked
    sigaction(SIGABRT, &sa, &process_abort);
  });
}

}  // namespace

uc_err Engine::Impl::emu_start_guarded(uint64_t begin, bool* translator_gave_up) {
  catch_translator_aborts();
  sigjmp_buf here;
  *translator_gave_up = false;
  uc_err e = UC_ERR_OK;
  if (sigsetjmp(here, 0) == 0) {
    translating = &here;
    last_block_ = begin;
    e = uc_emu_start(uc(), begin, UINT64_MAX, 0, 0);
  } else {
    *translator_gave_up = true;
    e = UC_ERR_EXCEPTION;
  }
  translating = nullptr;
  return e;
}

// ----------------------------------------------------------- run loop ----
RunResult Engine::Impl::run(uint64_t limit_ns) {
  if (wrecked_) return *(result_ = wrecked_);
  // Between two slices too, the CPU is where its last block was.
  struct Running {
    explicit Running(Engine::Impl* e) { running_engine = e; }
    ~Running() { running_engine = nullptr; }
  } running(this);
  result_.reset();
  Nanos end = limit_ns == UINT64_MAX ? UINT64_MAX : m_.now() + limit_ns;
  do run_slices(end);
  while (dbg_ && debug_run_ended());
  return *result_;
}

void Engine::Impl::run_slices(Nanos end) {
  while (!result_) {
    if (stop_requested_) {
      stop_requested_ = false;
      result_ = RunResult{RunResult::kStopped, 0, {}};
      break;
    }
    if (m_.now() >= end) {
      result_ = RunResult{RunResult::kStopped, 0, {}};
      break;
    }
    if (dbg_ && !debug_between_slices()) break;
    if (halt_step(end)) continue;
    if (!dbg_ || !dbg_->stepping) deliver_interrupt();  // a step does not go into a handler
    if (result_) break;
    deadline_ = std::min(end, m_.next_event_or(kMaxSlice));
    if (stop_requested_) deadline_ = 0;
    unmapped_ = false;
      // The real-mode engine takes the start as CS * 16 + IP.
    uint64_t begin = regs_.get(UC_X86_REG_EIP);
    if (uc() == uc16_) begin += uint64_t(regs_.get(UC_X86_REG_CS) & 0xFFFF) * 16;
    ++stats_.slices;
    code_.drop_written(uc16_, uc32_);
    bool gave_up = false;
    slice_blocks_ = 0;
    stop_asked_ = false;
    uc_engine* running = uc();
    if (inline_time_) {
      refill_budget();
      budget_of(running).state->stopped = 0;
      interrupt_window();
    }
    ++slices_run_;
    uc_err e = emu_start_guarded(begin, &gave_up);
    if (inline_time_ && budget_of(running).state->stopped) stop_asked_ = true;  // not at HLT
    if (gave_up) {
      // The block the CPU was about to run holds the instruction; the
      // registers are those at its start.
      fault("invalid opcode (#UD)", false, 0, ", an instruction the emulator cannot translate in the block that starts here");
      wrecked_ = result_;
      break;
    }
    undo_writes();
    charge();
    if (dbg_) debug_after_slice();
    if (result_) break;
    if (e == UC_ERR_OK && halted_here()) {
      halted_ = true;  // until the next interrupt
      halt_reported_ = false;
    } else if (e == UC_ERR_INSN_INVALID) {
      if (!deliver_exception(6, 0)) fault("invalid opcode (#UD)", false, 0);
    } else if ((e == UC_ERR_READ_UNMAPPED || e == UC_ERR_WRITE_UNMAPPED || e == UC_ERR_FETCH_UNMAPPED) &&
               (regs_.set(UC_X86_REG_CR2, unmapped_at_),
                deliver_exception(14, 4 | (e == UC_ERR_WRITE_UNMAPPED ? 2 : 0) | (e == UC_ERR_FETCH_UNMAPPED ? 16 : 0)))) {
      // the client's page-fault handler runs
    } else if (e == UC_ERR_READ_UNMAPPED || e == UC_ERR_WRITE_UNMAPPED || e == UC_ERR_FETCH_UNMAPPED) {
      const char* kind = e == UC_ERR_FETCH_UNMAPPED ? "fetch" : e == UC_ERR_READ_UNMAPPED ? "read" : "write";
      fault("page fault (#PF)", false, 0,
            std::string(", linear ") + hex(unmapped_at_, 8) + " (" + kind + "), where nothing is mapped");
    } else if (e == UC_ERR_FETCH_PROT) {
      fault("instruction fetch from device memory", false, 0,
            std::string(", linear ") + hex(unmapped_at_, 8) + ", which a physical mapping gives to registers");
    } else if (e != UC_ERR_OK) {
      fault(std::string("the CPU stopped: ") + uc_strerror(e), false, 0);
    }
  }
}

// ------------------------------------------------------------- Engine ----
Engine::Engine(Board& board) : impl_(std::make_unique<Impl>(board)) {}
Engine::~Engine() = default;
void Engine::set_dos(DosHooks hooks) { impl_->dos_ = std::move(hooks); }
void Engine::start(const LoadedProgram& s) { impl_->start(s); }
RunResult Engine::run() { return impl_->run(UINT64_MAX); }
RunResult Engine::run_for(uint64_t duration_ns) { return impl_->run(duration_ns); }
void Engine::set_debugger(gdb::DebugSession* session) { impl_->set_debugger(session); }
void Engine::name_next_program(std::string name, std::string elf) {
  impl_->next_name_ = std::move(name);
  impl_->next_elf_ = std::move(elf);
}
void Engine::stop() {
  impl_->stop_requested_ = true;
  impl_->deadline_ = 0;
  if (impl_->inline_time_) impl_->refill_budget();  // none left: the CPU stops at its next block
}
void Engine::on_report(std::function<void(const std::string&)> fn) { impl_->on_report_ = std::move(fn); }
const EngineStats& Engine::stats() const { return impl_->stats_; }
std::string Engine::where() const {
  return hex(impl_->regs_.get(UC_X86_REG_CS) & 0xFFFF, 4) + ":" + hex(impl_->regs_.get(UC_X86_REG_EIP), 8) +
         (impl_->protected_mode() ? " (protected mode)" : " (real mode)");
}
uint8_t* Engine::linear(uint32_t address, uint32_t size) {
  return impl_->mapped(address, size) ? impl_->at(address) : nullptr;
}
uint32_t Engine::ram_size() const { return impl_->ram_size_; }
std::vector<std::pair<uint32_t, uint32_t>> Engine::locked_regions() {
  Client* c = impl_->client();
  return c ? c->locks : std::vector<std::pair<uint32_t, uint32_t>>{};
}
std::optional<uint32_t> Engine::segment_base(uint16_t selector) { return impl_->seg_base(selector); }
void Engine::on_program_interrupt(std::function<void(int, uint16_t)> fn) {
  impl_->on_program_interrupt_ = std::move(fn);
}

void connect(Engine& cpu, DosServices& dos) {
  cpu.set_dos(DosHooks{[&dos](RealModeCall& r) { return dos.int21(r); },
                       [&dos](RealModeCall& caller) { dos.finish_exec(caller); }});
}

}  // namespace sim::emu
