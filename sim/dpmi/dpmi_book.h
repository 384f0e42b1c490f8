// The DPMI host's bookkeeping, the same for both CPUs: who holds each LDT
// entry, the DOS memory blocks of 0100h with the descriptors over them,
// the memory blocks of 0501h, and each client's record (its vectors, the
// locks and mappings it made), undone at its end. What a CPU adds is only
// what the processor needs: the descriptors themselves in its tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {
class DpmiHost;
}

namespace sim::dpmi {

constexpr int kLdtEntries = 8192;
// The selector of the host's own ring-3 code (its default interrupt and
// exception handlers), as a client reads it from 0202h/0204h.
constexpr uint16_t kHostCodeSelector = Cpu::kHostCodeSelector;
constexpr uint32_t kPage = 4096;

constexpr uint16_t selector_of(int index) { return uint16_t(index << 3 | 7); }  // LDT, privilege 3
constexpr int index_of(uint16_t selector) { return selector >> 3; }

// Who holds each LDT entry: 0 nobody, kHost the host, else a client's id.
class Ldt {
 public:
  static constexpr int kHost = -1;
  // Entries below `first_free` are the host's from the start.
  explicit Ldt(int first_free = 1);

  // `count` adjacent free entries for `owner`: the first index, or -1.
  int allocate(int count, int owner);
  void free(int index);
  void take(int index, int owner);  // a free entry, as a block grows into it
  int owner(int index) const { return index >= 0 && index < kLdtEntries ? owners_[size_t(index)] : 0; }
  bool free_at(int index) const { return index >= 0 && index < kLdtEntries && owners_[size_t(index)] == 0; }
  // Every entry `owner` holds is freed; their indexes, for the CPU's tables.
  std::vector<int> release(int owner);
  int in_use() const;  // entries held by a client or handed out by the host
  // No entry at or above this one was ever handed out.
  size_t high() const { return high_; }
  const std::vector<int>& owners() const { return owners_; }

 private:
  int first_free_;
  std::vector<int> owners_;
  size_t high_;
};

// A DOS memory block of 0100h and the descriptors over it, kept by its
// first selector: 0101h frees the block it gave, whatever the client did to
// the descriptors since. A block larger than 64 KiB has one descriptor per
// 64 KiB: the first spans the whole block, each further one the next
// 64 KiB of it (what is left, at most 64 KiB).
struct DosBlock {
  uint16_t segment;
  uint16_t paragraphs;
  uint16_t descriptors;
  int owner;
};
constexpr int dos_block_descriptors(uint32_t paragraphs) {
  return paragraphs <= 0x1000 ? 1 : int((paragraphs + 0xFFF) / 0x1000);
}
struct Span {
  uint32_t base, limit;
};
Span dos_block_span(uint16_t segment, uint32_t paragraphs, int i);

class DosBlocks {
 public:
  void add(uint16_t first_selector, DosBlock b) { blocks_[first_selector] = b; }
  DosBlock* find(uint16_t first_selector);
  // The block whose memory starts at `segment` (DOS freed it by itself).
  std::optional<uint16_t> by_segment(uint16_t segment) const;
  void erase(uint16_t first_selector) { blocks_.erase(first_selector); }
  bool holds(uint16_t selector) const;  // one of a block's descriptors
  void release(int owner);              // its program's end: DOS frees the memory
  size_t size() const { return blocks_.size(); }

 private:
  std::map<uint16_t, DosBlock> blocks_;
};

// The memory blocks of 0501h..0503h in linear memory from `low` to `high`,
// page aligned, first fit, by handle.
class MemoryBlocks {
 public:
  struct Block {
    uint32_t linear, size;
    int owner;
  };
  MemoryBlocks(uint32_t low, uint32_t high) : low_(low), high_(high) {}
  // A new block: its handle and linear address, none when no room is left.
  std::optional<std::pair<uint32_t, uint32_t>> allocate(uint32_t size, int owner);
  // Where `handle`'s block goes for its new size: in place when it fits
  // there, else the first room that does; none when there is none. The
  // caller moves the bytes, then commits with resized().
  std::optional<uint32_t> place_resized(uint32_t handle, uint32_t size) const;
  void resized(uint32_t handle, uint32_t linear, uint32_t size);
  const Block* find(uint32_t handle, int owner) const;
  bool free(uint32_t handle, int owner);
  void release(int owner);
  bool empty() const { return blocks_.empty(); }
  // 0500h's figures: the largest free run and all free bytes.
  std::pair<uint32_t, uint32_t> free_space() const;
  uint32_t low() const { return low_; }
  uint32_t high() const { return high_; }

 private:
  std::optional<uint32_t> first_fit(uint64_t want, const Block* skip) const;
  uint32_t low_, high_;
  std::map<uint32_t, Block> blocks_;  // by handle
  uint32_t next_handle_ = 1;
};

struct FarPtr {
  uint16_t sel = 0;
  uint32_t off = 0;
};

// One DPMI client: what the host gave it, freed when it ends.
struct Client {
  int id = 0;
  uint16_t psp = 0;
  std::array<FarPtr, 256> vectors{};    // protected-mode interrupt vectors
  std::array<FarPtr, 32> exceptions{};  // exception handlers (0202h/0203h)
  std::vector<std::pair<uint32_t, uint32_t>> locks;  // linear, size
  // Unlocks that undid no lock of the same region whole (part of one, or
  // several): at the end only what is still locked is undone.
  std::vector<std::pair<uint32_t, uint32_t>> unlocks;
  std::vector<uint32_t> mappings;  // linear addresses from 0800h

  // Its vectors and exception handlers at the host's defaults, whose
  // offsets `default_handler` gives.
  template <class Offset>
  void set_defaults(Offset default_handler) {
    for (int v = 0; v < 256; ++v) vectors[size_t(v)] = FarPtr{kHostCodeSelector, default_handler(v)};
    for (int v = 0; v < 32; ++v) exceptions[size_t(v)] = FarPtr{kHostCodeSelector, default_handler(v)};
  }
  // 0600h and 0601h as the client's record keeps them.
  void locked(uint32_t linear, uint32_t size) { locks.emplace_back(linear, size); }
  void unlocked(uint32_t linear, uint32_t size);
  // Undoes at the host what the client still holds locked.
  void release_locks(DpmiHost& host) const;
};

}  // namespace sim::dpmi
