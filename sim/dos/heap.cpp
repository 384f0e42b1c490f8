/*
 * Hands out host blocks charged against a byte budget, with sizes_ recording the size of each live
 * block. A release looks the block up there, takes back its charge and either frees it or, when
 * large, keeps it for an equal request.
 */
#include "heap.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QBX_HEAP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QBX_HEAP_ASAN 1
#endif
#ifdef QBX_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sim {
namespace {

// A kept block is out of bounds for everyone until it is handed out again.
void poison(void* p, size_t size) {
#ifdef QBX_HEAP_ASAN
  __asan_poison_memory_region(p, size);
#else
  (void)p, (void)size;
#endif
}

void unpoison(void* p, size_t size) {
#ifdef QBX_HEAP_ASAN
  __asan_unpoison_memory_region(p, size);
#else
  (void)p, (void)size;
#endif
}

}  // namespace

Heap::~Heap() {
  for (auto& [p, size] : sizes_) std::free(p);
  // The kept block has left sizes_, so the loop above does not free it.
  if (kept_) {
    unpoison(kept_, kept_size_);
    std::free(kept_);
  }
}

void* Heap::allocate(size_t size) {
  // A zero-byte request still gets a block of its own, as from malloc.
  uint64_t cost = size ? size : 1;
  // The first test keeps the subtraction from wrapping. With 100 budgeted and 60 in use, a request
  // for 50 fails as 60 > 50.
  if (cost > budget_ || in_use_ > budget_ - cost) return nullptr;
  void* p = nullptr;
  if (kept_ && kept_size_ == cost) {
    p = std::exchange(kept_, nullptr);
    unpoison(p, kept_size_);
  } else {
    p = std::malloc(size_t(cost));
  }
  if (!p) return nullptr;
  if (spare_.empty()) {
    sizes_.emplace(p, size_t(cost));
  } else {
    // A node's key may be changed while it is outside the map, so an old record can take the new
    // block.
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
  const size_t size = it->second;
  in_use_ -= size;
  auto node = sizes_.extract(it);
  if (spare_.size() < kSpareRecords) spare_.push_back(std::move(node));
  if (size < kLargeBlock) {
    std::free(block);
    return;
  }
  // At most one block is kept; the older one goes back to the host.
  if (kept_) {
    unpoison(kept_, kept_size_);
    std::free(kept_);
  }
  poison(block, size);
  kept_ = block;
  kept_size_ = size;
}

}  // namespace sim
