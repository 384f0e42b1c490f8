// The DPMI 0.9 host: detection (INT 2Fh AX=1687h), the switch of a real-mode
// program into a 32-bit protected-mode client at ring 3, the INT 31h
// services, and what happens to protected-mode INT n. Failures set the carry
// flag with an error code in AX (the DPMI 1.0 codes, where 0.9 names none).
#include <algorithm>
#include <cstring>
#include <tuple>

#include "sim/bios/bios.h"
#include "sim/dpmi/dpmi_host.h"
#include "sim/emu/engine_impl.h"

namespace sim::emu {
namespace {

constexpr uint16_t kUnsupported = 0x8001;
constexpr uint16_t kInvalidState = 0x8002;
constexpr uint16_t kDescriptorUnavailable = 0x8011;
constexpr uint16_t kLinearUnavailable = 0x8012;
constexpr uint16_t kPhysicalUnavailable = 0x8013;
constexpr uint16_t kInvalidValue = 0x8021;
constexpr uint16_t kInvalidSelector = 0x8022;
constexpr uint16_t kInvalidHandle = 0x8023;
constexpr uint16_t kInvalidLinear = 0x8025;
constexpr uint16_t kPrivateParagraphs = 0x0010;

constexpr uint8_t kUserData = kAccPresent | kAccDpl3 | kAccCodeData | kAccReadWrite;
constexpr uint8_t kUserCode = kAccPresent | kAccDpl3 | kAccCodeData | kAccCode | kAccReadWrite;

uint32_t pair(uint32_t hi, uint32_t lo) { return (hi & 0xFFFF) << 16 | (lo & 0xFFFF); }

}  // namespace

Client* Engine::Impl::client() {
  if (state_.programs.empty() || !state_.programs.back().client) return nullptr;
  auto it = state_.clients.find(state_.programs.back().client);
  return it == state_.clients.end() ? nullptr : &it->second;
}

uint16_t Engine::Impl::selector_of_segment(uint16_t segment) {
  auto it = state_.seg_selectors.find(segment);
  if (it == state_.seg_selectors.end()) {
    int sel = alloc_ldt(1, dpmi::Ldt::kHost);
    if (sel < 0) return 0;
    write_ldt(sel >> 3, make_segment(uint32_t(segment) << 4, 0xFFFF, kUserData, false));
    it = state_.seg_selectors.emplace(segment, uint16_t(sel)).first;
  }
  return it->second;
}

int Engine::Impl::alloc_ldt(int count, int owner) {
  int first = state_.ldt.allocate(count, owner);
  if (first < 0) return -1;
  for (int i = 0; i < count; ++i) write_ldt(first + i, make_segment(0, 0, kUserData, true));
  return dpmi::selector_of(first);
}

void Engine::Impl::write_dos_block_ldt(int first, int count, uint16_t segment, uint16_t paragraphs) {
  for (int i = 0; i < count; ++i) {
    dpmi::Span span = dpmi::dos_block_span(segment, paragraphs, i);
    write_ldt(first + i, make_segment(span.base, span.limit, kUserData, false));
  }
}

bool Engine::Impl::ldt_owned(uint16_t sel) const {
  if (!(sel & 4) || (sel & 3) != 3) return false;
  int owner = state_.ldt.owner(dpmi::index_of(sel));
  return owner > 0 && !state_.programs.empty() && owner == state_.programs.back().client;
}

bool Engine::Impl::dpmi_fail(uint16_t code) {
  regs_.set_ax(code);
  regs_.set_carry(true);
  return false;
}

bool Engine::Impl::dpmi_ok() {
  regs_.set_carry(false);
  return true;
}

void Engine::Impl::free_client(int id) {
  auto it = state_.clients.find(id);
  if (it == state_.clients.end()) return;
  Client& c = it->second;
  c.release_locks(board_.dpmi());
  for (uint32_t linear : c.mappings) {
    auto m = state_.mmio_maps.find(linear);
    if (m != state_.mmio_maps.end()) {
      uc_mem_unmap(uc32_, linear & ~0xFFFu, uint64_t(m->second) * 0x1000);
      state_.mmio_maps.erase(m);
      state_.mmio_ctx.erase(linear);
    }
    board_.dpmi().unmap_physical(linear);
  }
  state_.blocks.release(id);
  // Its DOS blocks are its program's: DOS frees them at the program's end.
  state_.dos_blocks.release(id);
  for (int index : state_.ldt.release(id)) write_ldt(index, Descriptor{});
  state_.clients.erase(it);
  state_.interrupted.clear();
  state_.exception_frames.clear();
}

// ------------------------------------------------------ detection --------
void Engine::Impl::dpmi_detect() {
  regs_.set_ax(0);                                                    // a host is there
  regs_.set(UC_X86_REG_EBX, (regs_.get(UC_X86_REG_EBX) & 0xFFFF0000u) | 1);  // 32-bit clients
  regs_.set(UC_X86_REG_ECX, (regs_.get(UC_X86_REG_ECX) & 0xFFFFFF00u) | 3);  // an i386
  regs_.set(UC_X86_REG_EDX, (regs_.get(UC_X86_REG_EDX) & 0xFFFF0000u) | 0x005A);  // 0.90
  regs_.set(UC_X86_REG_ESI, (regs_.get(UC_X86_REG_ESI) & 0xFFFF0000u) | kPrivateParagraphs);
  regs_.set_seg(UC_X86_REG_ES, kBiosSeg);
  regs_.set(UC_X86_REG_EDI, (regs_.get(UC_X86_REG_EDI) & 0xFFFF0000u) | kDpmiEntry);
}

// The far call to the entry: real mode in, 16-bit protected mode at ring 3
// out (the caller's code goes on behind its call), its segments turned into
// selectors of the same bases.
void Engine::Impl::dpmi_enter() {
  uint16_t ss = uint16_t(regs_.get(UC_X86_REG_SS));
  uint16_t sp = uint16_t(regs_.get(UC_X86_REG_ESP));
  uint16_t ret_ip = rd16(real_linear(ss, sp));
  uint16_t ret_cs = rd16(real_linear(ss, uint16_t(sp + 2)));
  if (!(regs_.ax() & 1) || state_.programs.empty() || state_.programs.back().client) {
    regs_.set_carry(true);  // 16-bit clients are not served; a client enters once
    return;
  }
  Program& prog = state_.programs.back();
  int id = state_.next_client++;
  Client& c = state_.clients[id];
  c.id = id;
  c.psp = prog.start.psp;
  c.set_defaults(host_layout::default_handler);
  prog.client = id;
  prog.real24_at_entry = rd32(0x24 * 4);

  auto segment_selector = [&](uint16_t seg, uint32_t limit, uint8_t access, bool big = false) -> uint16_t {
    int sel = alloc_ldt(1, id);
    if (sel < 0) return 0;
    write_ldt(sel >> 3, make_segment(uint32_t(seg) << 4, limit, access, big));
    return uint16_t(sel);
  };
  // The client's stack is a 32-bit one: its ESP is the real-mode SP with
  // the high word 0, and stays so (a 16-bit stack would keep the high word
  // of the host's own ESP through the switch).
  uint16_t ds = uint16_t(regs_.get(UC_X86_REG_DS));
  uint16_t cs_sel = segment_selector(ret_cs, 0xFFFF, kUserCode);
  uint16_t ds_sel = segment_selector(ds, 0xFFFF, kUserData, ss == ds);
  uint16_t ss_sel = ss == ds ? ds_sel : segment_selector(ss, 0xFFFF, kUserData, true);
  uint16_t psp_sel = segment_selector(c.psp, 0xFF, kUserData);
  // The environment's segment in the PSP becomes a selector of 64 KiB,
  // whatever the size of its block.
  uint16_t env = rd16(real_linear(c.psp, 0x2C));
  if (env) {
    uint16_t env_sel = segment_selector(env, 0xFFFF, kUserData);
    wr16(real_linear(c.psp, 0x2C), env_sel);
  }
  if (!cs_sel || !ds_sel || !ss_sel || !psp_sel) {
    free_client(id);
    prog.client = 0;
    regs_.set_carry(true);
    return;
  }

  // The protected-mode engine at ring 0 with the host's tables, then an
  // IRETD from the ring-0 trampoline to the client at ring 3.
  using namespace host_layout;
  uint32_t flags = (regs_.get(UC_X86_REG_EFLAGS) & kFlagIf) | 0x3002;  // IOPL 3: CLI, STI, IN, OUT
  uint16_t ret_sp = uint16_t(sp + 4);
  uc_context_restore(uc32_, pristine32_);
  switch_to(uc32_);
  uc_x86_mmr gdtr{0, host_base_ + kGdt, kGdtEntries * 8 - 1, 0};
  uc_x86_mmr idtr{0, host_base_ + kIdt, 256 * 8 - 1, 0};
  uc_x86_mmr ldtr{kLdtSel, host_base_ + kLdt, kLdtEntries * 8 - 1, 0x82};
  uc_x86_mmr tr{kTssSel, host_base_ + kTss, 0x67, 0x8B};
  uc_reg_write(uc(), UC_X86_REG_GDTR, &gdtr);
  uc_reg_write(uc(), UC_X86_REG_IDTR, &idtr);
  uc_reg_write(uc(), UC_X86_REG_LDTR, &ldtr);
  uc_reg_write(uc(), UC_X86_REG_TR, &tr);
  regs_.set(UC_X86_REG_CR4, 0x4);
  bool ok = regs_.set_seg(UC_X86_REG_CS, kRing0CodeSel) && regs_.set_seg(UC_X86_REG_SS, kRing0DataSel);
  uint32_t frame = host_base_ + kRing0StackTop - 20;
  wr32(frame, ret_ip);
  wr32(frame + 4, cs_sel);
  wr32(frame + 8, flags);
  wr32(frame + 12, ret_sp);
  wr32(frame + 16, ss_sel);
  regs_.set(UC_X86_REG_ESP, frame);
  ok = ok && regs_.set_seg(UC_X86_REG_DS, ds_sel) && regs_.set_seg(UC_X86_REG_ES, psp_sel) && regs_.set_seg(UC_X86_REG_FS, 0) &&
       regs_.set_seg(UC_X86_REG_GS, 0);
  regs_.set(UC_X86_REG_EFLAGS, 0x0002);
  regs_.set(UC_X86_REG_EIP, host_base_ + kRing0Code);
  if (!ok) fault("the switch to protected mode failed", false, 0);
  code_.forget();
}

// --------------------------------------------- protected-mode INT n ------
void Engine::Impl::pm_int(int vector) {
  if (vector == 0x31) return dpmi_int31();
  Client* c = client();
  if (c && !(c->vectors[vector].sel == kHostCodeSel &&
             c->vectors[vector].off == host_layout::default_handler(vector))) {
    // The client's own handler, on the stack the INT was executed on.
    FarPtr h = c->vectors[vector];
    auto push = client_push(12);
    if (!push) return fault("stack fault (#SS) calling the handler of INT " + hex(uint32_t(vector), 2), false, 0);
    wr32(push->linear, regs_.get(UC_X86_REG_EIP));
    wr32(push->linear + 4, regs_.get(UC_X86_REG_CS));
    wr32(push->linear + 8, regs_.get(UC_X86_REG_EFLAGS));
    PmState to = current_pm();
    to.esp = push->esp, to.eflags &= ~kFlagIf, to.cs = h.sel, to.eip = h.off;
    resume_pm(to);
    return;
  }
  if (vector == 0x21) {
    // Reflected to DOS in real mode, registers as they are.
    RealModeCall r = reflected_registers(c ? c->psp : 0);
    DosOutcome o = dos(r);
    if (outcome(o, Program::Call::kReflectedInt21, r, 0)) load_reflected(r);
  }
  // Anything else goes to the BIOS, which has nothing to do.
}

// A default handler entered: a client chained to it, or called it.
void Engine::Impl::pm_default(int vector) {
  if ((vector >= 0x08 && vector <= 0x0F) || (vector >= 0x70 && vector <= 0x77)) {
    charge();
    board_.bios().handle(vector < 0x70 ? vector - 0x08 : vector - 0x68);
  }
}

// --------------------------------------------------------- INT 31h -------
namespace {

// One INT 31h call of a client: its registers as the call found them, and
// one function per service (the table below names them by number).
class Int31 {
 public:
  Int31(Engine::Impl& host, Client& client)
      : e(host), c(&client), fn(host.regs_.ax()), ebx(host.regs_.get(UC_X86_REG_EBX)),
        ecx(host.regs_.get(UC_X86_REG_ECX)), edx(host.regs_.get(UC_X86_REG_EDX)),
        esi(host.regs_.get(UC_X86_REG_ESI)), edi(host.regs_.get(UC_X86_REG_EDI)), bx(uint16_t(ebx)),
        cx(uint16_t(ecx)), dx(uint16_t(edx)) {}

