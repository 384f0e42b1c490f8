// The limit of the code segment on instruction fetch: the CPU emulator
// runs whatever a far return or a handler's address points at, where the
// chip raises a general protection fault. A block is checked when the
// engine first meets it (what it learns of a block is kept until code or
// descriptors may have changed), against the code segment it runs in then.
#include "sim/emu/engine_impl.h"

namespace sim::emu {

bool Engine::Impl::code_beyond_limit(uint64_t address) {
  const uint16_t cs = uint16_t(regs_.get(UC_X86_REG_CS));
  const Descriptor* d = cached_descriptor(cs);
  if (!d || (address >= d->base && address - d->base <= d->limit)) return false;
  // The fault is where the CPU went: CS and the offset past its limit.
  regs_.set(UC_X86_REG_EIP, uint32_t(address - d->base));
  if (!deliver_exception(13, 0))
    fault("general protection fault (#GP)", false, 0, ", code fetch beyond the limit " + hex(d->limit, 8));
  stop_cpu();
  code_.forget();  // the block is checked again when the CPU comes back to it
  return true;
}

}  // namespace sim::emu
