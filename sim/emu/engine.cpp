// The engine's run loop, its hooks into the CPU emulator (blocks, port I/O,
// interrupts and exceptions, unmapped memory), real mode and the delivery of
// hardware interrupts.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/bios.h"
#include "sim/emu/engine_impl.h"
#include "sim/pic8259.h"

namespace sim::emu {
namespace {

constexpr uint32_t kOneMiB = 0x100000;
constexpr uint32_t kFlagIf = 0x0200;
constexpr uint32_t kFlagTf = 0x0100;
constexpr uint32_t kIopl3 = 0x3000;
constexpr uint32_t kCr4Tsd = 0x4;
// The longest stretch the CPU runs without looking at the clock.
constexpr Nanos kMaxSlice = 100 * kMicro;

std::string hex(uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", digits, v);
  return b;
}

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

// Where, in the emulator's saved CPU context, the exception state lives.
// The emulator answers exceptions through its interrupt hook and never
// delivers them, so the CPU would take a second, independent #GP for a
// double fault (and a third for a triple fault, which halts it); the engine
// clears the record after each answered exception. The offsets are found by
// watching two faults on a scratch CPU, once per process.
struct ContextOffsets {
  long old_exception = -1;
  long error_code = -1;
};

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
  eip += 2;  // over MOV DS, AX
  uc_reg_write(uc, UC_X86_REG_EIP, &eip);
}

ContextOffsets probe_offsets() {
  ContextOffsets out;
  Probe p{};
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &p.uc) != UC_ERR_OK) return out;
  std::vector<uint8_t> mem(0x10000, 0);
  // mov ax, 0x1234; mov ds, ax; mov ds, ax: two #GP(0x1234), no LDT.
  const uint8_t code[] = {0x66, 0xB8, 0x34, 0x12, 0x8E, 0xD8, 0x8E, 0xD8, 0xF4};
  std::memcpy(&mem[0x1000], code, sizeof code);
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
  uc_emu_start(p.uc, 0x1000, 0x1008, 0, 0);
  if (p.snaps.size() == 3) {
    for (size_t i = 0; i + 4 <= p.size; i += 4) {
      int32_t a, s1, s2;
      std::memcpy(&a, &p.snaps[0][i], 4);
      std::memcpy(&s1, &p.snaps[1][i], 4);
      std::memcpy(&s2, &p.snaps[2][i], 4);
      if (a == -1 && s1 == 13 && s2 == 8 && out.old_exception < 0) out.old_exception = long(i);
      if (a != 0x1234 && s1 == 0x1234 && out.error_code < 0) out.error_code = long(i);
    }
  }
  uc_context_free(p.ctx);
  uc_close(p.uc);
  return out;
}

const ContextOffsets& context_offsets() {
  static const ContextOffsets offsets = probe_offsets();
  return offsets;
}

// ---- hooks: C callbacks into the engine ----
void hook_block(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (uc != e->uc_) {  // the other engine runs now
    uc_emu_stop(uc);
    return;
  }
  Engine::Impl::BlockInfo& b = e->block_info(address, size);
  Nanos now = e->m_.now() + e->pending_;
  if (e->pending_ && now + b.icount > e->deadline_) {
    uc_emu_stop(uc);  // the block runs after the events that are due
    return;
  }
  if (e->intr_check_) {
    if (e->board_.pic().intr()) {
      if (e->pending_ && (e->reg(UC_X86_REG_EFLAGS) & kFlagIf)) {
        uc_emu_stop(uc);
        return;
      }
    } else {
      e->intr_check_ = false;
    }
  }
  e->pending_ += b.icount;
  e->stats_.instructions += b.icount;
  ++e->stats_.blocks;
  if (b.pause) {
    ++e->stats_.pauses;
    // A wait loop's PAUSE: time runs on to the next event, as on the
    // hosted CPU, but no more than the pause cap at once.
    Nanos after = now + b.icount;
    Nanos target = std::min(e->deadline_, after + e->m_.costs().pause_cap);
    if (target > after) e->pending_ += target - after;
  }
}

void hook_write(uc_engine* uc, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (uc == e->uc_) e->check_write(uint32_t(address), unsigned(size));
}

