// What the engine learns about the code it runs, kept until the code may
// have changed: each translated block's cost (instructions, a wait loop's
// PAUSE) and the segment each writing instruction uses; and the ranges the
// host wrote behind the CPU, whose translations go before it runs on.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/emu/write_segment.h"

namespace sim::emu {

class CodeCache {
 public:
  struct BlockInfo {
    uint32_t icount;
    bool pause;
  };
  // The segment of a writing instruction, by its linear address.
  struct WriteSlot {
    uint32_t at_ip = ~0u;
    Seg seg = Seg::kDs;
    uint32_t gen = 0;
  };

  // The block at `address`, learnt from `uc` the first time; `tail()`
  // gives its last two bytes (null when they are not in RAM).
  template <class Tail>
  BlockInfo& block(uc_engine* uc, uint64_t address, uint32_t size, Tail tail) {
    uint64_t key = gen_ << 52 | (address & 0xFFFFFFFFu) << 20 | (size & 0xFFFFF);
    BlockSlot& slot = blocks_[(address ^ (address >> 13)) & (kBlocks - 1)];
    if (slot.key == key) return slot.info;
    slot.key = key;
    slot.info = learn(uc, address, size, tail());
    return slot.info;
  }
  // The slot for a writing instruction at `at_ip`: filled() tells whether
  // it holds what this generation learnt.
  WriteSlot& write_slot(uint32_t at_ip) { return writes_[(at_ip ^ (at_ip >> 12)) & (kWrites - 1)]; }
  bool filled(const WriteSlot& w, uint32_t at_ip) const { return w.at_ip == at_ip && w.gen == gen_; }
  void fill(WriteSlot& w, uint32_t at_ip, Seg seg) { w = WriteSlot{at_ip, seg, uint32_t(gen_)}; }

  // Code may have changed: what was learnt goes, as a new generation which
  // no slot filled before holds (the slots are cleared only when the
  // generations run out, since a mode switch or a memory block asks for
  // this several times a program).
  void forget() {
    if (++gen_ < kGenerations) return;
    gen_ = 1;
    std::fill(blocks_.begin(), blocks_.end(), BlockSlot{});
    std::fill(writes_.begin(), writes_.end(), WriteSlot{});
  }
  // Memory the host wrote that may hold code. The emulator's translations
  // cannot go from inside one of its hooks: the range is kept, and
  // drop_written() takes them before the CPU runs on.
  void written(uint32_t linear, uint32_t size) {
    written_begin_ = std::min<uint64_t>(written_begin_, linear);
    written_end_ = std::max<uint64_t>(written_end_, uint64_t(linear) + size);
    forget();
  }
  void drop_written(uc_engine* a, uc_engine* b);

 private:
  static BlockInfo learn(uc_engine* uc, uint64_t address, uint32_t size, const uint8_t* tail);
  struct BlockSlot {
    uint64_t key = ~uint64_t(0);
    BlockInfo info{};
  };
  static constexpr size_t kBlocks = 1 << 12;  // a firmware's hot blocks fit, and the table stays in cache
  static constexpr size_t kWrites = 1 << 14;  // small: the check runs on every store of the client
  static constexpr uint64_t kGenerations = 1 << 12;  // in the block key's top bits
  std::vector<BlockSlot> blocks_ = std::vector<BlockSlot>(kBlocks);
  std::vector<WriteSlot> writes_ = std::vector<WriteSlot>(kWrites);
  uint64_t gen_ = 1;
  uint64_t written_begin_ = UINT64_MAX, written_end_ = 0;
};

}  // namespace sim::emu
