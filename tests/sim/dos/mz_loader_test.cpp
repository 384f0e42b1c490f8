// DOS's program loader on hand-made MZ and COM files, without a CPU: what
// lands in memory and the state the program starts in.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/dos/dos_memory.h"
#include "sim/dos/mz_loader.h"

namespace {

using sim::DosArena;
using namespace sim::emu;
namespace err = sim::dos_error;

struct Mz {
  std::vector<uint8_t> module;                      // the load module
  std::vector<std::pair<uint16_t, uint16_t>> relocs; // offset, segment
  uint16_t min_alloc = 0x10, max_alloc = 0xFFFF;
  uint16_t cs = 0, ip = 0, ss = 0, sp = 0x100;
  uint16_t header_paras = 4;                         // 64 bytes: room for 9 relocations

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> f(header_paras * 16u, 0);
    uint32_t size = uint32_t(f.size() + module.size());
    auto put = [&](size_t at, uint16_t v) {
      f[at] = uint8_t(v);
      f[at + 1] = uint8_t(v >> 8);
    };
    f[0] = 'M';
    f[1] = 'Z';
    put(0x02, uint16_t(size % 512));
    put(0x04, uint16_t((size + 511) / 512));
    put(0x06, uint16_t(relocs.size()));
    put(0x08, header_paras);
    put(0x0A, min_alloc);
    put(0x0C, max_alloc);
    put(0x0E, ss);
    put(0x10, sp);
    put(0x14, ip);
    put(0x16, cs);
    put(0x18, 0x1C);
    for (size_t i = 0; i < relocs.size(); ++i) {
      put(0x1C + 4 * i, relocs[i].first);
      put(0x1E + 4 * i, relocs[i].second);
    }
    f.insert(f.end(), module.begin(), module.end());
    return f;
  }
};

uint16_t word(const std::vector<uint8_t>& m, uint32_t at) { return uint16_t(m[at] | m[at + 1] << 8); }

class Loader : public ::testing::Test {
 protected:
  Loader() : memory(0x100000, 0xCC), arena(memory.data(), 0x0FFF, 0xA000) {
    // A parent with an environment, as DOS's shell is.
    auto env = arena.allocate(3, DosArena::kSystem);
    parent_env = env.segment;
    static const char kEnv[] = "COMSPEC=C:\\COMMAND.COM\0PATH=C:\\\0";
    std::memcpy(&memory[uint32_t(parent_env) << 4], kEnv, sizeof kEnv);
    parent_psp = arena.allocate(0x10, DosArena::kSystem).segment;
  }

  LoadResult load(const std::vector<uint8_t>& file, const char* path = "C:\\PROG.EXE", bool longer = false) {
    LoadRequest r;
    r.file = file;
    r.path = path;
    r.longer = longer;
    r.parent_psp = parent_psp;
    r.parent_env = parent_env;
    r.tail = " w coreboot.rom";
    r.name = "PROG";
    return load_program(memory.data(), arena, r);
  }

  size_t used_blocks() const {
    size_t n = 0;
    for (auto b : arena.blocks()) n += b.owner != DosArena::kFree;
    return n;
  }

  std::vector<uint8_t> memory;
  DosArena arena;
  uint16_t parent_env = 0, parent_psp = 0;
};

