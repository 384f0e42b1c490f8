/*
 * Hands out, resizes and takes back blocks by rewriting the headers in the machine's memory; the
 * object keeps no copy of the chain. Allocation and resizing first run join_free, which checks the
 * whole chain and merges free neighbours, then choose a block and let take split it. Freeing only
 * marks the header and tells the listener, so merging waits for the next such call. Lookups go
 * through walk, which bounds each step, and a block is named by the segment just after its header.
 */
#include "dos_memory.h"

#include <algorithm>
#include <cstring>

namespace sim {

const char* dos_error::text(uint16_t code) {
  switch (code) {
    case kInvalidFunction: return "invalid function";
    case kFileNotFound: return "file not found";
    case kPathNotFound: return "path not found";
    case kTooManyOpenFiles: return "too many open files";
    case kAccessDenied: return "access denied";
    case kInvalidHandle: return "invalid handle";
    case kArenaTrashed: return "memory control blocks destroyed";
    case kInsufficientMemory: return "insufficient memory";
    case kInvalidBlock: return "invalid memory block address";
    case kBadEnvironment: return "invalid environment";
    case kBadFormat: return "invalid format";
    case kInvalidAccess: return "invalid access code";
    case kInvalidData: return "invalid data";
    case kInvalidDrive: return "invalid drive";
    case kNotSameDevice: return "not same device";
    case kNoMoreFiles: return "no more files";
    case kSeekError: return "seek error";
    case kReadFault: return "read fault";
    case kFileExists: return "file exists";
    default: return "error";
  }
}

// One paragraph goes to the header itself: from 1000h to A000h the free block has 8FFFh
// paragraphs. The end must lie above the first header.
DosArena::DosArena(uint8_t* memory, uint16_t first_mcb, uint16_t end_segment)
    : mem_(memory), first_(first_mcb), end_(end_segment) {
  write(first_, kLast, kFree, uint16_t(end_ - first_ - 1));
}

DosArena::Mcb DosArena::read(uint16_t mcb) const {
  const uint8_t* p = mem_ + uint32_t(mcb) * 16;
  return Mcb{p[0], uint16_t(p[1] | p[2] << 8), uint16_t(p[3] | p[4] << 8)};
}

// Touches bytes 0 to 4 only, so the name in bytes 8 to 15 survives a change of owner or size.
void DosArena::write(uint16_t mcb, uint8_t kind, uint16_t owner, uint16_t size) {
  uint8_t* p = mem_ + uint32_t(mcb) * 16;
  p[0] = kind;
  p[1] = uint8_t(owner);
  p[2] = uint8_t(owner >> 8);
  p[3] = uint8_t(size);
  p[4] = uint8_t(size >> 8);
}

// True also when the visitor stops early, and then the blocks behind that point are unchecked.
// Each step moves at least one paragraph on, so even a damaged chain ends the loop.
bool DosArena::walk(const std::function<bool(uint16_t, const Mcb&)>& visit) const {
  uint32_t mcb = first_;
  while (true) {
    if (mcb >= end_) return false;
    Mcb m = read(uint16_t(mcb));
    if (m.kind != kMiddle && m.kind != kLast) return false;
    // Summed in 32 bits so a wild size cannot wrap: 9000h + 1 + FFFFh is 19000h, beyond the end.
    uint32_t next = mcb + 1 + m.size;
    // The last block may end exactly at the end; a middle one may not, as its successor's header
    // needs room.
    if (next > end_ || (m.kind == kMiddle && next >= end_)) return false;
    if (!visit(uint16_t(mcb), m)) return true;
    if (m.kind == kLast) return true;
    mcb = next;
  }
}

bool DosArena::join_free() {
  // Once the chain is known to be intact, the loop can follow it without further checks.
  if (!intact()) return false;
  uint32_t mcb = first_;
  while (true) {
    Mcb m = read(uint16_t(mcb));
    if (m.kind == kLast) return true;
    uint16_t next = uint16_t(mcb + 1 + m.size);
    Mcb n = read(next);
    if (m.owner == kFree && n.owner == kFree) {
      // The second header becomes part of the block: sizes 10 and 5 join to 16. Taking the
      // second's kind keeps the chain's end mark.
      write(uint16_t(mcb), n.kind, kFree, uint16_t(m.size + 1 + n.size));
      continue;  // the joined block may meet another free one
    }
    mcb = next;
  }
}

bool DosArena::intact() const {
  return walk([](uint16_t, const Mcb&) { return true; });
}

std::vector<DosArena::Block> DosArena::blocks() const {
  std::vector<Block> out;
  if (!walk([&](uint16_t mcb, const Mcb& m) {
        out.push_back(Block{uint16_t(mcb + 1), m.size, m.owner});
        return true;
      }))
    out.clear();
  return out;
}

// Only a segment right behind a header in the chain matches, not one inside a block. The walk
// stops once past it, so a break further on goes unnoticed; free and resize check the whole chain
// first.
std::optional<DosArena::Block> DosArena::block(uint16_t segment) const {
  std::optional<Block> found;
  walk([&](uint16_t mcb, const Mcb& m) {
    if (mcb + 1 == segment) found = Block{segment, m.size, m.owner};
    return !found && mcb + 1 < segment;
  });
  return found;
}

uint16_t DosArena::largest_free() const {
  // Free neighbours count as one block: an allocation joins them first.
  uint32_t best = 0, run = 0;
  bool in_run = false;
  walk([&](uint16_t, const Mcb& m) {
    if (m.owner == kFree) {
      // Same sum as in join_free. in_run is kept apart from run because a free block of size 0
      // still starts a run.
      run = in_run ? run + 1 + m.size : m.size;
      in_run = true;
      best = std::max(best, run);
    } else {
      in_run = false;
    }
    return true;
  });
  return uint16_t(std::min<uint32_t>(best, 0xFFFF));
}

// Needs m.size >= paragraphs. Taking 40 of 100 leaves a free block of 59, one paragraph going to
// its header; taking 99 leaves a free block of size 0. The remainder inherits the kind, so the
// chain still ends where it did.
void DosArena::take(uint16_t mcb, const Mcb& m, uint16_t paragraphs, uint16_t owner) {
  if (m.size > paragraphs) {
    write(mcb, kMiddle, owner, paragraphs);
    write(uint16_t(mcb + 1 + paragraphs), m.kind, kFree, uint16_t(m.size - paragraphs - 1));
  } else {
    write(mcb, m.kind, owner, m.size);
  }
}

DosArena::Result DosArena::allocate(uint16_t paragraphs, uint16_t owner) {
  if (!join_free()) return Result{dos_error::kArenaTrashed};
  std::optional<std::pair<uint16_t, Mcb>> fit;
  walk([&](uint16_t mcb, const Mcb& m) {
    if (m.owner == kFree && m.size >= paragraphs) fit = std::make_pair(mcb, m);
    return !fit;
  });
  // A request for FFFFh always ends here, since the arena can hold FFFEh at most; programs use it
  // to ask for the largest size.
  if (!fit) return Result{dos_error::kInsufficientMemory, 0, largest_free()};
  take(fit->first, fit->second, paragraphs, owner);
  return Result{0, uint16_t(fit->first + 1), 0};
}

DosArena::Result DosArena::allocate_largest(uint16_t owner) {
  if (!join_free()) return Result{dos_error::kArenaTrashed};
  std::optional<std::pair<uint16_t, Mcb>> best;
  walk([&](uint16_t mcb, const Mcb& m) {
    // The strict comparison gives equal sizes to the lower address.
    if (m.owner == kFree && (!best || m.size > best->second.size)) best = std::make_pair(mcb, m);
    return true;
  });
  if (!best) return Result{dos_error::kInsufficientMemory, 0, 0};
  take(best->first, best->second, best->second.size, owner);
  return Result{0, uint16_t(best->first + 1), 0};
}

uint16_t DosArena::free(uint16_t segment) {
  if (!intact()) return dos_error::kArenaTrashed;
  auto b = block(segment);
  if (!b || b->owner == kFree) return dos_error::kInvalidBlock;
  Mcb m = read(uint16_t(segment - 1));
  // The header is marked free before the listener runs, so a listener that looks at the chain
  // finds the block already gone.
  write(uint16_t(segment - 1), m.kind, kFree, m.size);
  if (on_free_) on_free_(segment);
  return 0;
}

// The block never moves. After join_free at most one free block can follow it, so one look ahead
// is enough.
DosArena::Result DosArena::resize(uint16_t segment, uint16_t paragraphs) {
  if (!join_free()) return Result{dos_error::kArenaTrashed};
  auto b = block(segment);
  if (!b || b->owner == kFree) return Result{dos_error::kInvalidBlock};
  uint16_t mcb = uint16_t(segment - 1);
  Mcb m = read(mcb);
  // What the block could reach: itself and a free block right behind it.
  uint32_t reach = m.size;
  uint8_t last_kind = m.kind;
  if (m.kind == kMiddle) {
    Mcb n = read(uint16_t(mcb + 1 + m.size));
    if (n.owner == kFree) {
      reach += 1 + n.size;
      last_kind = n.kind;
    }
  }
  if (paragraphs > reach) return Result{dos_error::kInsufficientMemory, 0, uint16_t(std::min<uint32_t>(reach, 0xFFFF))};
  // Shrinking and growing are one case: a block of 10 with 5 free behind reaches 16, and resized
  // to 12 it leaves 3 free. last_kind carries the end mark over when the block behind was the
  // last.
  take(mcb, Mcb{last_kind, m.owner, uint16_t(reach)}, paragraphs, m.owner);
  return Result{0, segment, 0};
}

void DosArena::reset() {
  // blocks() is a copy, so listeners cannot disturb the loop; for a broken chain it is empty and
  // none is called.
  for (const Block& b : blocks())
    if (b.owner != kFree && on_free_) on_free_(b.segment);
  write(first_, kLast, kFree, uint16_t(end_ - first_ - 1));
  current_psp_ = kSystem;
}

void DosArena::free_owned(uint16_t owner) {
  // Segments are collected first because free rewrites headers and calls the listener, which
  // should not happen in the middle of a walk.
  std::vector<uint16_t> owned;
  walk([&](uint16_t mcb, const Mcb& m) {
    if (m.owner == owner) owned.push_back(uint16_t(mcb + 1));
    return true;
  });
  for (uint16_t seg : owned) free(seg);
}

void DosArena::set_owner(uint16_t segment, uint16_t owner) {
  // A segment that begins no block is ignored, which keeps the write from landing in a program's
  // data.
  if (!block(segment)) return;
  Mcb m = read(uint16_t(segment - 1));
  write(uint16_t(segment - 1), m.kind, owner, m.size);
}

void DosArena::set_name(uint16_t segment, std::string_view name) {
  if (!block(segment)) return;
  uint8_t* p = mem_ + uint32_t(segment - 1) * 16 + 8;
  // Clears what a longer earlier name left behind. A name of 8 characters fills the field and has
  // no terminating zero.
  std::memset(p, 0, 8);
  std::memcpy(p, name.data(), std::min<size_t>(name.size(), 8));
}

}  // namespace sim