uint32_t hook_in(uc_engine*, uint32_t port, int size, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (e->result_) return 0xFFFFFFFFu;  // the rest of a block after a fault
  e->pending_ += e->m_.costs().port_io;
  e->charge();
  uint32_t v = e->m_.port_read(uint16_t(port), unsigned(size));
  e->recompute_deadline();
  return v;
}

void hook_out(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (e->result_) return;
  e->pending_ += e->m_.costs().port_io;
  e->charge();
  e->m_.port_write(uint16_t(port), unsigned(size), value);
  e->intr_check_ = true;
  e->recompute_deadline();
}

void hook_intr(uc_engine* uc, uint32_t intno, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  if (uc == e->uc_) e->on_interrupt(intno);
}

bool hook_unmapped(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
  auto* e = static_cast<Engine::Impl*>(user);
  e->unmapped_ = true;
  e->unmapped_at_ = uint32_t(address);
  return false;
}

uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* p = static_cast<std::pair<Engine::Impl*, uint32_t>*>(user);
  Engine::Impl* e = p->first;
  e->pending_ += e->m_.costs().port_io;
  e->charge();
  uint32_t v = e->m_.mem_read(p->second + uint32_t(offset), size);
  e->recompute_deadline();
  return v;
}

void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* p = static_cast<std::pair<Engine::Impl*, uint32_t>*>(user);
  Engine::Impl* e = p->first;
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
  ext_.assign(ram_size_ - kOneMiB, 0);
  host_base_ = ram_size_ - host_layout::kSize;
  ldt_owner_.assign(host_layout::kLdtEntries, 0);
  ldt_owner_[0] = -1;

  uc16_ = open_engine(UC_MODE_16);
  uc32_ = open_engine(UC_MODE_32);
  uc_ = uc16_;
  uc_context_alloc(uc32_, &scratch_);
  uc_context_alloc(uc32_, &pristine32_);
  uc_context_save(uc32_, pristine32_);
  old_exception_offset_ = context_offsets().old_exception;

  using namespace host_layout;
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
  *at(host_base_ + kRing0Code) = 0xCF;  // IRETD
  // Real mode: the IVT names the BIOS segment's stubs.
  for (int v = 0; v < 256; ++v) {
    wr16(uint32_t(v) * 4, real_stub(v));
    wr16(uint32_t(v) * 4 + 2, kBiosSeg);
    uint8_t* p = at(uint32_t(kBiosSeg) * 16 + real_stub(v));
    p[0] = 0xCD, p[1] = kHostTrap, p[2] = 0xCF, p[3] = 0x90;  // INT FEh; IRET
  }
  uint8_t* entry = at(uint32_t(kBiosSeg) * 16 + kDpmiEntry);
  entry[0] = 0xCD, entry[1] = kHostTrap, entry[2] = 0xCB;  // INT FEh; RETF

  set_reg(UC_X86_REG_CR4, kCr4Tsd);
  // The emulated CPU takes the board's interrupts itself; the hosted CPU
  // of the machine stays closed.
  m_.cpu().set_interrupt_flag(false);
}

uc_engine* Engine::Impl::open_engine(uc_mode mode) {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_X86, mode, &uc) != UC_ERR_OK) throw std::runtime_error("the CPU emulator does not start");
  uc_mem_map_ptr(uc, 0, kOneMiB, UC_PROT_ALL, conv_);
  uc_mem_map_ptr(uc, kOneMiB, ext_.size(), UC_PROT_ALL, ext_.data());
  uc_hook h;
  uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0);
  uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(hook_in), this, 1, 0, UC_X86_INS_IN);
  uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(hook_out), this, 1, 0, UC_X86_INS_OUT);
  uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_unmapped), this, 1, 0);
  if (mode == UC_MODE_32) uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(hook_write), this, 1, 0);
  uint32_t cr4 = kCr4Tsd;
  uc_reg_write(uc, UC_X86_REG_CR4, &cr4);
  return uc;
}