TEST_F(Loader, AnExeGetsItsPspEnvironmentRelocationsAndRegisters) {
  Mz mz;
  mz.module.assign(0x300, 0x90);
  mz.module[0x10] = 0x02;  // a far pointer's segment part: 0002h relative to the load segment
  mz.module[0x11] = 0x00;
  mz.module[0x212] = 0x34;  // and one in a later paragraph, addressed through its segment
  mz.module[0x213] = 0x12;
  mz.relocs = {{0x10, 0}, {0x02, 0x21}};
  mz.cs = 0x01;
  mz.ip = 0x20;
  mz.ss = 0x30;
  mz.sp = 0x200;
  mz.max_alloc = 0x40;
  LoadResult r = load(mz.bytes());
  ASSERT_EQ(r.error, 0);
  const LoadedProgram& s = r.start;
  const uint32_t psp = uint32_t(s.psp) << 4;
  const uint16_t load_seg = uint16_t(s.psp + 0x10);

  EXPECT_EQ(memory[psp], 0xCD);
  EXPECT_EQ(memory[psp + 1], 0x20) << "INT 20h at PSP:0";
  EXPECT_EQ(s.block_paras, 0x10 + 0x30 + 0x40) << "PSP, load module and max_alloc";
  EXPECT_EQ(word(memory, psp + 0x02), s.psp + s.block_paras) << "the first paragraph past the block";
  EXPECT_EQ(word(memory, psp + 0x16), parent_psp);
  EXPECT_EQ(word(memory, psp + 0x2C), s.env);
  EXPECT_EQ(memory[psp + 0x18], 0xFF) << "the job file table starts closed; DOS fills it from the parent";
  EXPECT_EQ(memory[psp + 0x80], 15);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&memory[psp + 0x81]), 15), " w coreboot.rom");
  EXPECT_EQ(memory[psp + 0x81 + 15], 0x0D);

  const char* env = reinterpret_cast<const char*>(&memory[uint32_t(s.env) << 4]);
  EXPECT_STREQ(env, "COMSPEC=C:\\COMMAND.COM");
  EXPECT_STREQ(env + 23, "PATH=C:\\");
  EXPECT_EQ(env[32], 0) << "the strings end with an empty one";
  EXPECT_EQ(word(memory, (uint32_t(s.env) << 4) + 33), 1);
  EXPECT_STREQ(env + 35, "C:\\PROG.EXE");

  EXPECT_EQ(memory[(uint32_t(load_seg) << 4) + 0x20], 0x90) << "the load module follows the PSP";
  EXPECT_EQ(word(memory, (uint32_t(load_seg) << 4) + 0x10), load_seg + 2);
  EXPECT_EQ(word(memory, (uint32_t(load_seg + 0x21) << 4) + 0x02), uint16_t(0x1234 + load_seg));
  EXPECT_EQ(s.cs, load_seg + 1);
  EXPECT_EQ(s.ip, 0x20);
  EXPECT_EQ(s.ss, load_seg + 0x30);
  EXPECT_EQ(s.sp, 0x200);
  EXPECT_EQ(s.ax, 0) << "both FCBs name the default drive";

  auto block = arena.block(s.psp);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->owner, s.psp) << "the program owns its block";
  EXPECT_EQ(arena.block(s.env)->owner, s.psp) << "and its environment";
}

TEST_F(Loader, FilesThatAreNotProgramsAreRefusedAndLeaveNothingAllocated) {
  Mz good;
  good.module.assign(100, 0x90);
  const std::vector<uint8_t> whole = good.bytes();
  auto edit = [&](size_t at, uint16_t v) {
    std::vector<uint8_t> f = whole;
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
    return f;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    uint16_t error;
  };
  std::vector<Case> cases = {
      {"no pages", edit(0x04, 0), err::kBadFormat},
      {"a last page of 512 bytes", edit(0x02, 512), err::kBadFormat},
      {"a header longer than the image", edit(0x08, 0x100), err::kBadFormat},
      {"an image longer than the file", edit(0x04, 3), err::kBadFormat},
      {"a relocation table past the end", edit(0x06, 100), err::kBadFormat},
      {"a relocation outside the program", edit(0x06, 1), err::kBadFormat},  // its entry: below
      {"more memory than there is", edit(0x0A, 0xA000), err::kInsufficientMemory},
  };
  // The relocation case: an entry that points far behind the block.
  cases[5].file[0x1C] = 0xFE;
  cases[5].file[0x1D] = 0xFF;
  cases[5].file[0x1E] = 0x00;
  cases[5].file[0x1F] = 0x80;
  // The file cut short anywhere after its signature: in the header, in the
  // load module.
  for (size_t n : {size_t(2), size_t(0x1B), size_t(0x40), whole.size() - 1})
    cases.push_back(Case{"cut short", std::vector<uint8_t>(whole.begin(), whole.begin() + n), err::kBadFormat});

  const size_t before = used_blocks();
  const auto largest = arena.largest_free();
  for (const Case& c : cases) {
    LoadResult r = load(c.file);
    EXPECT_EQ(r.error, c.error) << c.what << " (" << c.file.size() << " bytes)";
    EXPECT_EQ(used_blocks(), before) << c.what;
    EXPECT_EQ(arena.largest_free(), largest) << c.what;
  }
  EXPECT_EQ(load(whole).error, 0) << "the file itself loads";
}

