// Segment limits on the protected-mode client's writes. The CPU emulator
// computes linear addresses without checking limits, so the engine checks
// each write against the descriptor of the segment the instruction uses; a
// write the chip would refuse stops the board and is put back.
#include <cstdio>
#include <cstring>

#include "sim/bios/bios.h"
#include "sim/emu/engine_impl.h"
#include "sim/devices/pic8259.h"

namespace sim::emu {

// The CPU's own writes to the host's tables: anything at ring 0 (the
// host's trampoline), and the accessed bit the CPU sets in a descriptor
// of the GDT or LDT when a selector is loaded.
bool Engine::Impl::cpu_own_write(uint32_t linear, unsigned size, uint32_t value) {
  if ((regs_.get(UC_X86_REG_CS) & 3) == 0) return true;
  if (size != 4 || !mapped(linear, 4)) return false;
  uint32_t off = linear - host_base_;
  bool gdt = off >= host_layout::kGdt && off < host_layout::kGdt + 8 * host_layout::kGdtEntries;
  bool ldt = off >= host_layout::kLdt && off < host_layout::kLdt + 8 * host_layout::kLdtEntries;
  return (gdt || ldt) && (off & 7) == 4 && value == (rd32(linear) | 0x100u);
}

void Engine::Impl::check_write(uint32_t linear, unsigned size, uint32_t value) {
  if (size == 0 || size > 16) return;
  bool host_memory = uint64_t(linear) + size > host_base_ && linear - host_base_ < host_layout::kSize;
#if QBX_UNICORN_PATCHED
  // The CPU has checked the limits: what is left is the host's memory.
  if (!host_memory || client_range(linear, size)) return;
#endif
  if (host_memory && !client_range(linear, size) && cpu_own_write(linear, size, value)) return;
  if (!result_) {
    // Inside a memory hook the emulator's EIP holds the linear address of
    // the instruction.
    uint32_t at_ip = regs_.get(UC_X86_REG_EIP);
    CodeCache::WriteSlot& w = code_.write_slot(at_ip);
    if (!code_.filled(w, at_ip)) {
      const Descriptor* csd = cached_descriptor(uint16_t(regs_.get(UC_X86_REG_CS)));
      if (!csd) return;
      uint32_t n = 15;
      while (n && !mapped(at_ip, n)) --n;
      code_.fill(w, at_ip, write_segment(n ? at(at_ip) : nullptr, n, csd->flags & kFlagBig));
    }
    static constexpr int kRegs[] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS,
                                    UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};
    uint16_t sel = uint16_t(regs_.get(kRegs[int(w.seg)]));
    const Descriptor* d = cached_descriptor(sel);
    if (!d) return;  // the CPU has checked the load
    uint32_t off = linear - d->base;
    auto where = [&] {
      return ", write of " + std::to_string(size) + (size == 1 ? " byte at " : " bytes at ") + hex(sel, 4) + ":" +
             hex(off, 8);
    };
    if (host_memory && !client_range(linear, size)) {
      // The host's tables and code are not the client's, whatever its
      // descriptor allows: a paging host keeps them off ring 3's pages.
      const Descriptor* csd = cached_descriptor(uint16_t(regs_.get(UC_X86_REG_CS)));
      report_eip_ = at_ip - (csd ? csd->base : 0);
      fault("page fault (#PF)", false, 0, where() + ", linear " + hex(linear, 8) + " in the DPMI host's memory");
    } else {
      bool writable = d->is_data() && (d->access & kAccReadWrite);
      if (writable && d->limit == 0xFFFFFFFFu && !(d->access & kAccConforming)) return;  // flat
      bool expand_down = d->is_data() && (d->access & kAccConforming);
      uint32_t top = (d->flags & kFlagBig) ? 0xFFFFFFFFu : 0xFFFFu;
      bool within = expand_down ? off > d->limit && off <= top && top - off >= size - 1
                                : off <= d->limit && d->limit - off >= size - 1;
      if (within && writable) return;
      std::string detail = where() + (writable ? " beyond the limit " + hex(d->limit, 8)
                                               : " through a selector that is not writable data");
      const Descriptor* csd = cached_descriptor(uint16_t(regs_.get(UC_X86_REG_CS)));
      report_eip_ = at_ip - (csd ? csd->base : 0);
      fault(w.seg == Seg::kSs ? "stack fault (#SS)" : "general protection fault (#GP)", false, 0, detail);
    }
  }
  // The chip does not write: what the emulator writes now is put back.
  if (!mapped(linear, size)) return;
  Undo u{linear, size, {}};
  std::memcpy(u.bytes, at(linear), size);
  undo_.push_back(u);
}

std::string Engine::Impl::take_limit_fault() {
#if QBX_UNICORN_PATCHED
  uint64_t f = 0;
  uc_reg_read(uc(), UC_X86_REG_LIMIT_FAULT, &f);
  if (!f) return {};
  uint64_t none = 0;
  uc_reg_write(uc(), UC_X86_REG_LIMIT_FAULT, &none);
  static constexpr int kRegs[] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS,
                                  UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};
  unsigned seg = unsigned(f & 7), size = unsigned((f >> 8) & 0xFFF) + 1;
  bool write = (f >> 20) & 1;
  uint32_t off = uint32_t(f >> 32);
  if (seg > 5) return {};
  uint16_t sel = uint16_t(regs_.get(kRegs[seg]));
  std::string line = std::string(write ? ", write of " : ", read of ") + std::to_string(size) +
                     (size == 1 ? " byte at " : " bytes at ") + hex(sel, 4) + ":" + hex(off, 8);
  if (uc() == uc16_) return line + " beyond the limit 0000FFFF";
  const Descriptor* d = cached_descriptor(sel);
  if (!d) return line + " through a null selector";
  if (write && !(d->is_data() && (d->access & kAccReadWrite)))
    return line + " through a selector that is not writable data";
  if (!write && !d->is_data() && !(d->access & kAccReadWrite)) return line + " through an execute-only selector";
  if (d->is_data() && (d->access & kAccConforming))  // expand-down
    return line + " outside the expand-down limit " + hex(d->limit, 8);
  return line + " beyond the limit " + hex(d->limit, 8);
#else
  return {};
#endif
}

void Engine::Impl::undo_writes() {
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) std::memcpy(at(it->linear), it->bytes, it->size);
  undo_.clear();
}

}  // namespace sim::emu