// The general registers go along; segments and control state are the
// caller's business on the new engine.
void Engine::Impl::switch_to(uc_engine* target) {
  if (target == uc_) return;
  for (int r : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
                UC_X86_REG_EBP}) {
    uint32_t v = reg(r);
    uc_reg_write(target, r, &v);
  }
  uc_emu_stop(uc_);
  uc_ = target;
  forget_code();
}

Engine::Impl::~Impl() {
  for (Program& p : programs_)
    if (p.parent) uc_context_free(p.parent);
  if (scratch_) uc_context_free(scratch_);
  if (pristine32_) uc_context_free(pristine32_);
  if (uc16_) uc_close(uc16_);
  if (uc32_) uc_close(uc32_);
}

// --------------------------------------------------------- registers -----
uint32_t Engine::Impl::reg(int id) const {
  uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}

void Engine::Impl::set_reg(int id, uint32_t v) { uc_reg_write(uc_, id, &v); }

bool Engine::Impl::set_seg(int id, uint16_t sel) { return uc_reg_write(uc_, id, &sel) == UC_ERR_OK; }

void Engine::Impl::set_carry(bool on) {
  uint32_t f = reg(UC_X86_REG_EFLAGS);
  set_reg(UC_X86_REG_EFLAGS, on ? f | kFlagCarry : f & ~uint32_t(kFlagCarry));
}

// ------------------------------------------------------------ memory -----
bool Engine::Impl::mapped(uint32_t linear, uint32_t size) const {
  return linear < ram_size_ && size <= ram_size_ - linear;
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
  Nanos c = pending_;
  pending_ = 0;
  m_.interrupt_point(c);  // runs the events that are due
  intr_check_ = true;
}

void Engine::Impl::recompute_deadline() {
  deadline_ = std::min(deadline_, m_.next_event_or(kMaxSlice));
  if (stop_requested_) deadline_ = 0;
}

void Engine::Impl::check_write(uint32_t linear, unsigned size) {
  if (size == 0 || size > 16) return;
  // The CPU's own writes (accessed bits of descriptors, the TSS) go to the
  // host's tables.
  if (linear >= host_base_ && linear - host_base_ < host_layout::kSize) return;
  if (!result_) {
    // Inside a memory hook the emulator's EIP holds the linear address of
    // the instruction.
    uint32_t at_ip = reg(UC_X86_REG_EIP);
    WriteSlot& w = write_cache_[(at_ip ^ (at_ip >> 12)) & (kWriteCacheSize - 1)];
    if (w.at_ip != at_ip) {
      auto csd = descriptor(uint16_t(reg(UC_X86_REG_CS)));
      if (!csd) return;
      uint32_t n = 15;
      while (n && !mapped(at_ip, n)) --n;
      w.at_ip = at_ip;
      w.cs_base = csd->base;
      w.seg = write_segment(n ? at(at_ip) : nullptr, n, csd->flags & kFlagBig);
    }
    static constexpr int kRegs[] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS,
                                    UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};
    uint16_t sel = uint16_t(reg(kRegs[int(w.seg)]));
    const Descriptor* d = cached_descriptor(sel);
    if (!d) return;  // the CPU has checked the load
    uint32_t off = linear - d->base;
    bool writable = d->is_data() && (d->access & kAccReadWrite);
    if (writable && d->limit == 0xFFFFFFFFu && !(d->access & kAccConforming)) return;  // flat
    bool expand_down = d->is_data() && (d->access & kAccConforming);
    uint32_t top = (d->flags & kFlagBig) ? 0xFFFFFFFFu : 0xFFFFu;
    bool within = expand_down ? off > d->limit && off <= top && top - off >= size - 1
                              : off <= d->limit && d->limit - off >= size - 1;
    if (within && writable) return;
    std::string detail = ", write of " + std::to_string(size) + (size == 1 ? " byte at " : " bytes at ") +
                         hex(sel, 4) + ":" + hex(off, 8);
    detail += writable ? " beyond the limit " + hex(d->limit, 8) : " through a selector that is not writable data";
    report_eip_ = at_ip - w.cs_base;
    fault(w.seg == Seg::kSs ? "stack fault (#SS)" : "general protection fault (#GP)", false, 0, detail);
  }
  // The chip does not write: what the emulator writes now is put back.
  if (!mapped(linear, size)) return;
  Undo u{linear, size, {}};
  std::memcpy(u.bytes, at(linear), size);
  undo_.push_back(u);
}

