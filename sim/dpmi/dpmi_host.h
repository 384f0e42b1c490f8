// The DPMI host stand-in: LDT descriptors, physical address mapping, locking
// of linear regions, DOS memory blocks and far accesses through selectors.
//
// Linear addresses of the program's flat data segment (base 0) are host
// addresses; the first megabyte of linear space is conventional memory, and
// mapped physical regions get linear addresses of their own through which
// the machine's memory bus is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/dos/dos_memory.h"
#include "sim/dpmi/dpmi_book.h"
#include "sim/machine/machine.h"

namespace sim {

class DpmiHost {
 public:
  static constexpr uint32_t kPage = 4096;
  static constexpr uint32_t kDosLow = 0x10000;   // DOS and its drivers live below; the first block starts here
  static constexpr uint32_t kDosHigh = 0xA0000;  // video memory starts here
  static constexpr int kLdtSize = dpmi::kLdtEntries;
  static constexpr int kFirstFree = 32;          // descriptors below belong to the host and program
  static constexpr uint32_t kMapBase = 0xE0000000u;  // where physical mappings get linear addresses

  // `lockable` bounds the bytes that can be locked at once (the board's RAM);
  // DOS memory blocks come from DOS's arena, shared with DOS's own calls.
  DpmiHost(Machine& m, uint64_t lockable, DosArena& arena);

  // ---- LDT descriptors (0x0000, 0x0001, 0x0006, 0x0007, 0x0008) ----
  int allocate_descriptors(int count);  // first selector, or -1
  bool free_descriptor(uint16_t selector);
  bool set_base(uint16_t selector, uint32_t base);
  // A limit above 1 MiB must be page granular (low 12 bits all ones).
  bool set_limit(uint16_t selector, uint32_t limit);
  std::optional<uint32_t> base(uint16_t selector) const;
  std::optional<uint32_t> limit(uint16_t selector) const;
  int descriptors_in_use() const;

  // ---- far accesses: a fault stops the board ----
  uint32_t far_read(uint16_t selector, uint32_t offset, unsigned size);
  void far_write(uint16_t selector, uint32_t offset, unsigned size, uint32_t value);

  // ---- physical address mapping (0x0800, 0x0801) ----
  std::optional<uint32_t> map_physical(uint32_t phys, uint32_t size);
  bool unmap_physical(uint32_t linear);
  size_t mappings() const { return maps_.size(); }

  // ---- locking (0x0600, 0x0601); page granular, counted per page ----
  bool lock(uint64_t linear, uint64_t size);
  bool unlock(uint64_t linear, uint64_t size);
  bool is_locked(uint64_t linear, uint64_t size) const;
  uint64_t locked_pages() const { return locked_pages_; }

  // ---- DOS memory blocks (0x0100, 0x0101) ----
  // Returns the real-mode segment and the block's first selector, or -1.
  // The block is DOS's (an MCB of the arena, owned by the current
  // program); above 64 KiB it has one descriptor per 64 KiB.
  int allocate_dos(uint32_t paragraphs, int* selector);
  bool free_dos(uint16_t selector);
  size_t dos_blocks() const { return dos_.size(); }

  // ---- real-mode interrupt vectors (0x0200, 0x0201): the table at 0:0 ----
  void real_vector(int vector, uint16_t* segment, uint16_t* offset) const;
  void set_real_vector(int vector, uint16_t segment, uint16_t offset);

  // ---- copies to and from conventional memory: bounds fault stops ----
  void dosmem_get(uint32_t linear, size_t size, void* buffer);
  void dosmem_put(const void* buffer, size_t size, uint32_t linear);

 private:
  struct Descriptor {
    uint32_t base = 0;
    uint32_t limit = 0;
  };
  static constexpr int kProgram = 1;  // the one client, the program
  struct Mapping {
    uint32_t phys, size;
  };
  void forget_dos(uint16_t segment);
  const Descriptor* descriptor(uint16_t selector) const;
  const Descriptor& check(uint16_t selector, uint32_t offset, unsigned size, const char* what);
  // The physical address behind linear `linear` for `size` bytes, or none.
  std::optional<uint32_t> physical(uint32_t linear, unsigned size) const;
  [[noreturn]] void fault(const std::string& why);

  Machine& m_;
  DosArena& arena_;
  uint64_t lockable_pages_;
  uint64_t locked_pages_ = 0;
  dpmi::Ldt owners_{kFirstFree};
  std::vector<Descriptor> ldt_;
  std::map<uint32_t, Mapping> maps_;      // by linear start
  // Locked pages as runs of pages with one lock count, by first page: a
  // block of the heap locks and unlocks in one step, whatever its size.
  struct LockRun {
    uint64_t last;   // last page of the run
    uint32_t count;  // locks on every page of it
  };
  std::map<uint64_t, LockRun> locks_;
  // Records of ended runs, kept for the next runs: every block of the heap
  // is locked and unlocked, and would otherwise cost allocations each time.
  static constexpr size_t kSpareRuns = 64;
  std::vector<std::map<uint64_t, LockRun>::node_type> spare_runs_;
  void add_run(std::map<uint64_t, LockRun>::iterator hint, uint64_t first, LockRun run);
  // Splits the run holding `page` so that one starts there.
  void split_run(uint64_t page);
  bool covered(uint64_t first, uint64_t last) const;
  dpmi::DosBlocks dos_;
};

}  // namespace sim
