/*
 * Records who owns what a DPMI host hands out: descriptor table entries, DOS memory blocks, linear
 * memory blocks and page locks. The classes decide only placement and ownership; filling in
 * descriptors and moving bytes is left to the caller, which is why releasing LDT entries returns
 * their indexes and resizing a block takes two calls. Records carry an owner id, and
 * release(owner) drops whatever bears it in one pass. Client::release_locks() is the one place
 * that acts on the host, working out from the collected locks and unlocks what is still held.
 */
#include "sim/dpmi/dpmi_book.h"

#include <algorithm>

#include "sim/dpmi/dpmi_host.h"

namespace sim::dpmi {

// ------------------------------------------------------------- LDT -------
Ldt::Ldt(int first_free)
    : first_free_(std::max(first_free, 1)), owners_(kLdtEntries, 0), high_(size_t(first_free_)) {
  for (int i = 0; i < first_free_; ++i) owners_[size_t(i)] = kHost;
}

// A run that breaks at an occupied entry restarts behind it, since no start up to there can work:
// with 32 and 33 free, 34 held and count 4, n ends at 2, first becomes 34 and the loop's step
// makes it 35. `owner` must not be 0, the mark of a free entry.
int Ldt::allocate(int count, int owner) {
  if (count <= 0 || count > kLdtEntries - first_free_) return -1;
  for (int first = first_free_; first + count <= kLdtEntries; ++first) {
    int n = 0;
    while (n < count && owners_[size_t(first + n)] == 0) ++n;
    if (n == count) {
      for (int i = 0; i < count; ++i) owners_[size_t(first + i)] = owner;
      high_ = std::max(high_, size_t(first + count));
      return first;
    }
    first += n;
  }
  return -1;
}

void Ldt::free(int index) {
  if (index >= first_free_ && index < kLdtEntries) owners_[size_t(index)] = 0;
}

void Ldt::take(int index, int owner) {
  if (!free_at(index) || index < first_free_) return;
  owners_[size_t(index)] = owner;
  high_ = std::max(high_, size_t(index) + 1);
}

std::vector<int> Ldt::release(int owner) {
  std::vector<int> out;
  // Nothing from high_ on was ever handed out, so the search can stop there. Freeing never lowers
  // high_, which keeps that bound true.
  const auto end = owners_.begin() + ptrdiff_t(high_);
  for (auto it = std::find(owners_.begin(), end, owner); it != end; it = std::find(it + 1, end, owner)) {
    *it = 0;
    out.push_back(int(it - owners_.begin()));
  }
  return out;
}

int Ldt::in_use() const {
  int n = 0;
  for (size_t i = size_t(first_free_); i < high_; ++i) n += owners_[i] != 0;
  return n;
}

// ------------------------------------------------------- DOS blocks ------
Span dos_block_span(uint16_t segment, uint32_t paragraphs, int i) {
  // 0x1800 paragraphs at segment 0x2000 give base 0x20000, limit 0x17FFF for i = 0 and base
  // 0x30000, limit 0x7FFF for i = 1. A limit is the last valid offset, so `paragraphs` must not be
  // 0.
  const uint32_t size = paragraphs * 16;
  const uint32_t base = (uint32_t(segment) << 4) + uint32_t(i) * 0x10000;
  if (i == 0) return Span{base, size - 1};
  return Span{base, std::min<uint32_t>(size - uint32_t(i) * 0x10000, 0x10000) - 1};
}

DosBlock* DosBlocks::find(uint16_t first_selector) {
  auto it = blocks_.find(first_selector);
  return it == blocks_.end() ? nullptr : &it->second;
}

std::optional<uint16_t> DosBlocks::by_segment(uint16_t segment) const {
  for (const auto& [sel, b] : blocks_)
    if (b.segment == segment) return sel;
  return std::nullopt;
}

bool DosBlocks::holds(uint16_t sel) const {
  // Finds the last block whose first selector is not above `sel`, then compares table indexes: a
  // block at 0x0107 (index 32) with two descriptors holds 0x010F (33) but not 0x0117 (34).
  auto it = blocks_.upper_bound(sel);
  if (it == blocks_.begin()) return false;
  --it;
  return index_of(sel) < index_of(it->first) + it->second.descriptors;
}

void DosBlocks::release(int owner) {
  for (auto b = blocks_.begin(); b != blocks_.end();) b = b->second.owner == owner ? blocks_.erase(b) : std::next(b);
}

// ---------------------------------------------------- memory blocks ------
namespace {
// Works in 64 bits because rounding 0xFFFFFFFF up gives 0x100000000, which would wrap to 0 in 32.
uint64_t pages_of(uint64_t size) { return (size + kPage - 1) & ~uint64_t(kPage - 1); }
}  // namespace

std::optional<uint32_t> MemoryBlocks::first_fit(uint64_t want, const Block* skip) const {
  // blocks_ is ordered by handle, so the gaps can only be walked after sorting by address. Leaving
  // out `skip` makes a block's own room count as free while it is being resized.
  std::map<uint32_t, uint32_t> used;
  for (const auto& [h, b] : blocks_)
    if (&b != skip) used[b.linear] = uint32_t(pages_of(b.size));
  uint64_t cursor = low_;
  for (auto it = used.begin();; ++it) {
    uint64_t end = it == used.end() ? high_ : it->first;
    if (cursor + want <= end) return uint32_t(cursor);
    if (it == used.end()) return std::nullopt;
    cursor = std::max<uint64_t>(cursor, uint64_t(it->first) + it->second);
  }
}

std::optional<std::pair<uint32_t, uint32_t>> MemoryBlocks::allocate(uint32_t size, int owner) {
  auto linear = first_fit(pages_of(size), nullptr);
  if (!linear) return std::nullopt;
  uint32_t handle = next_handle_++;
  blocks_[handle] = Block{*linear, size, owner};
  return std::pair{handle, *linear};
}

std::optional<uint32_t> MemoryBlocks::place_resized(uint32_t handle, uint32_t size) const {
  auto it = blocks_.find(handle);
  if (it == blocks_.end()) return std::nullopt;
  const Block& old = it->second;
  const uint64_t want = pages_of(size);
  // In place when the room up to the next block holds it.
  uint64_t next = high_;
  for (const auto& [h, b] : blocks_)
    if (&b != &old && b.linear > old.linear) next = std::min<uint64_t>(next, b.linear);
  if (old.linear + want <= next) return old.linear;
  // The room found may overlap the old block, so the bytes must be moved as memmove does: 0x2000
  // bytes at 0x402000, free from 0x400000 and blocked at 0x404000, grow to 0x3000 by moving to
  // 0x400000.
  return first_fit(want, &old);
}

void MemoryBlocks::resized(uint32_t handle, uint32_t linear, uint32_t size) {
  auto it = blocks_.find(handle);
  if (it != blocks_.end()) it->second.linear = linear, it->second.size = size;
}

const MemoryBlocks::Block* MemoryBlocks::find(uint32_t handle, int owner) const {
  auto it = blocks_.find(handle);
  return it == blocks_.end() || it->second.owner != owner ? nullptr : &it->second;
}

bool MemoryBlocks::free(uint32_t handle, int owner) {
  if (!find(handle, owner)) return false;
  blocks_.erase(handle);
  return true;
}

void MemoryBlocks::release(int owner) {
  for (auto b = blocks_.begin(); b != blocks_.end();) b = b->second.owner == owner ? blocks_.erase(b) : std::next(b);
}

std::pair<uint32_t, uint32_t> MemoryBlocks::free_space() const {
  uint32_t largest = 0, total = 0, cursor = low_;
  std::map<uint32_t, uint32_t> used;
  for (const auto& [h, b] : blocks_) used[b.linear] = b.size;
  for (const auto& [l, s] : used) {
    if (l > cursor) largest = std::max(largest, l - cursor), total += l - cursor;
    cursor = std::max(cursor, l + s);
  }
  if (high_ > cursor) largest = std::max(largest, high_ - cursor), total += high_ - cursor;
  return {largest, total};
}

// ---------------------------------------------------------- clients ------
void Client::unlocked(uint32_t linear, uint32_t size) {
  auto it = std::find(locks.begin(), locks.end(), std::make_pair(linear, size));
  if (it != locks.end())
    locks.erase(it);
  else
    unlocks.emplace_back(linear, size);
}

void Client::release_locks(DpmiHost& host) const {
  // The client's own lock count of each page, over runs of pages.
  std::map<uint64_t, int64_t> delta;  // page -> change of the count from there on
  auto count = [&](uint32_t linear, uint32_t size, int d) {
    // Marks +d at the first page and -d behind the last, so a running sum gives each page's count.
    // The end is computed in 64 bits because a region may reach 4 GiB.
    delta[linear / kPage] += d;
    delta[(uint64_t(linear) + size - 1) / kPage + 1] -= d;
  };
  for (auto& [linear, size] : locks) count(linear, size, 1);
  for (auto& [linear, size] : unlocks) count(linear, size, -1);
  int64_t held = 0;
  for (auto it = delta.begin(); it != delta.end(); ++it) {
    held += it->second;
    auto next = std::next(it);
    // Unlocks once per lock still held. Locking pages 1 to 3 and unlocking page 2 leaves sums 1,
    // 0, 1, 0 from pages 1, 2, 3, 4, so pages 1 and 3 are unlocked separately.
    for (int64_t k = 0; k < held && next != delta.end(); ++k)
      host.unlock(it->first * kPage, (next->first - it->first) * kPage);
  }
}

}  // namespace sim::dpmi