void Engine::Impl::undo_writes() {
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) std::memcpy(at(it->linear), it->bytes, it->size);
  undo_.clear();
}

Engine::Impl::BlockInfo& Engine::Impl::block_info(uint64_t address, uint32_t size) {
  uint64_t key = address << 20 | (size & 0xFFFFF);
  BlockSlot& slot = block_cache_[(address ^ (address >> 13)) & (kBlockCacheSize - 1)];
  if (slot.key == key) return slot.info;
  slot.key = key;
  slot.info = learn_block(address, size);
  return slot.info;
}

Engine::Impl::BlockInfo Engine::Impl::learn_block(uint64_t address, uint32_t size) {
  BlockInfo b{std::max<uint32_t>(1, size / 3), false};
  uc_tb tb{};
  if (uc_ctl_request_cache(uc_, address, &tb) == UC_ERR_OK && tb.icount) b.icount = tb.icount;
  // PAUSE (F3 90) ends a translated block: a block that ends with it is
  // one turn of a wait loop.
  if (size >= 2 && mapped(uint32_t(address) + size - 2, 2)) {
    const uint8_t* p = at(uint32_t(address) + size - 2);
    b.pause = p[0] == 0xF3 && p[1] == 0x90;
  }
  return b;
}

// ---------------------------------------------------------- programs -----
void Engine::Impl::start(const ProgramStart& s) {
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

void Engine::Impl::begin_child() {
  ProgramStart s = dos_.pending_exec ? dos_.pending_exec() : ProgramStart{};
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
      if (mapped(child.record_linear, sizeof r)) std::memcpy(at(child.record_linear), &r, sizeof r);
      set_carry(false);
      break;
  }
}

