/*
 * Hands out malloc blocks under a byte budget and records each one's cost, so that release can
 * subtract the same amount and the destructor can free what is left. Records of released blocks
 * wait in spare_ for reuse.
 */
#include "heap.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

Heap::~Heap() {
  for (auto& [p, size] : sizes_) std::free(p);
}

void* Heap::allocate(size_t size) {
  // A zero-byte request still gets a block of its own, as from malloc.
  uint64_t cost = size ? size : 1;
  // The first test keeps budget_ - cost from wrapping; in_use_ + cost is not formed, so it cannot
  // overflow.
  if (cost > budget_ || in_use_ > budget_ - cost) return nullptr;
  void* p = std::malloc(size_t(cost));
  if (!p) return nullptr;
  if (spare_.empty()) {
    sizes_.emplace(p, size_t(cost));
  } else {
    auto node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = p;
    node.mapped() = size_t(cost);
    sizes_.insert(std::move(node));
  }
  in_use_ += cost;
  return p;
}

void Heap::release(void* block) {
  if (!block) return;
  auto it = sizes_.find(block);
  if (it == sizes_.end()) {
    char why[96];
    std::snprintf(why, sizeof why, "heap: free of %p, which is not an allocated block", block);
    m_.halt(why);
  }
  in_use_ -= it->second;
  auto node = sizes_.extract(it);
  if (spare_.size() < kSpareRecords) spare_.push_back(std::move(node));
  std::free(block);
}

}  // namespace sim