TEST_F(Loader, MemoryFollowsMinAndMaxAlloc) {
  Mz mz;
  mz.module.assign(32, 0x90);
  mz.max_alloc = 0xFFFF;
  LoadResult all = load(mz.bytes());
  ASSERT_EQ(all.error, 0);
  EXPECT_EQ(arena.largest_free(), 0) << "max_alloc FFFFh takes all there is, as for a program DOS starts";
  EXPECT_EQ(word(memory, (uint32_t(all.start.psp) << 4) + 2), 0xA000);
  arena.free_owned(all.start.psp);

  // Neither minimum nor maximum: the load module goes to the top of the block.
  mz.min_alloc = 0;
  mz.max_alloc = 0;
  mz.module[0] = 0xAB;
  LoadResult high = load(mz.bytes());
  ASSERT_EQ(high.error, 0);
  uint32_t top = uint32_t(high.start.psp) + high.start.block_paras;
  EXPECT_EQ(high.start.cs, top - 2);
  EXPECT_EQ(memory[(top - 2) << 4], 0xAB);
}

TEST_F(Loader, AComFileRunsAt100hWithOneSegment) {
  std::vector<uint8_t> com = {0xB4, 0x4C, 0xCD, 0x21};  // MOV AH,4Ch; INT 21h
  LoadResult r = load(com, "C:\\TOOL.COM");
  ASSERT_EQ(r.error, 0);
  const LoadedProgram& s = r.start;
  EXPECT_EQ(s.cs, s.psp);
  EXPECT_EQ(s.ss, s.psp);
  EXPECT_EQ(s.ip, 0x100);
  EXPECT_EQ(s.sp, 0xFFFE);
  EXPECT_EQ(word(memory, (uint32_t(s.psp) << 4) + 0xFFFE), 0) << "a RET reaches the INT 20h at PSP:0";
  EXPECT_EQ(memory[(uint32_t(s.psp) << 4) + 0x100], 0xB4);
  EXPECT_EQ(load(std::vector<uint8_t>(0xFF00, 0x90), "C:\\BIG.COM").error, err::kInsufficientMemory)
      << "a COM image must leave room for its PSP and stack in 64 KiB";
  EXPECT_EQ(load(std::vector<uint8_t>(0x100, 0x90), "C:\\BIG.COM", true).error, err::kInsufficientMemory)
      << "nor may the file go on past what fits";
}

TEST_F(Loader, AFileWithoutTheSignatureIsAComImageWhateverItsName) {
  // A text file, an empty file and a one-byte file named as EXE programs
  // all start at PSP:100h, as DOS starts them.
  const std::vector<std::vector<uint8_t>> files = {
      {'h', 'e', 'l', 'l', 'o', '\r', '\n'}, {}, {0xC3}};
  for (const auto& f : files) {
    LoadResult r = load(f, "C:\\_ZEMBRIO.EXE");
    ASSERT_EQ(r.error, 0) << f.size() << " bytes";
    EXPECT_EQ(r.start.cs, r.start.psp);
    EXPECT_EQ(r.start.ip, 0x100);
    if (!f.empty()) {
      EXPECT_EQ(memory[(uint32_t(r.start.psp) << 4) + 0x100], f[0]);
    }
    arena.free_owned(r.start.psp);
  }
}

TEST_F(Loader, OnlyTheLoadModuleOfALongerFileIsNeeded) {
  // What follows the load module (a program's own data, of any size) is
  // not loaded; the loader is given the start of such a file.
  Mz mz;
  mz.module.assign(64, 0x90);
  std::vector<uint8_t> start = mz.bytes();
  start.resize(start.size() + 4096, 0xEE);  // the first bytes of what follows
  LoadResult r = load(start, "C:\\PROG.EXE", true);
  ASSERT_EQ(r.error, 0);
  arena.free_owned(r.start.psp);
  // A load module that goes on past what fits in memory cannot be loaded.
  std::vector<uint8_t> cut = mz.bytes();
  cut.resize(cut.size() - 1);
  EXPECT_EQ(load(cut, "C:\\PROG.EXE", true).error, err::kInsufficientMemory);
}

TEST_F(Loader, ABrokenParentEnvironmentIsRefused) {
  parent_env = 0x0050;  // below the arena: 32 KiB of strings without an end
  std::memset(&memory[uint32_t(parent_env) << 4], 'x', 0x8000);
  Mz mz;
  mz.module.assign(16, 0x90);
  const size_t before = used_blocks();
  EXPECT_EQ(load(mz.bytes()).error, err::kBadEnvironment);
  EXPECT_EQ(used_blocks(), before);
}

}  // namespace