bool Engine::Impl::outcome(DosOutcome o, Program::Call how, const RealModeCall& r, uint32_t record_linear) {
  switch (o) {
    case DosOutcome::kDone:
      return true;
    case DosOutcome::kTerminate:
      end_program(dos_.pending_exit ? dos_.pending_exit() : 0);
      return false;
    case DosOutcome::kExec: {
      begin_child();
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
  recompute_deadline();
  return o;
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

// --------------------------------------------------------- interrupts ----
void Engine::Impl::on_interrupt(uint32_t intno) {
  uint32_t eip = reg(UC_X86_REG_EIP);
  uint16_t cs = uint16_t(reg(UC_X86_REG_CS));
  bool pm = uc_ == uc32_;
  uint32_t cs_base = pm ? seg_base(cs).value_or(0) : uint32_t(cs) << 4;
  uint32_t at_ip = cs_base + eip;
  if ((intno == 13 || intno == 8) && answer_rdtsc()) return;
  bool software = false;
  if (mapped(at_ip - 2, 2)) {
    const uint8_t* p = at(at_ip - 2);
    software = (p[0] == 0xCD && p[1] == intno) || (intno == 3 && p[1] == 0xCC) || (intno == 4 && p[1] == 0xCE);
  }
  if (!software || intno == 3 || intno == 4) {
    if (intno >= 32 && !software) {
      fault("interrupt " + hex(intno, 2) + " the CPU did not expect", false, 0);
      return;
    }
    uint32_t code = 0;
    long off = context_offsets().error_code;
    if (has_error_code(intno) && off >= 0) {
      uc_context_save(uc_, scratch_);
      std::memcpy(&code, reinterpret_cast<uint8_t*>(scratch_) + off, 4);
    }
    if (pm && deliver_exception(intno, code)) return;
    if (intno == 3 || intno == 4) set_reg(UC_X86_REG_EIP, eip - 1);
    fault(exception_name(intno), has_error_code(intno), code);
    return;
  }
  if (intno == kHostTrap) {
    uint32_t ip = eip - 2;
    if (!pm && cs == kBiosSeg) {
      if (ip >= kRealStubs && ip < kRealStubs + 0x400u && (ip - kRealStubs) % 4 == 0)
        return real_service(int((ip - kRealStubs) / 4));
      if (ip == kDpmiEntry) return dpmi_enter();
    }
    if (pm && cs == kHostCodeSel) {
      if (ip < 0x400 && ip % 4 == 0) return pm_default(int(ip / 4));
      if (ip == host_layout::kIrqReturn) return irq_return();
      if (ip == host_layout::kExceptionReturn) return exception_return();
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
  uint16_t cs = uint16_t(reg(UC_X86_REG_CS));
  uint32_t eip = reg(UC_X86_REG_EIP);
  uint32_t base = uc_ == uc32_ ? seg_base(cs).value_or(0) : uint32_t(cs) << 4;
  if (!mapped(base + eip, 2)) return false;
  const uint8_t* p = at(base + eip);
  if (p[0] != 0x0F || p[1] != 0x31) return false;
  charge();
  Nanos now = m_.now();
  reset_exception_state();
  set_reg(UC_X86_REG_EAX, uint32_t(now));
  set_reg(UC_X86_REG_EDX, uint32_t(now >> 32));
  set_reg(UC_X86_REG_EIP, eip + 2);
  recompute_deadline();
  return true;
}

void Engine::Impl::reset_exception_state() {
  if (old_exception_offset_ < 0) return;
  uc_context_save(uc_, scratch_);
  int32_t none = -1;
  std::memcpy(reinterpret_cast<uint8_t*>(scratch_) + old_exception_offset_, &none, 4);
  uc_context_restore(uc_, scratch_);
}

uint32_t Engine::Impl::host_stack_top(uint32_t ss, uint32_t esp) const {
  // Room a handler may have used on the host's stack before it moved away.
  constexpr uint32_t kGap = 1024;
  if (uint16_t(ss) == kIrqStackSel) return esp & ~3u;
  uint32_t top = host_layout::kIrqStackSize;
  if (!interrupted_.empty()) top = std::min(top, interrupted_.back().frame);
  if (!exception_frames_.empty()) top = std::min(top, exception_frames_.back());
  if (top == host_layout::kIrqStackSize) return top;
  return top > kGap ? top - kGap : 0;
}

bool Engine::Impl::deliver_exception(uint32_t vector, uint32_t code) {
  Client* c = client();
  if (!c || vector >= 32 || uc_ != uc32_) return false;
  FarPtr h = c->exceptions[vector];
  if (h.sel == kHostCodeSel && h.off == host_layout::default_handler(int(vector))) return false;
  if (exception_frames_.size() >= 4) return false;  // a handler that faults again and again
  uint32_t ss = reg(UC_X86_REG_SS) & 0xFFFF, esp = reg(UC_X86_REG_ESP);
  uint32_t top = host_stack_top(ss, esp);
  if (top < 96) return false;
  top -= 32;
  // Return address into the host, error code, then where the exception
  // happened: EIP, CS, EFLAGS, ESP, SS (the handler may change them).
  uint32_t f = host_base_ + host_layout::kIrqStack + top;
  uint32_t eflags = reg(UC_X86_REG_EFLAGS);
  wr32(f, host_layout::kExceptionReturn), wr32(f + 4, kHostCodeSel), wr32(f + 8, code);
  wr32(f + 12, reg(UC_X86_REG_EIP)), wr32(f + 16, reg(UC_X86_REG_CS) & 0xFFFF), wr32(f + 20, eflags);
  wr32(f + 24, esp), wr32(f + 28, ss);
  reset_exception_state();
  PmState to = current_pm();
  to.ss = kIrqStackSel, to.esp = top, to.cs = h.sel, to.eip = h.off, to.eflags = eflags & ~(kFlagIf | kFlagTf);
  exception_frames_.push_back(top);
  return resume_pm(to) || true;  // a refused handler has made its own report
}

void Engine::Impl::exception_return() {
  if (exception_frames_.empty()) return fault("exception return with no exception in progress", false, 0);
  uint32_t f = host_base_ + host_layout::kIrqStack + exception_frames_.back();
  exception_frames_.pop_back();
  PmState to = current_pm();
  to.eip = rd32(f + 12), to.cs = rd32(f + 16), to.eflags = rd32(f + 20), to.esp = rd32(f + 24), to.ss = rd32(f + 28);
  resume_pm(to);
}

void Engine::Impl::fault(const std::string& what, bool has_code, uint32_t code, const std::string& detail) {
  uint16_t cs = uint16_t(reg(UC_X86_REG_CS));
  std::string line = what + " at " + hex(cs, 4) + ":" + hex(report_eip_ ? *report_eip_ : reg(UC_X86_REG_EIP), 8);
  report_eip_.reset();
  if (has_code && (code & 0xFFF8)) line += ", selector " + hex(code & 0xFFFC, 4);
  line += detail;
  if (uc_ == uc16_) line += " (real mode)";
  result_ = RunResult{RunResult::kFault, 0, line};
  uc_emu_stop(uc_);
}

void Engine::Impl::deliver_interrupt() {
  if (!board_.pic().intr()) return;
  uint32_t flags = reg(UC_X86_REG_EFLAGS);
  if (!(flags & kFlagIf)) return;
  int vector = board_.pic().acknowledge();
  ++stats_.interrupts;
  if (uc_ == uc16_) {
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
  Interrupted was{reg(UC_X86_REG_SS), reg(UC_X86_REG_ESP), reg(UC_X86_REG_CS), reg(UC_X86_REG_EIP), flags};
  bool nested = !interrupted_.empty() || !exception_frames_.empty();
  PmState to = current_pm();
  to.eflags = flags & ~(kFlagIf | kFlagTf), to.cs = h.sel, to.eip = h.off;
  if (nested && uint16_t(was.ss) != kIrqStackSel) {
    const Descriptor* ss = cached_descriptor(uint16_t(was.ss));
    bool big = ss && (ss->flags & kFlagBig);
    uint32_t esp = big ? was.esp - 12 : ((was.esp & 0xFFFF0000u) | uint16_t(was.esp - 12));
    uint32_t off = big ? esp : uint16_t(esp);
    if (!ss || off > ss->limit || ss->limit - off < 11 || !mapped(ss->base + off, 12))
      return fault("stack fault (#SS) delivering interrupt " + hex(uint32_t(vector), 2), false, 0);
    uint32_t frame = ss->base + off;
    wr32(frame, host_layout::kIrqReturn);
    wr32(frame + 4, kHostCodeSel);
    wr32(frame + 8, flags);
    was.frame = interrupted_.empty() ? host_layout::kIrqStackSize : interrupted_.back().frame;
    interrupted_.push_back(was);
    to.esp = esp;
    resume_pm(to);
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
  interrupted_.push_back(was);
  to.ss = kIrqStackSel, to.esp = top;
  resume_pm(to);
}

Engine::Impl::PmState Engine::Impl::current_pm() {
  return PmState{reg(UC_X86_REG_EIP), reg(UC_X86_REG_CS) & 0xFFFF, reg(UC_X86_REG_EFLAGS), reg(UC_X86_REG_ESP),
                 reg(UC_X86_REG_SS) & 0xFFFF, uint16_t(reg(UC_X86_REG_DS)), uint16_t(reg(UC_X86_REG_ES)),
                 uint16_t(reg(UC_X86_REG_FS)), uint16_t(reg(UC_X86_REG_GS))};
}

// At ring 3, the protected-mode engine loads ring-3 selectors with the
// CPU's own checks.
bool Engine::Impl::resume_pm(const PmState& s) {
  bool ok = set_seg(UC_X86_REG_SS, uint16_t(s.ss));
  set_reg(UC_X86_REG_ESP, s.esp);
  ok = ok && set_seg(UC_X86_REG_CS, uint16_t(s.cs));
  set_reg(UC_X86_REG_EIP, s.eip);
  set_reg(UC_X86_REG_EFLAGS, s.eflags);
  ok = ok && set_seg(UC_X86_REG_DS, s.ds) && set_seg(UC_X86_REG_ES, s.es) && set_seg(UC_X86_REG_FS, s.fs) &&
       set_seg(UC_X86_REG_GS, s.gs);
  if (!ok)
    fault("control transfer to " + hex(s.cs, 4) + ":" + hex(s.eip, 8) + " with stack " + hex(s.ss, 4) + ":" +
              hex(s.esp, 8) + ", which the CPU refuses",
          false, 0);
  return ok;
}

void Engine::Impl::irq_return() {
  if (interrupted_.empty()) return fault("interrupt return with no interrupt in progress", false, 0);
  Interrupted was = interrupted_.back();
  interrupted_.pop_back();
  PmState to = current_pm();
  to.ss = was.ss, to.esp = was.esp, to.cs = was.cs, to.eip = was.eip, to.eflags = was.eflags;
  resume_pm(to);
}

// ----------------------------------------------------------- run loop ----
RunResult Engine::Impl::run(uint64_t limit_ns) {
  result_.reset();
  Nanos end = limit_ns == UINT64_MAX ? UINT64_MAX : m_.now() + limit_ns;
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
    deliver_interrupt();
    if (result_) break;
    deadline_ = std::min(end, m_.next_event_or(kMaxSlice));
    if (stop_requested_) deadline_ = 0;
    unmapped_ = false;
      // The real-mode engine takes the start as CS * 16 + IP.
    uint64_t begin = reg(UC_X86_REG_EIP);
    if (uc_ == uc16_) begin += uint64_t(reg(UC_X86_REG_CS) & 0xFFFF) * 16;
    ++stats_.slices;
    uc_err e = uc_emu_start(uc_, begin, UINT64_MAX, 0, 0);
    undo_writes();
    charge();
    if (result_) break;
    if (e == UC_ERR_INSN_INVALID) {
      if (!deliver_exception(6, 0)) fault("invalid opcode (#UD)", false, 0);
    } else if ((e == UC_ERR_READ_UNMAPPED || e == UC_ERR_WRITE_UNMAPPED || e == UC_ERR_FETCH_UNMAPPED) &&
               (set_reg(UC_X86_REG_CR2, unmapped_at_),
                deliver_exception(14, 4 | (e == UC_ERR_WRITE_UNMAPPED ? 2 : 0) | (e == UC_ERR_FETCH_UNMAPPED ? 16 : 0)))) {
      // the client's page-fault handler runs
    } else if (e == UC_ERR_READ_UNMAPPED || e == UC_ERR_WRITE_UNMAPPED || e == UC_ERR_FETCH_UNMAPPED) {
      const char* kind = e == UC_ERR_FETCH_UNMAPPED ? "fetch" : e == UC_ERR_READ_UNMAPPED ? "read" : "write";
      fault("page fault (#PF)", false, 0,
            std::string(", linear ") + hex(unmapped_at_, 8) + " (" + kind + "), where nothing is mapped");
    } else if (e != UC_ERR_OK) {
      fault(std::string("the CPU stopped: ") + uc_strerror(e), false, 0);
    }
  }
  return *result_;
}

// ------------------------------------------------------------- Engine ----
Engine::Engine(Board& board) : impl_(std::make_unique<Impl>(board)) {}
Engine::~Engine() = default;
void Engine::set_dos(DosHooks hooks) { impl_->dos_ = std::move(hooks); }
void Engine::start(const ProgramStart& s) { impl_->start(s); }
RunResult Engine::run() { return impl_->run(UINT64_MAX); }
RunResult Engine::run_for(uint64_t duration_ns) { return impl_->run(duration_ns); }
void Engine::stop() {
  impl_->stop_requested_ = true;
  impl_->deadline_ = 0;
}
const EngineStats& Engine::stats() const { return impl_->stats_; }
std::string Engine::where() const {
  return hex(impl_->reg(UC_X86_REG_CS) & 0xFFFF, 4) + ":" + hex(impl_->reg(UC_X86_REG_EIP), 8) +
         (impl_->protected_mode() ? " (protected mode)" : " (real mode)");
}
uint8_t* Engine::linear(uint32_t address, uint32_t size) {
  return impl_->mapped(address, size) ? impl_->at(address) : nullptr;
}
uint32_t Engine::ram_size() const { return impl_->ram_size_; }

}  // namespace sim::emu
