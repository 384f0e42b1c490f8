#include "sim/emu/code_cache.h"

namespace sim::emu {

CodeCache::BlockInfo CodeCache::learn(uc_engine* uc, uint64_t address, uint32_t size, const uint8_t* tail) {
  BlockInfo b{std::max<uint32_t>(1, size / 3), false};
  uc_tb tb{};
  if (uc_ctl_request_cache(uc, address, &tb) == UC_ERR_OK && tb.icount) b.icount = tb.icount;
  // PAUSE (F3 90) ends a translated block: a block that ends with it is
  // one turn of a wait loop.
  b.pause = size >= 2 && tail && tail[0] == 0xF3 && tail[1] == 0x90;
  return b;
}

void CodeCache::drop_written(uc_engine* a, uc_engine* b) {
  if (written_end_ <= written_begin_) return;
  for (uc_engine* uc : {a, b})
    if (uc) uc_ctl_remove_cache(uc, written_begin_, written_end_);
  written_begin_ = UINT64_MAX;
  written_end_ = 0;
}

}  // namespace sim::emu
