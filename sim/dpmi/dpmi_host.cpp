/*
 * Carries out DPMI services for a single client on the emulated machine. A far access runs through
 * check(), which resolves the selector and tests the limit, then physical(), which turns the
 * linear address into a bus address, and a failure in either halts the machine. Page locks are
 * kept as runs of pages with equal counts, split where a request begins or ends inside one. A DOS
 * block lives in three places at once, the arena, the descriptor owners and dos_, and forget_dos()
 * keeps the last two in step whether the client or DOS frees it.
 */
#include "dpmi_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr uint32_t kOneMiB = Machine::kConventionalSize;

std::string hex(uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", digits, v);
  return b;
}

}  // namespace

// A partial page at the end of `lockable` does not count. The callback captures `this`, so the
// host must stay at its address for as long as the arena may call it.
DpmiHost::DpmiHost(Machine& m, uint64_t lockable, DosArena& arena)
    : m_(m), arena_(arena), lockable_pages_(lockable / kPage), ldt_(kLdtSize) {
  // A block DOS frees behind the host's back (the end of the program that
  // owned it) takes its selector with it.
  arena_.on_free([this](uint16_t segment) { forget_dos(segment); });
}

// Declared noreturn, and callers go on to dereference pointers and optionals they have just found
// empty, so Machine::halt() must not come back.
void DpmiHost::fault(const std::string& why) { m_.halt(why); }

// ------------------------------------------------------------- LDT -------
const DpmiHost::Descriptor* DpmiHost::descriptor(uint16_t selector) const {
  // The program's code and data selectors: flat, base 0, limit 4 GiB.
  static const Descriptor flat{0, 0xFFFFFFFFu};
  if (selector == Cpu::kCodeSelector || selector == Cpu::kDataSelector) return &flat;
  // Bit 2 of a selector picks the local table.
  if (!(selector & 4)) return nullptr;  // not an LDT selector
  int index = dpmi::index_of(selector);
  if (index < kFirstFree || owners_.owner(index) != kProgram) return nullptr;
  return &ldt_[index];
}

int DpmiHost::allocate_descriptors(int count) {
  int first = owners_.allocate(count, kProgram);
  if (first < 0) return -1;
  // Freeing leaves the old base and limit in the table, so they are cleared here. A limit of 0
  // still admits one byte, at offset 0.
  for (int i = 0; i < count; ++i) ldt_[first + i] = Descriptor{};
  return dpmi::selector_of(first);
}

bool DpmiHost::free_descriptor(uint16_t selector) {
  if (selector == Cpu::kCodeSelector || selector == Cpu::kDataSelector) return false;
  if (!descriptor(selector)) return false;
  if (dos_.holds(selector)) return false;  // belongs to a DOS block: 0x0101 frees it
  owners_.free(dpmi::index_of(selector));
  return true;
}

bool DpmiHost::set_base(uint16_t selector, uint32_t base) {
  // descriptor() also succeeds for the two flat selectors, but their descriptor is a shared
  // constant outside ldt_; without this test the write would land in an unrelated entry.
  if (selector == Cpu::kCodeSelector || selector == Cpu::kDataSelector || !descriptor(selector)) return false;
  ldt_[selector >> 3].base = base;
  return true;
}

bool DpmiHost::set_limit(uint16_t selector, uint32_t limit) {
  if (selector == Cpu::kCodeSelector || selector == Cpu::kDataSelector || !descriptor(selector)) return false;
  // A descriptor stores 20 bits of limit, so from 1 MiB on it counts in pages and the low 12 bits
  // read as ones: 0x1FFFFF is accepted, 0x200000 refused.
  if (limit >= kOneMiB && (limit & 0xFFF) != 0xFFF) return false;
  ldt_[selector >> 3].limit = limit;
  return true;
}

std::optional<uint32_t> DpmiHost::base(uint16_t selector) const {
  const Descriptor* d = descriptor(selector);
  if (!d) return std::nullopt;
  return d->base;
}

std::optional<uint32_t> DpmiHost::limit(uint16_t selector) const {
  const Descriptor* d = descriptor(selector);
  if (!d) return std::nullopt;
  return d->limit;
}

int DpmiHost::descriptors_in_use() const { return owners_.in_use(); }

