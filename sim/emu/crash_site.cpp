// Where the emulated CPU was when the emulator itself failed: read from a
// fatal signal's handler, so nothing here allocates, locks or decodes.
#include "sim/emu/engine_impl.h"

namespace sim::emu {

Engine::Impl* volatile running_engine = nullptr;

bool Engine::running_site(uint16_t* cs, uint32_t* eip) {
  Engine::Impl* e = running_engine;
  if (!e) return false;
  uint16_t sel = 0;
  if (uc_reg_read(e->uc(), UC_X86_REG_CS, &sel) != UC_ERR_OK) return false;
  uint32_t base = 0, limit = 0xFFFF;
  if (!e->protected_mode()) {
    base = uint32_t(sel) * 16;
  } else {
    // The descriptor of the code that runs was decoded when it was loaded.
    const bool local = sel & 4;
    const size_t index = sel >> 3;
    const size_t slot = local ? index : host_layout::kLdtEntries + index;
    if (index < (local ? host_layout::kLdtEntries : host_layout::kGdtEntries) && slot < e->desc_cache_.size() &&
        e->desc_cache_[slot]) {
      base = e->desc_cache_[slot]->base;
      limit = e->desc_cache_[slot]->limit;
    }
  }
  // The last block may be the other mode's, just before a switch: then the
  // CPU is where its EIP says.
  uint32_t off = uint32_t(e->last_block_) - base;
  if (off > limit && uc_reg_read(e->uc(), UC_X86_REG_EIP, &off) != UC_ERR_OK) return false;
  *cs = sel;
  *eip = off;
  return true;
}

}  // namespace sim::emu
