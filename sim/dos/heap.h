// The program's heap on the board: blocks come from the host's allocator but
// count against what the board's RAM leaves for the program, so that an
// allocation fails where it would fail on the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

class Heap {
 public:
  // The first megabyte holds DOS, the DPMI host and the program image; the
  // rest of RAM is the program's heap.
  static constexpr uint64_t kReserved = 1u << 20;

  Heap(Machine& m, uint64_t budget) : m_(m), budget_(budget) {}
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  void* allocate(size_t size);  // nullptr when the budget does not cover it
  // nullptr is ignored; a pointer the heap did not hand out stops the board.
  void release(void* block);

  uint64_t budget() const { return budget_; }
  void set_budget(uint64_t bytes) { budget_ = bytes; }
  uint64_t in_use() const { return in_use_; }
  size_t blocks() const { return sizes_.size(); }

 private:
  Machine& m_;
  uint64_t budget_;
  uint64_t in_use_ = 0;
  std::unordered_map<void*, size_t> sizes_;
  // Records of released blocks, kept for the next blocks: a program that
  // allocates and frees in a loop then costs no allocation of its own.
  static constexpr size_t kSpareRecords = 64;
  std::vector<std::unordered_map<void*, size_t>::node_type> spare_;
  // The last released block of kLargeBlock bytes or more, kept for the next
  // of the same size: a program that sizes its memory by allocating a large
  // block and freeing it again, request after request, then costs the host
  // no new block each time. A kept block is no longer the program's: under
  // the address sanitizer it stays poisoned until it is handed out again.
  static constexpr size_t kLargeBlock = 64 * 1024;
  void* kept_ = nullptr;
  size_t kept_size_ = 0;
};

}  // namespace sim