// ------------------------------------------------------ far accesses -----
const DpmiHost::Descriptor& DpmiHost::check(uint16_t selector, uint32_t offset, unsigned size,
                                            const char* what) {
  const Descriptor* d = descriptor(selector);
  if (!d)
    fault(std::string("protection fault: far ") + what + " at " + hex(selector, 4) + ":" + hex(offset, 8) +
          " through a selector that is not allocated (no limit)");
  // Subtracts instead of adding so that an offset near 4 GiB cannot wrap. With limit 0xFFFF, two
  // bytes at 0xFFFE pass (1 < 1 is false) and two at 0xFFFF fault (0 < 1). `size` must be at least
  // 1.
  if (offset > d->limit || d->limit - offset < size - 1)
    fault(std::string("protection fault: far ") + what + " of " + std::to_string(size) + " bytes at " +
          hex(selector, 4) + ":" + hex(offset, 8) + " beyond the limit " + hex(d->limit, 8));
  return *d;
}

std::optional<uint32_t> DpmiHost::physical(uint32_t linear, unsigned size) const {
  if (linear < kOneMiB && kOneMiB - linear >= size) return linear;  // mapped one to one
  // The candidate is the mapping with the highest start not above `linear`. The access must lie
  // wholly inside it; one that runs past the end finds nothing, even if another mapping follows.
  auto it = maps_.upper_bound(linear);
  if (it == maps_.begin()) return std::nullopt;
  --it;
  uint32_t off = linear - it->first;
  if (off >= it->second.size || it->second.size - off < size) return std::nullopt;
  return it->second.phys + off;
}

uint32_t DpmiHost::far_read(uint16_t selector, uint32_t offset, unsigned size) {
  const Descriptor& d = check(selector, offset, size, "read");
  // Wraps at 4 GiB as 32-bit linear addresses do. Even through a flat selector, only the first
  // megabyte and mapped regions can be reached.
  uint32_t linear = d.base + offset;
  auto phys = physical(linear, size);
  if (!phys)
    fault("page fault: far read of " + std::to_string(size) + " bytes at " + hex(selector, 4) + ":" +
          hex(offset, 8) + " (linear " + hex(linear, 8) + "), where nothing is mapped");
  return m_.mem_read(*phys, size);
}

void DpmiHost::far_write(uint16_t selector, uint32_t offset, unsigned size, uint32_t value) {
  const Descriptor& d = check(selector, offset, size, "write");
  uint32_t linear = d.base + offset;
  auto phys = physical(linear, size);
  if (!phys)
    fault("page fault: far write of " + std::to_string(size) + " bytes at " + hex(selector, 4) + ":" +
          hex(offset, 8) + " (linear " + hex(linear, 8) + "), where nothing is mapped");
  m_.mem_write(*phys, size, value);
}

// ------------------------------------------------ physical mapping -------
std::optional<uint32_t> DpmiHost::map_physical(uint32_t phys, uint32_t size) {
  // The service is for memory above the first megabyte, which the host
  // already maps one to one.
  if (size == 0 || phys < kOneMiB || size - 1 > 0xFFFFFFFFu - phys) return std::nullopt;
  // Mappings take whole pages, but the result keeps the offset within the page: 0x1000 bytes at
  // 0xFD000800 span 0x2000, and with no other mapping the address returned is 0xE0000800.
  uint64_t in_page = phys & (kPage - 1);
  uint64_t span = (in_page + size + kPage - 1) / kPage * kPage;
  // The first room between the mappings there are, a guard page after
  // each: linear space that a freed mapping had serves again.
  uint64_t start = kMapBase;
  for (const auto& [linear, m] : maps_) {
    uint64_t first = linear & ~uint64_t(kPage - 1);
    // Mappings come in ascending order, so the first gap that holds the span and its guard page is
    // the lowest. After the mapping at 0xE0000800 above, the next candidate is 0xE0003000: its
    // pages end at 0xE0002000 and one guard page follows.
    if (start + span + kPage <= first) break;
    uint64_t end = (uint64_t(linear) + m.size + kPage - 1) / kPage * kPage + kPage;
    start = std::max(start, end);
  }
  if (start + span > 0xFFFFF000u) return std::nullopt;  // linear space used up
  uint32_t linear = uint32_t(start + in_page);
  maps_.emplace(linear, Mapping{phys, size});
  return linear;
}

// Takes exactly the address map_physical() returned, page offset included; one further inside the
// region is not found.
bool DpmiHost::unmap_physical(uint32_t linear) { return maps_.erase(linear) != 0; }

