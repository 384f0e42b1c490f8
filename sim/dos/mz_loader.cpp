#include "sim/dos/mz_loader.h"
#include "sim/machine/machine.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sim::emu {
namespace {

constexpr uint32_t kMemoryEnd = Machine::kConventionalSize;
constexpr uint32_t kEnvironmentMax = 0x8000;   // DOS keeps environments below 32 KiB
constexpr uint32_t kComMax = 0xFF00 - 2;        // a COM image, its PSP and a stack word in 64 KiB
constexpr uint16_t kComEntry = 0x100;

uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

void put16(uint8_t* memory, uint32_t linear, uint16_t v) {
  memory[linear] = uint8_t(v);
  memory[linear + 1] = uint8_t(v >> 8);
}

uint16_t get16(const uint8_t* memory, uint32_t linear) { return uint16_t(memory[linear] | memory[linear + 1] << 8); }

uint16_t paragraphs_for(uint32_t bytes) { return uint16_t((bytes + 15) / 16); }

// The strings of an environment block with their closing NUL, or nothing
// when the block has no end within DOS's limit (a broken environment).
std::optional<std::vector<uint8_t>> environment_strings(const uint8_t* memory, uint16_t env) {
  if (env == 0) return std::vector<uint8_t>{0};
  uint32_t start = uint32_t(env) << 4;
  uint32_t end = std::min(kMemoryEnd, start + kEnvironmentMax);
  if (memory[start] == 0) return std::vector<uint8_t>{0};
  for (uint32_t p = start; p + 1 < end; ++p)
    if (memory[p] == 0 && memory[p + 1] == 0) return std::vector<uint8_t>(memory + start, memory + p + 2);
  return std::nullopt;
}

}  // namespace

bool has_mz_signature(std::span<const uint8_t> file) {
  return file.size() >= 2 && ((file[0] == 'M' && file[1] == 'Z') || (file[0] == 'Z' && file[1] == 'M'));
}

MzCheck check_mz(std::span<const uint8_t> file, bool longer) {
  MzCheck bad{dos_error::kBadFormat};
  if (!has_mz_signature(file) || file.size() < kMzHeaderSize) return bad;
  MzHeader h{};
  uint16_t* fields = &h.signature;
  for (size_t i = 0; i < kMzHeaderSize / 2; ++i) fields[i] = le16(file, 2 * i);
  if (h.pages == 0 || h.last_page >= 512) return bad;
  uint32_t image_end = uint32_t(h.pages) * 512 - (h.last_page ? 512 - h.last_page : 0);
  uint32_t load_offset = uint32_t(h.header_paras) * 16;
  if (load_offset > image_end) return bad;
  // The load module must be there whole: a file cut short is not a program.
  // Past what was read of a longer file it is too big for any memory.
  if (image_end > file.size()) return MzCheck{longer ? dos_error::kInsufficientMemory : dos_error::kBadFormat};
  if (uint32_t(h.reloc_offset) + uint32_t(h.relocations) * 4 > file.size()) return bad;
  return MzCheck{0, MzLayout{h, image_end, load_offset, image_end - load_offset}};
}

void build_psp(uint8_t* memory, uint16_t segment, uint16_t memory_top, uint16_t parent, uint16_t env,
               const std::string& tail) {
  uint32_t p = uint32_t(segment) << 4;
  std::memset(memory + p, 0, 0x100);
  memory[p + psp::kInt20] = 0xCD;  // INT 20h
  memory[p + psp::kInt20 + 1] = 0x20;
  put16(memory, p + psp::kMemoryTop, memory_top);
  memory[p + psp::kDispatcher] = 0x9A;  // the old far call into DOS
  put16(memory, p + psp::kDispatcher + 1, 0xFEF0);
  put16(memory, p + psp::kDispatcher + 3, 0xF01D);
  // The terminate, break and critical-error vectors as they are now.
  std::memcpy(memory + p + psp::kTerminate, memory + 0x22 * 4, 12);
  put16(memory, p + psp::kParent, parent);
  std::memset(memory + p + psp::kJft, psp::kClosed, psp::kHandles);
  put16(memory, p + psp::kEnvironment, env);
  put16(memory, p + psp::kJftSize, psp::kHandles);
  put16(memory, p + psp::kJftPointer, psp::kJft);
  put16(memory, p + psp::kJftPointer + 2, segment);
  put16(memory, p + psp::kPrevious, 0xFFFF);
  put16(memory, p + psp::kPrevious + 2, 0xFFFF);
  memory[p + psp::kInt21Call] = 0xCD;  // INT 21h; RETF
  memory[p + psp::kInt21Call + 1] = 0x21;
  memory[p + psp::kInt21Call + 2] = 0xCB;
  size_t n = std::min<size_t>(tail.size(), 126);
  memory[p + psp::kTail] = uint8_t(n);
  std::memcpy(memory + p + psp::kTail + 1, tail.data(), n);
  memory[p + psp::kTail + 1 + n] = 0x0D;
}