  void allocate_descriptors();
  void free_descriptor();
  void segment_to_descriptor();
  void selector_increment();
  void get_base();
  void set_base();
  void set_limit();
  void set_access();
  void create_alias();
  void get_set_descriptor();
  void allocate_dos();
  void free_dos();
  void resize_dos();
  void get_real_vector();
  void set_real_vector();
  void get_handler();
  void set_handler();
  void simulate_real_int();
  void version();
  void free_memory();
  void allocate_or_resize_block();
  void free_block();
  void lock_or_unlock();
  void map_physical();
  void unmap_physical();
  void virtual_interrupts();

 private:
  void set16(int r, uint16_t v) { e.regs_.set16(r, v); }
  // DOS refused a memory call made for the client: its code in AX, the
  // largest block it has in BX, carry set.
  void dos_refused(const RealModeCall& r) {
    e.regs_.set_ax(uint16_t(r.eax));
    set16(UC_X86_REG_EBX, uint16_t(r.ebx));
    e.regs_.set_carry(true);
  }
  // The client's structure at ES:EDI: within ES's limit (the host reaches
  // it through the client's selector, as the client would) and in RAM;
  // none when it is not.
  std::optional<uint32_t> es_edi(uint32_t size) const;

  Engine::Impl& e;
  Client* c;
  const uint16_t fn;
  const uint32_t ebx, ecx, edx, esi, edi;
  const uint16_t bx, cx, dx;
};

std::optional<uint32_t> Int31::es_edi(uint32_t size) const {
  auto d = e.descriptor(uint16_t(e.regs_.get(UC_X86_REG_ES)));
  if (!d || !d->present() || !(d->access & kAccCodeData)) return std::nullopt;
  bool down = d->is_data() && (d->access & kAccConforming);  // expand-down: above the limit
  uint32_t top = down ? ((d->flags & kFlagBig) ? 0xFFFFFFFFu : 0xFFFFu) : d->limit;
  if ((down && edi <= d->limit) || edi > top || top - edi < size - 1) return std::nullopt;
  uint32_t linear = d->base + edi;
  if (linear < d->base || !e.client_range(linear, size)) return std::nullopt;
  return linear;
}

// 0000h allocate LDT descriptors
void Int31::allocate_descriptors() {
  if (cx == 0) return (void)e.dpmi_fail(kInvalidValue);
  int sel = e.alloc_ldt(cx, c->id);
  if (sel < 0) return (void)e.dpmi_fail(kDescriptorUnavailable);
  e.regs_.set_ax(uint16_t(sel));
  e.dpmi_ok();
}

// 0001h free LDT descriptor; a DOS block's go with the block (0x0101)
void Int31::free_descriptor() {
  if (!e.ldt_owned(bx) || e.state_.dos_blocks.holds(bx)) return (void)e.dpmi_fail(kInvalidSelector);
  e.state_.ldt.free(bx >> 3);
  e.write_ldt(bx >> 3, Descriptor{});
  e.dpmi_ok();
}

// 0002h segment to descriptor
void Int31::segment_to_descriptor() {
  uint16_t sel = e.selector_of_segment(bx);
  if (!sel) return (void)e.dpmi_fail(kDescriptorUnavailable);
  e.regs_.set_ax(sel);
  e.dpmi_ok();
}

// 0003h selector increment
void Int31::selector_increment() {
  e.regs_.set_ax(8);
  e.dpmi_ok();
}

// 0006h get segment base
void Int31::get_base() {
  auto d = (bx & 4) && (e.ldt_owned(bx) || e.state_.ldt.owner(bx >> 3) == dpmi::Ldt::kHost)
               ? e.descriptor(bx)
               : std::nullopt;
  if (!d) return (void)e.dpmi_fail(kInvalidSelector);
  set16(UC_X86_REG_ECX, uint16_t(d->base >> 16));
  set16(UC_X86_REG_EDX, uint16_t(d->base));
  e.dpmi_ok();
}

// 0007h set segment base
void Int31::set_base() {
  if (!e.ldt_owned(bx)) return (void)e.dpmi_fail(kInvalidSelector);
  Descriptor d = *e.descriptor(bx);
  d.base = pair(cx, dx);
  e.write_ldt(bx >> 3, d);
  e.dpmi_ok();
}

// 0008h set segment limit
void Int31::set_limit() {
  if (!e.ldt_owned(bx)) return (void)e.dpmi_fail(kInvalidSelector);
  uint32_t limit = pair(cx, dx);
  if (limit > 0xFFFFF && (limit & 0xFFF) != 0xFFF) return (void)e.dpmi_fail(kInvalidValue);
  Descriptor d = *e.descriptor(bx);
  d.limit = limit;
  d.flags = uint8_t((d.flags & ~kFlagGranular) | (limit > 0xFFFFF ? kFlagGranular : 0));
  e.write_ldt(bx >> 3, d);
  e.dpmi_ok();
}

// 0009h set access rights
void Int31::set_access() {
  if (!e.ldt_owned(bx)) return (void)e.dpmi_fail(kInvalidSelector);
  uint8_t acc = uint8_t(cx), ext = uint8_t(cx >> 8);
  // Only code or data segments at the client's level; the reserved bit
  // of the extended byte clear.
  if (!(acc & kAccCodeData) || ((acc >> 5) & 3) != 3 || (ext & 0x20))
    return (void)e.dpmi_fail(kInvalidValue);
  Descriptor d = *e.descriptor(bx);
  d.access = acc;
  d.flags = uint8_t((ext >> 4) & 0xD);
  if (d.flags & kFlagGranular) d.limit |= 0xFFF;
  e.write_ldt(bx >> 3, d);
  e.dpmi_ok();
}

// 000Ah create alias
void Int31::create_alias() {
  auto d = e.descriptor(bx);
  bool ok = d && d->present() && (d->is_code() || d->is_data()) && (e.ldt_owned(bx) || bx == e.regs_.get(UC_X86_REG_CS));
  if (!ok) return (void)e.dpmi_fail(kInvalidSelector);
  int sel = e.alloc_ldt(1, c->id);
  if (sel < 0) return (void)e.dpmi_fail(kDescriptorUnavailable);
  Descriptor a = *d;
  a.access = kUserData;
  e.write_ldt(sel >> 3, a);
  e.regs_.set_ax(uint16_t(sel));
  e.dpmi_ok();
}

// 000Bh get descriptor; 000Ch set descriptor
void Int31::get_set_descriptor() {
  if (!e.ldt_owned(bx)) return (void)e.dpmi_fail(kInvalidSelector);
  auto where = es_edi(8);
  if (!where) return (void)e.dpmi_fail(kInvalidValue);
  uint32_t buf = *where;
  uint32_t slot = e.host_base_ + host_layout::kLdt + 8 * (bx >> 3);
  if (fn == 0x000B) {
    std::memcpy(e.at(buf), e.at(slot), 8);
  } else {
    uint64_t raw;
    std::memcpy(&raw, e.at(buf), 8);
    Descriptor d = decode(raw);
    if (!(d.access & kAccCodeData) || d.dpl() != 3) return (void)e.dpmi_fail(kInvalidValue);
    e.write_ldt_raw(bx >> 3, raw);
  }
  e.dpmi_ok();
}

// 0100h allocate DOS memory: DOS's own AH=48h
void Int31::allocate_dos() {
  // No descriptor is as small as no bytes: its limit would wrap to 4 GiB.
  if (bx == 0) return (void)e.dpmi_fail(kInvalidValue);
  RealModeCall r{};
  r.eax = 0x4800, r.ebx = bx;
  e.dos(r);
  if (r.flags & kFlagCarry) return dos_refused(r);
  uint16_t seg = uint16_t(r.eax);
  int count = dpmi::dos_block_descriptors(bx);
  int sel = e.alloc_ldt(count, c->id);
  if (sel < 0) {
    RealModeCall f{};
    f.eax = 0x4900, f.es = seg;
    e.dos(f);
    return (void)e.dpmi_fail(kDescriptorUnavailable);
  }
  e.write_dos_block_ldt(sel >> 3, count, seg, bx);
  e.state_.dos_blocks.add(uint16_t(sel), dpmi::DosBlock{seg, bx, uint16_t(count), c->id});
  e.regs_.set_ax(seg);
  set16(UC_X86_REG_EDX, uint16_t(sel));
  e.dpmi_ok();
}

// 0101h free DOS memory: the block 0x0100 gave with this selector
void Int31::free_dos() {
  const dpmi::DosBlock* block = e.state_.dos_blocks.find(dx);
  if (!block || block->owner != c->id || !e.ldt_owned(dx)) return (void)e.dpmi_fail(kInvalidSelector);
  RealModeCall f{};
  f.eax = 0x4900, f.es = block->segment;
  e.dos(f);
  if (f.flags & kFlagCarry) return (void)e.dpmi_fail(uint16_t(f.eax));
  for (int i = 0; i < block->descriptors; ++i) {
    int index = (dx >> 3) + i;
    if (e.state_.ldt.owner(index) == c->id) {
      e.state_.ldt.free(index);
      e.write_ldt(index, Descriptor{});
    }
  }
  e.state_.dos_blocks.erase(dx);
  e.dpmi_ok();
}

// 0102h resize DOS memory block: DOS's own AH=4Ah, its descriptors following
void Int31::resize_dos() {
  dpmi::DosBlock* block = e.state_.dos_blocks.find(dx);
  if (!block || block->owner != c->id || !e.ldt_owned(dx)) return (void)e.dpmi_fail(kInvalidSelector);
  if (bx == 0) return (void)e.dpmi_fail(kInvalidValue);
  dpmi::DosBlock& b = *block;
  const int first = dx >> 3;
  const int count = dpmi::dos_block_descriptors(bx);
  // A block that grows past 64 KiB needs the descriptors right after
  // its own.
  for (int i = b.descriptors; i < count; ++i)
    if (!e.state_.ldt.free_at(first + i))
      return (void)e.dpmi_fail(kDescriptorUnavailable);
  RealModeCall r{};
  r.eax = 0x4A00, r.ebx = bx, r.es = b.segment;
  e.dos(r);
  if (r.flags & kFlagCarry) return dos_refused(r);
  for (int i = count; i < b.descriptors; ++i) {
    e.state_.ldt.free(first + i);
    e.write_ldt(first + i, Descriptor{});
  }
  for (int i = b.descriptors; i < count; ++i) e.state_.ldt.take(first + i, c->id);
  e.write_dos_block_ldt(first, count, b.segment, bx);
  b.descriptors = uint16_t(count);
  b.paragraphs = bx;
  e.dpmi_ok();
}

// 0200h get real-mode interrupt vector
void Int31::get_real_vector() {
  set16(UC_X86_REG_ECX, e.rd16(uint32_t(bx & 0xFF) * 4 + 2));
  set16(UC_X86_REG_EDX, e.rd16(uint32_t(bx & 0xFF) * 4));
  e.dpmi_ok();
}

// 0201h set real-mode interrupt vector
void Int31::set_real_vector() {
  e.wr16(uint32_t(bx & 0xFF) * 4, dx);
  e.wr16(uint32_t(bx & 0xFF) * 4 + 2, cx);
  e.dpmi_ok();
}

// 0202h get processor exception handler; 0204h get protected-mode interrupt vector
void Int31::get_handler() {
  int v = bx & 0xFF;
  if (fn == 0x0202 && v > 0x1F) return (void)e.dpmi_fail(kInvalidValue);
  FarPtr p = fn == 0x0202 ? c->exceptions[v] : c->vectors[v];
  set16(UC_X86_REG_ECX, p.sel);
  e.regs_.set(UC_X86_REG_EDX, p.off);
  e.dpmi_ok();
}

// 0203h set processor exception handler; 0205h set protected-mode interrupt vector
void Int31::set_handler() {
  int v = bx & 0xFF;
  if (fn == 0x0203 && v > 0x1F) return (void)e.dpmi_fail(kInvalidValue);
  // The selector must be code the client may run (or the host's own).
  auto d = e.descriptor(cx);
  bool code = cx == kHostCodeSel || (d && d->present() && d->is_code() && d->dpl() == 3 && (cx & 4) &&
                                     e.state_.ldt.owner(cx >> 3) == c->id);
  if (!code) return (void)e.dpmi_fail(kInvalidSelector);
  (fn == 0x0203 ? c->exceptions[v] : c->vectors[v]) = FarPtr{cx, edx};
  e.dpmi_ok();
}

// 0300h simulate real-mode interrupt
void Int31::simulate_real_int() {
  RealModeCall r;
  auto where = es_edi(sizeof r);
  if (!where || (bx >> 8) != 0) return (void)e.dpmi_fail(kInvalidValue);
  uint32_t at_rec = *where;
  std::memcpy(&r, e.at(at_rec), sizeof r);
  int v = bx & 0xFF;
  bool handled = false;
  e.sim_real_int(r, v, &handled);
  if (!handled) return;  // a child program runs, or &e one ended
  std::memcpy(e.at(at_rec), &r, sizeof r);
  e.dpmi_ok();
}

// 0400h version
void Int31::version() {
  e.regs_.set_ax(0x005A);
  set16(UC_X86_REG_EBX, 0x0003);  // 32-bit host, interrupts reflected in real mode, no virtual memory
  e.regs_.set(UC_X86_REG_ECX, (e.regs_.get(UC_X86_REG_ECX) & 0xFFFFFF00u) | 3);
  set16(UC_X86_REG_EDX, 0x0870);
  e.dpmi_ok();
}

// 0500h free memory information
void Int31::free_memory() {
  auto where = es_edi(48);
  if (!where) return (void)e.dpmi_fail(kInvalidValue);
  uint32_t buf = *where;
  const uint32_t lo = e.state_.blocks.low(), hi = e.state_.blocks.high();
  const auto [largest, free_total] = e.state_.blocks.free_space();
  std::memset(e.at(buf), 0xFF, 48);
  e.wr32(buf, largest);
  e.wr32(buf + 4, largest / 4096);
  e.wr32(buf + 8, largest / 4096);
  e.wr32(buf + 0x14, free_total / 4096);
  e.wr32(buf + 0x18, (hi - lo) / 4096);
  e.dpmi_ok();
}

// 0501h allocate memory block; 0503h resize memory block
void Int31::allocate_or_resize_block() {
  uint32_t size = pair(bx, cx);
  if (size == 0) return (void)e.dpmi_fail(kInvalidValue);
  uint32_t handle = pair(esi, edi);
  uint32_t linear;
  if (fn == 0x0503) {
    const dpmi::MemoryBlocks::Block* old = e.state_.blocks.find(handle, c->id);
    if (!old) return (void)e.dpmi_fail(kInvalidHandle);
    auto to = e.state_.blocks.place_resized(handle, size);
    if (!to) return (void)e.dpmi_fail(kPhysicalUnavailable);
    linear = *to;
    if (linear != old->linear) std::memmove(e.at(linear), e.at(old->linear), std::min(old->size, size));
    e.state_.blocks.resized(handle, linear, size);
  } else {
    auto made = e.state_.blocks.allocate(size, c->id);
    if (!made) return (void)e.dpmi_fail(kPhysicalUnavailable);
    std::tie(handle, linear) = *made;
    std::memset(e.at(linear), 0, size);
  }
  set16(UC_X86_REG_EBX, uint16_t(linear >> 16));
  set16(UC_X86_REG_ECX, uint16_t(linear));
  set16(UC_X86_REG_ESI, uint16_t(handle >> 16));
  set16(UC_X86_REG_EDI, uint16_t(handle));
  e.code_.forget();
  e.dpmi_ok();
}

// 0502h free memory block
void Int31::free_block() {
  if (!e.state_.blocks.free(pair(esi, edi), c->id)) return (void)e.dpmi_fail(kInvalidHandle);
  e.code_.forget();
  e.dpmi_ok();
}

// 0600h lock linear region; 0601h unlock linear region
void Int31::lock_or_unlock() {
  uint32_t linear = pair(bx, cx), size = pair(esi, edi);
  if (size == 0 || size - 1 > 0xFFFFFFFFu - linear) return (void)e.dpmi_fail(kInvalidLinear);
  if (fn == 0x0600) {
    if (!e.board_.dpmi().lock(linear, size)) return (void)e.dpmi_fail(kPhysicalUnavailable);
    c->locked(linear, size);
  } else {
    if (!e.board_.dpmi().unlock(linear, size)) return (void)e.dpmi_fail(kInvalidState);
    c->unlocked(linear, size);
  }
  e.dpmi_ok();
}

// 0800h physical address mapping
void Int31::map_physical() {
  uint32_t phys = pair(bx, cx), size = pair(esi, edi);
  auto linear = e.board_.dpmi().map_physical(phys, size);
  if (!linear) return (void)e.dpmi_fail(kInvalidValue);
  uint32_t first = *linear & ~0xFFFu;
  uint32_t pages = ((*linear & 0xFFF) + size + 0xFFF) / 0x1000;
  auto& slot = e.state_.mmio_ctx[*linear];
  slot = std::make_unique<std::pair<Engine::Impl*, uint32_t>>(&e, phys - (*linear - first));
  auto* ctx = slot.get();
  // Device registers hold no code: the emulator maps them without
  // execute rights, and a jump there stops the CPU with a fetch fault.
  if (uc_mmio_map(e.uc32_, first, uint64_t(pages) * 0x1000, mmio_read_cb(), ctx, mmio_write_cb(), ctx) !=
      UC_ERR_OK) {
    e.board_.dpmi().unmap_physical(*linear);
    e.state_.mmio_ctx.erase(*linear);
    return (void)e.dpmi_fail(kLinearUnavailable);
  }
  e.state_.mmio_maps[*linear] = int(pages);
  c->mappings.push_back(*linear);
  set16(UC_X86_REG_EBX, uint16_t(*linear >> 16));
  set16(UC_X86_REG_ECX, uint16_t(*linear));
  e.dpmi_ok();
}

// 0801h free physical address mapping
void Int31::unmap_physical() {
  uint32_t linear = pair(bx, cx);
  auto m = e.state_.mmio_maps.find(linear);
  // Only the client's own mapping (a parent's stays the parent's).
  if (m == e.state_.mmio_maps.end() || std::find(c->mappings.begin(), c->mappings.end(), linear) == c->mappings.end())
    return (void)e.dpmi_fail(kInvalidLinear);
  uc_mem_unmap(e.uc32_, linear & ~0xFFFu, uint64_t(m->second) * 0x1000);
  e.state_.mmio_maps.erase(m);
  e.state_.mmio_ctx.erase(linear);
  e.board_.dpmi().unmap_physical(linear);
  std::erase(c->mappings, linear);
  e.dpmi_ok();
}

// 0900h disable virtual interrupts; 0901h enable; 0902h get state
void Int31::virtual_interrupts() {
  uint32_t f = e.regs_.get(UC_X86_REG_EFLAGS);
  bool was = f & kFlagIf;
  if (fn == 0x0900) f &= ~kFlagIf;
  if (fn == 0x0901) f |= kFlagIf;
  e.regs_.set(UC_X86_REG_EFLAGS, f & ~uint32_t(kFlagCarry));
  e.regs_.set(UC_X86_REG_EAX, (e.regs_.get(UC_X86_REG_EAX) & 0xFFFFFF00u) | (was ? 1 : 0));
  e.intr_check_ = true;
  if (e.inline_time_) e.interrupt_window();
}

struct Service {
  uint16_t fn;
  void (Int31::*run)();
};
// By number, in order; anything else is refused as unsupported.
constexpr Service kServices[] = {
    {0x0000, &Int31::allocate_descriptors},
    {0x0001, &Int31::free_descriptor},
    {0x0002, &Int31::segment_to_descriptor},
    {0x0003, &Int31::selector_increment},
    {0x0006, &Int31::get_base},
    {0x0007, &Int31::set_base},
    {0x0008, &Int31::set_limit},
    {0x0009, &Int31::set_access},
    {0x000A, &Int31::create_alias},
    {0x000B, &Int31::get_set_descriptor},
    {0x000C, &Int31::get_set_descriptor},
    {0x0100, &Int31::allocate_dos},
    {0x0101, &Int31::free_dos},
    {0x0102, &Int31::resize_dos},
    {0x0200, &Int31::get_real_vector},
    {0x0201, &Int31::set_real_vector},
    {0x0202, &Int31::get_handler},
    {0x0203, &Int31::set_handler},
    {0x0204, &Int31::get_handler},
    {0x0205, &Int31::set_handler},
    {0x0300, &Int31::simulate_real_int},
    {0x0400, &Int31::version},
    {0x0500, &Int31::free_memory},
    {0x0501, &Int31::allocate_or_resize_block},
    {0x0502, &Int31::free_block},
    {0x0503, &Int31::allocate_or_resize_block},
    {0x0600, &Int31::lock_or_unlock},
    {0x0601, &Int31::lock_or_unlock},
    {0x0800, &Int31::map_physical},
    {0x0801, &Int31::unmap_physical},
    {0x0900, &Int31::virtual_interrupts},
    {0x0901, &Int31::virtual_interrupts},
    {0x0902, &Int31::virtual_interrupts},
};
constexpr bool in_order() {
  for (size_t i = 1; i < std::size(kServices); ++i)
    if (kServices[i - 1].fn >= kServices[i].fn) return false;
  return true;
}
static_assert(in_order(), "the services by number, for the lookup");

}  // namespace

void Engine::Impl::dpmi_int31() {
  ++stats_.dpmi_calls;
  Client* c = client();
  if (!c) return (void)dpmi_fail(kUnsupported);
  const uint16_t fn = regs_.ax();
  const Service* s = std::lower_bound(std::begin(kServices), std::end(kServices), fn,
                                      [](const Service& a, uint16_t f) { return a.fn < f; });
  if (s == std::end(kServices) || s->fn != fn) return (void)dpmi_fail(kUnsupported);
  Int31 call(*this, *c);
  (call.*(s->run))();
}

// INT n in real mode for a protected-mode client (0x0300): the host's own
// real-mode services; real-mode code of the program itself is not run.
void Engine::Impl::sim_real_int(RealModeCall& r, int vector, bool* handled) {
  *handled = true;
  switch (vector) {
    case 0x21: {
      DosOutcome o = dos(r);
      *handled = outcome(o, Program::Call::kDpmi0300, r, seg_base(uint16_t(regs_.get(UC_X86_REG_ES))).value_or(0) +
                                                              regs_.get(UC_X86_REG_EDI));
      return;
    }
    case 0x1A:
      if (((r.eax >> 8) & 0xFF) == 0) {
        uint32_t ticks = rd32(0x46C);
        r.ecx = (r.ecx & 0xFFFF0000u) | (ticks >> 16);
        r.edx = (r.edx & 0xFFFF0000u) | (ticks & 0xFFFF);
        r.eax = (r.eax & 0xFFFFFF00u) | conv_[0x470];
        conv_[0x470] = 0;
      }
      return;
    default:
      return;
  }
}

}  // namespace sim::emu