// ---------------------------------------------------------- locking ------
namespace {
// Gives an inclusive page range: 2 bytes at 0x1FFF touch pages 1 and 2. Fails for an empty region
// or one that wraps past the top of the address space.
bool page_range(uint64_t linear, uint64_t size, uint64_t* first, uint64_t* last) {
  if (size == 0 || size - 1 > UINT64_MAX - linear) return false;
  *first = linear / DpmiHost::kPage;
  *last = (linear + size - 1) / DpmiHost::kPage;
  return true;
}
}  // namespace

void DpmiHost::add_run(std::map<uint64_t, LockRun>::iterator hint, uint64_t first, LockRun run) {
  if (spare_runs_.empty()) {
    locks_.emplace_hint(hint, first, run);
    return;
  }
  // Reuses the map node of an ended run, which avoids an allocation. `first` must not be the start
  // of an existing run, and `hint` is the run that will follow the new one.
  auto node = std::move(spare_runs_.back());
  spare_runs_.pop_back();
  node.key() = first;
  node.mapped() = run;
  locks_.insert(hint, std::move(node));
}

void DpmiHost::split_run(uint64_t page) {
  auto it = locks_.upper_bound(page);
  if (it == locks_.begin()) return;
  --it;
  if (it->first == page || it->second.last < page) return;
  // The new run must copy `last` before the next line shortens the old one. Splitting 10..20 with
  // count 2 at 15 gives 10..14 and 15..20, both with count 2, so locked_pages_ does not change.
  add_run(std::next(it), page, LockRun{it->second.last, it->second.count});
  it->second.last = page - 1;
}

bool DpmiHost::covered(uint64_t first, uint64_t last) const {
  auto it = locks_.upper_bound(first);
  if (it == locks_.begin()) return false;
  --it;
  uint64_t next = first;  // first page not yet seen locked
  // Runs that touch are followed as one stretch, since neighbours with equal counts are not
  // merged; a gap ends the walk. With 4..6 and 7..9 locked, 5..8 is covered.
  for (; it != locks_.end() && it->first <= next; ++it) {
    if (it->second.last >= last) return true;
    if (it->second.last >= next) next = it->second.last + 1;
  }
  return false;
}

bool DpmiHost::lock(uint64_t linear, uint64_t size) {
  uint64_t first, last;
  if (!page_range(linear, size, &first, &last)) return false;
  if (last - first + 1 > lockable_pages_) return false;
  // Pages of the range that no lock holds yet.
  uint64_t fresh = last - first + 1;
  auto it = locks_.upper_bound(first);
  // The run before may start below `first` and still reach into the range.
  if (it != locks_.begin()) --it;
  for (; it != locks_.end() && it->first <= last; ++it) {
    if (it->second.last < first) continue;
    fresh -= std::min(it->second.last, last) - std::max(it->first, first) + 1;
  }
  // Pages already locked cost nothing more. The test comes before any change, so a refused request
  // leaves counts and runs as they were.
  if (locked_pages_ + fresh > lockable_pages_) return false;  // not that much physical memory
  // With runs cut at both ends, the walk below can raise whole runs without touching pages outside
  // the range. Locking 15..25 over a run 10..20 of count 1 leaves 10..14 at 1, 15..20 at 2 and
  // 21..25 at 1, with 5 fresh pages.
  split_run(first);
  if (last != UINT64_MAX) split_run(last + 1);
  uint64_t next = first;
  it = locks_.lower_bound(first);
  while (next <= last) {
    if (it != locks_.end() && it->first == next) {
      ++it->second.count;
      if (it->second.last == last) break;
      next = it->second.last + 1;
      ++it;
    } else {
      // A gap up to the next run or the end of the range.
      uint64_t gap_end = (it != locks_.end() && it->first <= last) ? it->first - 1 : last;
      // Inserting into the map leaves `it` valid, still at the run behind the gap, where the walk
      // goes on.
      add_run(it, next, LockRun{gap_end, 1});
      if (gap_end == last) break;
      next = gap_end + 1;
    }
  }
  locked_pages_ += fresh;
  return true;
}

bool DpmiHost::is_locked(uint64_t linear, uint64_t size) const {
  uint64_t first, last;
  if (!page_range(linear, size, &first, &last) || last - first + 1 > lockable_pages_) return false;
  return covered(first, last);
}

