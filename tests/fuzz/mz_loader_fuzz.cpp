// Fuzz target: DOS's program loader of the emulated board, given any file as
// a program: malformed MZ headers, relocation tables anywhere, sizes past
// the end of the file, a header or image cut anywhere, COM images.
//
// The input: one byte of request flags (a COM name, a parent environment,
// the length of the command tail), then the file. Conventional memory is an
// allocation of exactly 1 MiB, so that the sanitizers see any access beyond
// it. Properties: the loader never reads or writes outside the file and
// the board's memory; DOS's arena stays intact; a refused program leaves
// nothing allocated; a loaded one owns its environment and its block, and
// its PSP is where the start state says.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "sim/dos/dos_memory.h"
#include "sim/dos/mz_loader.h"

namespace {

using sim::DosArena;
using namespace sim::emu;

constexpr uint16_t kFirstMcb = 0x0FFF, kEnd = 0xA000;

// The blocks in use. DOS joins free blocks only when it next looks for
// room, so the free ones may lie split after a refusal.
std::vector<DosArena::Block> in_use(const DosArena& arena) {
  std::vector<DosArena::Block> used;
  for (const auto& b : arena.blocks())
    if (b.owner != DosArena::kFree) used.push_back(b);
  return used;
}

bool same(const std::vector<DosArena::Block>& a, const std::vector<DosArena::Block>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].segment != b[i].segment || a[i].paragraphs != b[i].paragraphs || a[i].owner != b[i].owner) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  qbx_fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.u8();
  auto file = in.take(in.left());

  static std::vector<uint8_t> memory(0x100000);
  std::memset(memory.data(), 0xCC, memory.size());
  DosArena arena(memory.data(), kFirstMcb, kEnd);
  // A parent with an environment, as DOS's shell is.
  uint16_t parent_env = 0;
  if (flags & 2) {
    auto env = arena.allocate(3, DosArena::kSystem);
    FUZZ_CHECK(env.error == 0, "the shell's environment fits");
    static const char kEnv[] = "COMSPEC=C:\\COMMAND.COM\0PATH=C:\\\0";
    std::memcpy(memory.data() + (uint32_t(env.segment) << 4), kEnv, sizeof kEnv);
    parent_env = env.segment;
  }
  const auto before = in_use(arena);

  LoadRequest req;
  req.file = file;
  req.path = (flags & 1) ? "C:\\PROGRAM.COM" : "C:\\_ZEMBRIO.EXE";
  req.longer = (flags & 1) != 0;
  req.parent_psp = 0x1000;
  req.parent_env = parent_env;
  req.tail = std::string(size_t(flags >> 2) * 4 % 127, 'x');
  req.name = "PROGRAM";

  const MzCheck check = check_mz(file, req.longer);
  if (check.error == 0) {
    const MzLayout& l = check.layout;
    FUZZ_CHECK(l.load_offset <= file.size() && l.load_size <= file.size() - l.load_offset,
               "the load module lies inside the file");
  }
  const LoadResult r = load_program(memory.data(), arena, req);
  FUZZ_CHECK(arena.intact(), "DOS's arena stays intact");
  if (r.error != 0) {
    FUZZ_CHECK(same(in_use(arena), before), "a refused program leaves nothing allocated");
    return 0;
  }
  auto block = arena.block(r.start.psp);
  FUZZ_CHECK(block && block->owner == r.start.psp && block->paragraphs == r.start.block_paras,
             "the program's block begins at its PSP and belongs to it");
  auto env = arena.block(r.start.env);
  FUZZ_CHECK(env && env->owner == r.start.psp, "the program owns its environment");
  return 0;
}
