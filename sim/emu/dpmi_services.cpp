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

  auto segment_selector = [&](uint16_t seg, uint32_t limit, uint8_t access) -> uint16_t {
    int sel = alloc_ldt(1, id);
    if (sel < 0) return 0;
    write_ldt(sel >> 3, make_segment(uint32_t(seg) << 4, limit, access, false));
    return uint16_t(sel);
  };
  uint16_t ds = uint16_t(regs_.get(UC_X86_REG_DS));
  uint16_t cs_sel = segment_selector(ret_cs, 0xFFFF, kUserCode);
  uint16_t ds_sel = segment_selector(ds, 0xFFFF, kUserData);
  uint16_t ss_sel = ss == ds ? ds_sel : segment_selector(ss, 0xFFFF, kUserData);
  uint16_t psp_sel = segment_selector(c.psp, 0xFF, kUserData);
  // The environment's segment in the PSP becomes a selector.
  uint16_t env = rd16(real_linear(c.psp, 0x2C));
  if (env) {
    uint32_t paragraphs = rd16(real_linear(uint16_t(env - 1), 3));
    uint16_t env_sel = segment_selector(env, paragraphs ? paragraphs * 16 - 1 : 0xFFFF, kUserData);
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
void Engine::Impl::dpmi_int31() {
  ++stats_.dpmi_calls;
  Client* c = client();
  if (!c) return (void)dpmi_fail(kUnsupported);
  const uint16_t fn = regs_.ax();
  const uint32_t ebx = regs_.get(UC_X86_REG_EBX), ecx = regs_.get(UC_X86_REG_ECX), edx = regs_.get(UC_X86_REG_EDX);
  const uint32_t esi = regs_.get(UC_X86_REG_ESI), edi = regs_.get(UC_X86_REG_EDI);
  const uint16_t bx = uint16_t(ebx), cx = uint16_t(ecx), dx = uint16_t(edx);
  auto set16 = [&](int r, uint16_t v) { regs_.set(r, (regs_.get(r) & 0xFFFF0000u) | v); };
  // The client's structure at ES:EDI: within ES's limit (the host reaches
  // it through the client's selector, as the client would) and in RAM;
  // none when it is not.
  auto es_edi = [&](uint32_t size) -> std::optional<uint32_t> {
    auto d = descriptor(uint16_t(regs_.get(UC_X86_REG_ES)));
    if (!d || !d->present() || !(d->access & kAccCodeData)) return std::nullopt;
    bool down = d->is_data() && (d->access & kAccConforming);  // expand-down: above the limit
    uint32_t top = down ? ((d->flags & kFlagBig) ? 0xFFFFFFFFu : 0xFFFFu) : d->limit;
    if ((down && edi <= d->limit) || edi > top || top - edi < size - 1) return std::nullopt;
    uint32_t linear = d->base + edi;
    if (linear < d->base || !client_range(linear, size)) return std::nullopt;
    return linear;
  };

  switch (fn) {
    case 0x0000: {  // allocate LDT descriptors
      if (cx == 0) return (void)dpmi_fail(kInvalidValue);
      int sel = alloc_ldt(cx, c->id);
      if (sel < 0) return (void)dpmi_fail(kDescriptorUnavailable);
      regs_.set_ax(uint16_t(sel));
      dpmi_ok();
      return;
    }
    case 0x0001:  // free LDT descriptor; a DOS block's go with the block (0x0101)
      if (!ldt_owned(bx) || state_.dos_blocks.holds(bx)) return (void)dpmi_fail(kInvalidSelector);
      state_.ldt.free(bx >> 3);
      write_ldt(bx >> 3, Descriptor{});
      dpmi_ok();
      return;
    case 0x0002: {  // segment to descriptor
      auto it = state_.seg_selectors.find(bx);
      if (it == state_.seg_selectors.end()) {
        int sel = alloc_ldt(1, dpmi::Ldt::kHost);
        if (sel < 0) return (void)dpmi_fail(kDescriptorUnavailable);
        write_ldt(sel >> 3, make_segment(uint32_t(bx) << 4, 0xFFFF, kUserData, false));
        it = state_.seg_selectors.emplace(bx, uint16_t(sel)).first;
      }
      regs_.set_ax(it->second);
      dpmi_ok();
      return;
    }
    case 0x0003:  // selector increment
      regs_.set_ax(8);
      dpmi_ok();
      return;
    case 0x0006: {  // get segment base
      auto d = (bx & 4) && (ldt_owned(bx) || state_.ldt.owner(bx >> 3) == dpmi::Ldt::kHost)
                   ? descriptor(bx)
                   : std::nullopt;
      if (!d) return (void)dpmi_fail(kInvalidSelector);
      set16(UC_X86_REG_ECX, uint16_t(d->base >> 16));
      set16(UC_X86_REG_EDX, uint16_t(d->base));
      dpmi_ok();
      return;
    }
    case 0x0007: {  // set segment base
      if (!ldt_owned(bx)) return (void)dpmi_fail(kInvalidSelector);
      Descriptor d = *descriptor(bx);
      d.base = pair(cx, dx);
      write_ldt(bx >> 3, d);
      dpmi_ok();
      return;
    }
    case 0x0008: {  // set segment limit
      if (!ldt_owned(bx)) return (void)dpmi_fail(kInvalidSelector);
      uint32_t limit = pair(cx, dx);
      if (limit > 0xFFFFF && (limit & 0xFFF) != 0xFFF) return (void)dpmi_fail(kInvalidValue);
      Descriptor d = *descriptor(bx);
      d.limit = limit;
      d.flags = uint8_t((d.flags & ~kFlagGranular) | (limit > 0xFFFFF ? kFlagGranular : 0));
      write_ldt(bx >> 3, d);
      dpmi_ok();
      return;
    }
    case 0x0009: {  // set access rights
      if (!ldt_owned(bx)) return (void)dpmi_fail(kInvalidSelector);
      uint8_t acc = uint8_t(cx), ext = uint8_t(cx >> 8);
      // Only code or data segments at the client's level; the reserved bit
      // of the extended byte clear.
      if (!(acc & kAccCodeData) || ((acc >> 5) & 3) != 3 || (ext & 0x20))
        return (void)dpmi_fail(kInvalidValue);
      Descriptor d = *descriptor(bx);
      d.access = acc;
      d.flags = uint8_t((ext >> 4) & 0xD);
      if (d.flags & kFlagGranular) d.limit |= 0xFFF;
      write_ldt(bx >> 3, d);
      dpmi_ok();
      return;
    }
    case 0x000A: {  // create alias
      auto d = descriptor(bx);
      bool ok = d && d->present() && (d->is_code() || d->is_data()) && (ldt_owned(bx) || bx == regs_.get(UC_X86_REG_CS));
      if (!ok) return (void)dpmi_fail(kInvalidSelector);
      int sel = alloc_ldt(1, c->id);
      if (sel < 0) return (void)dpmi_fail(kDescriptorUnavailable);
      Descriptor a = *d;
      a.access = kUserData;
      write_ldt(sel >> 3, a);
      regs_.set_ax(uint16_t(sel));
      dpmi_ok();
      return;
    }
    case 0x000B:    // get descriptor
    case 0x000C: {  // set descriptor
      if (!ldt_owned(bx)) return (void)dpmi_fail(kInvalidSelector);
      auto where = es_edi(8);
      if (!where) return (void)dpmi_fail(kInvalidValue);
      uint32_t buf = *where;
      uint32_t slot = host_base_ + host_layout::kLdt + 8 * (bx >> 3);
      if (fn == 0x000B) {
        std::memcpy(at(buf), at(slot), 8);
      } else {
        uint64_t raw;
        std::memcpy(&raw, at(buf), 8);
        Descriptor d = decode(raw);
        if (!(d.access & kAccCodeData) || d.dpl() != 3) return (void)dpmi_fail(kInvalidValue);
        write_ldt_raw(bx >> 3, raw);
      }
      dpmi_ok();
      return;
    }
    case 0x0100: {  // allocate DOS memory: DOS's own AH=48h
      // No descriptor is as small as no bytes: its limit would wrap to 4 GiB.
      if (bx == 0) return (void)dpmi_fail(kInvalidValue);
      RealModeCall r{};
      r.eax = 0x4800, r.ebx = bx;
      dos(r);
      if (r.flags & kFlagCarry) {
        regs_.set_ax(uint16_t(r.eax));
        set16(UC_X86_REG_EBX, uint16_t(r.ebx));
        regs_.set_carry(true);
        return;
      }
      uint16_t seg = uint16_t(r.eax);
      int count = dpmi::dos_block_descriptors(bx);
      int sel = alloc_ldt(count, c->id);
      if (sel < 0) {
        RealModeCall f{};
        f.eax = 0x4900, f.es = seg;
        dos(f);
        return (void)dpmi_fail(kDescriptorUnavailable);
      }
      write_dos_block_ldt(sel >> 3, count, seg, bx);
      state_.dos_blocks.add(uint16_t(sel), dpmi::DosBlock{seg, bx, uint16_t(count), c->id});
      regs_.set_ax(seg);
      set16(UC_X86_REG_EDX, uint16_t(sel));
      dpmi_ok();
      return;
    }
    case 0x0101: {  // free DOS memory: the block 0x0100 gave with this selector
      const dpmi::DosBlock* block = state_.dos_blocks.find(dx);
      if (!block || block->owner != c->id || !ldt_owned(dx)) return (void)dpmi_fail(kInvalidSelector);
      RealModeCall f{};
      f.eax = 0x4900, f.es = block->segment;
      dos(f);
      if (f.flags & kFlagCarry) return (void)dpmi_fail(uint16_t(f.eax));
      for (int i = 0; i < block->descriptors; ++i) {
        int index = (dx >> 3) + i;
        if (state_.ldt.owner(index) == c->id) {
          state_.ldt.free(index);
          write_ldt(index, Descriptor{});
        }
      }
      state_.dos_blocks.erase(dx);
      dpmi_ok();
      return;
    }
    case 0x0102: {  // resize DOS memory block: DOS's own AH=4Ah, its descriptors following
      dpmi::DosBlock* block = state_.dos_blocks.find(dx);
      if (!block || block->owner != c->id || !ldt_owned(dx)) return (void)dpmi_fail(kInvalidSelector);
      if (bx == 0) return (void)dpmi_fail(kInvalidValue);
      dpmi::DosBlock& b = *block;
      const int first = dx >> 3;
      const int count = dpmi::dos_block_descriptors(bx);
      // A block that grows past 64 KiB needs the descriptors right after
      // its own.
      for (int i = b.descriptors; i < count; ++i)
        if (!state_.ldt.free_at(first + i))
          return (void)dpmi_fail(kDescriptorUnavailable);
      RealModeCall r{};
      r.eax = 0x4A00, r.ebx = bx, r.es = b.segment;
      dos(r);
      if (r.flags & kFlagCarry) {
        regs_.set_ax(uint16_t(r.eax));
        set16(UC_X86_REG_EBX, uint16_t(r.ebx));
        regs_.set_carry(true);
        return;
      }
      for (int i = count; i < b.descriptors; ++i) {
        state_.ldt.free(first + i);
        write_ldt(first + i, Descriptor{});
      }
      for (int i = b.descriptors; i < count; ++i) state_.ldt.take(first + i, c->id);
      write_dos_block_ldt(first, count, b.segment, bx);
      b.descriptors = uint16_t(count);
      b.paragraphs = bx;
      dpmi_ok();
      return;
    }
    case 0x0200:  // get real-mode interrupt vector
      set16(UC_X86_REG_ECX, rd16(uint32_t(bx & 0xFF) * 4 + 2));
      set16(UC_X86_REG_EDX, rd16(uint32_t(bx & 0xFF) * 4));
      dpmi_ok();
      return;
    case 0x0201:  // set real-mode interrupt vector
      wr16(uint32_t(bx & 0xFF) * 4, dx);
      wr16(uint32_t(bx & 0xFF) * 4 + 2, cx);
      dpmi_ok();
      return;
    case 0x0202:  // get processor exception handler
    case 0x0204: {  // get protected-mode interrupt vector
      int v = bx & 0xFF;
      if (fn == 0x0202 && v > 0x1F) return (void)dpmi_fail(kInvalidValue);
      FarPtr p = fn == 0x0202 ? c->exceptions[v] : c->vectors[v];
      set16(UC_X86_REG_ECX, p.sel);
      regs_.set(UC_X86_REG_EDX, p.off);
      dpmi_ok();
      return;
    }
    case 0x0203:    // set processor exception handler
    case 0x0205: {  // set protected-mode interrupt vector
      int v = bx & 0xFF;
      if (fn == 0x0203 && v > 0x1F) return (void)dpmi_fail(kInvalidValue);
      // The selector must be code the client may run (or the host's own).
      auto d = descriptor(cx);
      bool code = cx == kHostCodeSel || (d && d->present() && d->is_code() && d->dpl() == 3 && (cx & 4) &&
                                         state_.ldt.owner(cx >> 3) == c->id);
      if (!code) return (void)dpmi_fail(kInvalidSelector);
      (fn == 0x0203 ? c->exceptions[v] : c->vectors[v]) = FarPtr{cx, edx};
      dpmi_ok();
      return;
    }
    case 0x0300: {  // simulate real-mode interrupt
      RealModeCall r;
      auto where = es_edi(sizeof r);
      if (!where || (bx >> 8) != 0) return (void)dpmi_fail(kInvalidValue);
      uint32_t at_rec = *where;
      std::memcpy(&r, at(at_rec), sizeof r);
      int v = bx & 0xFF;
      bool handled = false;
      sim_real_int(r, v, &handled);
      if (!handled) return;  // a child program runs, or this one ended
      std::memcpy(at(at_rec), &r, sizeof r);
      dpmi_ok();
      return;
    }
    case 0x0400:  // version
      regs_.set_ax(0x005A);
      set16(UC_X86_REG_EBX, 0x0001);  // 32-bit host, real mode reflection, no virtual memory
      regs_.set(UC_X86_REG_ECX, (regs_.get(UC_X86_REG_ECX) & 0xFFFFFF00u) | 3);
      set16(UC_X86_REG_EDX, 0x0870);
      dpmi_ok();
      return;
    case 0x0500: {  // free memory information
      auto where = es_edi(48);
      if (!where) return (void)dpmi_fail(kInvalidValue);
      uint32_t buf = *where;
      const uint32_t lo = state_.blocks.low(), hi = state_.blocks.high();
      const auto [largest, free_total] = state_.blocks.free_space();
      std::memset(at(buf), 0xFF, 48);
      wr32(buf, largest);
      wr32(buf + 4, largest / 4096);
      wr32(buf + 8, largest / 4096);
      wr32(buf + 0x14, free_total / 4096);
      wr32(buf + 0x18, (hi - lo) / 4096);
      dpmi_ok();
      return;
    }
    case 0x0501:    // allocate memory block
    case 0x0503: {  // resize memory block
      uint32_t size = pair(bx, cx);
      if (size == 0) return (void)dpmi_fail(kInvalidValue);
      uint32_t handle = pair(esi, edi);
      uint32_t linear;
      if (fn == 0x0503) {
        const dpmi::MemoryBlocks::Block* old = state_.blocks.find(handle, c->id);
        if (!old) return (void)dpmi_fail(kInvalidHandle);
        auto to = state_.blocks.place_resized(handle, size);
        if (!to) return (void)dpmi_fail(kPhysicalUnavailable);
        linear = *to;
        if (linear != old->linear) std::memmove(at(linear), at(old->linear), std::min(old->size, size));
        state_.blocks.resized(handle, linear, size);
      } else {
        auto made = state_.blocks.allocate(size, c->id);
        if (!made) return (void)dpmi_fail(kPhysicalUnavailable);
        std::tie(handle, linear) = *made;
        std::memset(at(linear), 0, size);
      }
      set16(UC_X86_REG_EBX, uint16_t(linear >> 16));
      set16(UC_X86_REG_ECX, uint16_t(linear));
      set16(UC_X86_REG_ESI, uint16_t(handle >> 16));
      set16(UC_X86_REG_EDI, uint16_t(handle));
      code_.forget();
      dpmi_ok();
      return;
    }
    case 0x0502: {  // free memory block
      if (!state_.blocks.free(pair(esi, edi), c->id)) return (void)dpmi_fail(kInvalidHandle);
      code_.forget();
      dpmi_ok();
      return;
    }
    case 0x0600:    // lock linear region
    case 0x0601: {  // unlock linear region
      uint32_t linear = pair(bx, cx), size = pair(esi, edi);
      if (size == 0 || size - 1 > 0xFFFFFFFFu - linear) return (void)dpmi_fail(kInvalidLinear);
      if (fn == 0x0600) {
        if (!board_.dpmi().lock(linear, size)) return (void)dpmi_fail(kPhysicalUnavailable);
        c->locked(linear, size);
      } else {
        if (!board_.dpmi().unlock(linear, size)) return (void)dpmi_fail(kInvalidState);
        c->unlocked(linear, size);
      }
      dpmi_ok();
      return;
    }
    case 0x0800: {  // physical address mapping
      uint32_t phys = pair(bx, cx), size = pair(esi, edi);
      auto linear = board_.dpmi().map_physical(phys, size);
      if (!linear) return (void)dpmi_fail(kInvalidValue);
      uint32_t first = *linear & ~0xFFFu;
      uint32_t pages = ((*linear & 0xFFF) + size + 0xFFF) / 0x1000;
      auto& slot = state_.mmio_ctx[*linear];
      slot = std::make_unique<std::pair<Engine::Impl*, uint32_t>>(this, phys - (*linear - first));
      auto* ctx = slot.get();
      // Device registers hold no code: the emulator maps them without
      // execute rights, and a jump there stops the CPU with a fetch fault.
      if (uc_mmio_map(uc32_, first, uint64_t(pages) * 0x1000, mmio_read_cb(), ctx, mmio_write_cb(), ctx) !=
          UC_ERR_OK) {
        board_.dpmi().unmap_physical(*linear);
        state_.mmio_ctx.erase(*linear);
        return (void)dpmi_fail(kLinearUnavailable);
      }
      state_.mmio_maps[*linear] = int(pages);
      c->mappings.push_back(*linear);
      set16(UC_X86_REG_EBX, uint16_t(*linear >> 16));
      set16(UC_X86_REG_ECX, uint16_t(*linear));
      dpmi_ok();
      return;
    }
    case 0x0801: {  // free physical address mapping
      uint32_t linear = pair(bx, cx);
      auto m = state_.mmio_maps.find(linear);
      // Only the client's own mapping (a parent's stays the parent's).
      if (m == state_.mmio_maps.end() || std::find(c->mappings.begin(), c->mappings.end(), linear) == c->mappings.end())
        return (void)dpmi_fail(kInvalidLinear);
      uc_mem_unmap(uc32_, linear & ~0xFFFu, uint64_t(m->second) * 0x1000);
      state_.mmio_maps.erase(m);
      state_.mmio_ctx.erase(linear);
      board_.dpmi().unmap_physical(linear);
      std::erase(c->mappings, linear);
      dpmi_ok();
      return;
    }
    case 0x0900:    // disable virtual interrupts
    case 0x0901:    // enable
    case 0x0902: {  // get state
      uint32_t f = regs_.get(UC_X86_REG_EFLAGS);
      bool was = f & kFlagIf;
      if (fn == 0x0900) f &= ~kFlagIf;
      if (fn == 0x0901) f |= kFlagIf;
      regs_.set(UC_X86_REG_EFLAGS, f & ~uint32_t(kFlagCarry));
      regs_.set(UC_X86_REG_EAX, (regs_.get(UC_X86_REG_EAX) & 0xFFFFFF00u) | (was ? 1 : 0));
      intr_check_ = true;
      return;
    }
    default:
      dpmi_fail(kUnsupported);
      return;
  }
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