bool DpmiHost::unlock(uint64_t linear, uint64_t size) {
  // Checking the whole range first makes the call all or nothing, and guarantees that the counts
  // lowered below are at least 1.
  if (!is_locked(linear, size)) return false;  // never locked (or not all of it)
  uint64_t first = linear / kPage, last = (linear + size - 1) / kPage;
  split_run(first);
  if (last != UINT64_MAX) split_run(last + 1);
  for (auto it = locks_.lower_bound(first); it != locks_.end() && it->first <= last;) {
    if (--it->second.count == 0) {
      locked_pages_ -= it->second.last - it->first + 1;
      // Steps on before the node is extracted, because an iterator to an extracted node can no
      // longer be used to walk the map.
      auto ended = it++;
      auto node = locks_.extract(ended);
      if (spare_runs_.size() < kSpareRuns) spare_runs_.push_back(std::move(node));
    } else {
      ++it;
    }
  }
  return true;
}

// ------------------------------------------------------- DOS memory ------
int DpmiHost::allocate_dos(uint32_t paragraphs, int* selector) {
  if (paragraphs == 0 || paragraphs > 0xFFFF) return -1;
  const int count = dpmi::dos_block_descriptors(paragraphs);
  // Descriptors are claimed before the DOS memory, so that a refusal by the arena only requires
  // handing them back. On failure `*selector` is left untouched.
  int first = owners_.allocate(count, kProgram);
  if (first < 0) return -1;
  DosArena::Result r = arena_.allocate(uint16_t(paragraphs), arena_.current_psp());
  if (r.error) {
    for (int i = 0; i < count; ++i) owners_.free(first + i);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    dpmi::Span span = dpmi::dos_block_span(r.segment, paragraphs, i);
    ldt_[first + i] = Descriptor{span.base, span.limit};  // byte granular: the block is below 1 MiB
  }
  const uint16_t sel = dpmi::selector_of(first);
  dos_.add(sel, dpmi::DosBlock{r.segment, uint16_t(paragraphs), uint16_t(count), kProgram});
  if (selector) *selector = sel;
  return int(r.segment);
}

bool DpmiHost::free_dos(uint16_t selector) {
  const dpmi::DosBlock* b = dos_.find(selector);
  if (!b) return false;
  // Copied because forget_dos() erases the record `b` points to. The record goes before the arena
  // frees the block, so if that triggers the callback, forget_dos() finds nothing and returns.
  const uint16_t segment = b->segment;
  forget_dos(segment);
  arena_.free(segment);
  return true;
}

void DpmiHost::forget_dos(uint16_t segment) {
  auto sel = dos_.by_segment(segment);
  // Normal for a block that DOS gave out without this host: there are no descriptors to drop.
  if (!sel) return;
  const dpmi::DosBlock* b = dos_.find(*sel);
  for (int i = 0; i < b->descriptors; ++i) owners_.free(dpmi::index_of(*sel) + i);
  dos_.erase(*sel);
}

void DpmiHost::dosmem_get(uint32_t linear, size_t size, void* buffer) {
  // Testing `linear` first keeps the subtraction from wrapping. An empty copy exactly at the end
  // is allowed, and memcpy is skipped for it, so `buffer` may then be null.
  if (linear > kOneMiB || size > kOneMiB - linear)
    fault("dosmemget of " + std::to_string(size) + " bytes at linear " + hex(linear, 8) +
          " reaches beyond conventional memory");
  if (size) std::memcpy(buffer, m_.conventional() + linear, size);
}

void DpmiHost::dosmem_put(const void* buffer, size_t size, uint32_t linear) {
  if (linear > kOneMiB || size > kOneMiB - linear)
    fault("dosmemput of " + std::to_string(size) + " bytes at linear " + hex(linear, 8) +
          " reaches beyond conventional memory");
  if (size) std::memcpy(m_.conventional() + linear, buffer, size);
}

}  // namespace sim

namespace sim {

void DpmiHost::real_vector(int vector, uint16_t* segment, uint16_t* offset) const {
  // Each vector takes four bytes, offset before segment, low byte first: vector 0x21 lies at 0x84.
  // The mask keeps the access within the 256 entries.
  const uint8_t* v = m_.conventional() + uint32_t(vector & 0xFF) * 4;
  *offset = uint16_t(v[0] | v[1] << 8);
  *segment = uint16_t(v[2] | v[3] << 8);
}

void DpmiHost::set_real_vector(int vector, uint16_t segment, uint16_t offset) {
  uint8_t* v = m_.conventional() + uint32_t(vector & 0xFF) * 4;
  // Writing byte by byte gives the same layout on any host: F000:1234 is stored as 34 12 00 F0.
  v[0] = uint8_t(offset), v[1] = uint8_t(offset >> 8);
  v[2] = uint8_t(segment), v[3] = uint8_t(segment >> 8);
}

}  // namespace sim