LoadResult load_program(uint8_t* memory, DosArena& arena, const LoadRequest& req) {
  // DOS tells the two kinds by the signature alone, whatever the name says:
  // any other file, text included, is a COM image and runs from its first
  // byte.
  const bool exe = has_mz_signature(req.file);
  MzLayout layout{};
  if (exe) {
    MzCheck c = check_mz(req.file, req.longer);
    if (c.error) return LoadResult{c.error};
    layout = c.layout;
  } else if (req.file.size() > kComMax || req.longer) {
    return LoadResult{dos_error::kInsufficientMemory};  // the image does not fit its one segment
  }

  // The environment: the parent's strings, the word 0001h, the full path.
  auto strings = environment_strings(memory, req.parent_env);
  if (!strings) return LoadResult{dos_error::kBadEnvironment};
  std::vector<uint8_t> env = *strings;
  env.push_back(1);
  env.push_back(0);
  env.insert(env.end(), req.path.begin(), req.path.end());
  env.push_back(0);
  DosArena::Result env_block = arena.allocate(paragraphs_for(uint32_t(env.size())), req.parent_psp);
  if (env_block.error) return LoadResult{env_block.error};
  auto undo = [&](uint16_t error) {
    arena.free(env_block.segment);
    return LoadResult{error};
  };

  // The program's block: the largest there is, trimmed to what it asks for.
  uint32_t load_paras = exe ? paragraphs_for(layout.load_size) : paragraphs_for(uint32_t(req.file.size()));
  uint32_t need = psp::kParagraphs + load_paras + (exe ? layout.header.min_alloc : 0x10);
  // A header asking for neither minimum nor maximum loads the program high,
  // at the top of the largest block, which it gets whole.
  const bool high = exe && layout.header.min_alloc == 0 && layout.header.max_alloc == 0;
  uint32_t want = exe && !high ? psp::kParagraphs + load_paras + layout.header.max_alloc : 0xFFFF;
  if (need > 0xFFFF) return undo(dos_error::kInsufficientMemory);
  if (arena.largest_free() < need) return undo(dos_error::kInsufficientMemory);
  DosArena::Result block = arena.allocate_largest(req.parent_psp);
  if (block.error) return undo(block.error);
  uint16_t size = arena.block(block.segment)->paragraphs;
  uint32_t fit = std::max(need, std::min<uint32_t>(want, size));
  if (fit < size) {
    arena.resize(block.segment, uint16_t(fit));
    size = uint16_t(fit);
  }
  const uint16_t seg = block.segment;
  const uint32_t top = uint32_t(seg) + size;  // first paragraph past the block
  arena.set_owner(seg, seg);
  arena.set_owner(env_block.segment, seg);
  arena.set_name(seg, req.name);
  auto undo_all = [&](uint16_t error) {
    arena.free(seg);
    return undo(error);
  };

  LoadedProgram start;
  start.psp = seg;
  start.env = env_block.segment;
  start.block_paras = size;
  std::memcpy(memory + (uint32_t(env_block.segment) << 4), env.data(), env.size());
  build_psp(memory, seg, uint16_t(std::min<uint32_t>(top, 0xFFFF)), req.parent_psp, env_block.segment, req.tail);
  uint32_t p = uint32_t(seg) << 4;
  std::memcpy(memory + p + psp::kFcb1, req.fcb1.data(), 16);
  std::memcpy(memory + p + psp::kFcb2, req.fcb2.data(), 16);
  // AL / AH: 0FFh when FCB 1 / 2 names a drive that does not exist.
  auto drive_ok = [](uint8_t d) { return d == 0 || d == 1 || d == 3; };
  start.ax = uint16_t((drive_ok(req.fcb1[0]) ? 0 : 0xFF) | (drive_ok(req.fcb2[0]) ? 0 : 0xFF) << 8);

  if (!exe) {
    uint32_t bytes = (top - seg) * 16;  // the block as seen from the PSP
    if (!req.file.empty()) std::memcpy(memory + p + kComEntry, req.file.data(), req.file.size());
    start.cs = start.ss = seg;
    start.ip = kComEntry;
    start.sp = uint16_t(std::min<uint32_t>(bytes, 0x10000) - 2);
    put16(memory, p + start.sp, 0);  // a RET from the program reaches the INT 20h at PSP:0
    return LoadResult{0, start};
  }

  const MzHeader& h = layout.header;
  const uint32_t load_seg = high ? top - load_paras : seg + psp::kParagraphs;
  const uint32_t block_end = top << 4;
  // Every fix-up must land inside the program's own block.
  for (uint32_t i = 0; i < h.relocations; ++i) {
    size_t at = size_t(h.reloc_offset) + 4 * i;
    uint32_t target = ((load_seg + le16(req.file, at + 2)) << 4) + le16(req.file, at);
    if (target < (load_seg << 4) || target + 2 > block_end) return undo_all(dos_error::kBadFormat);
  }
  std::memcpy(memory + (load_seg << 4), req.file.data() + layout.load_offset, layout.load_size);
  for (uint32_t i = 0; i < h.relocations; ++i) {
    size_t at = size_t(h.reloc_offset) + 4 * i;
    uint32_t target = ((load_seg + le16(req.file, at + 2)) << 4) + le16(req.file, at);
    put16(memory, target, uint16_t(get16(memory, target) + load_seg));
  }
  start.cs = uint16_t(load_seg + h.cs);
  start.ip = h.ip;
  start.ss = uint16_t(load_seg + h.ss);
  start.sp = h.sp;
  return LoadResult{0, start};
}

}  // namespace sim::emu
