// Fuzz target: the DOS services of the emulated board (INT 21h), called by
// a program with any registers: every function number, random handles,
// counts and seek positions, and pointers anywhere in conventional memory,
// to names that the input writes there (drive letters, paths out of the
// drive, device names, long and unterminated names).
//
// The input: up to 48 calls, each an AH (mostly one of DOS's functions),
// AL, BX, CX, DX, SI, DI, the segments (mostly a scratch segment below
// DOS's arena) and, when asked, a name or bytes put at DS:DX first. A call
// that starts a program (EXEC) runs it as the current program; a program
// that ends returns to its parent, and the first one's end ends the input.
// Every input gets a fresh board.
//
// Properties: the services never read or write outside the board's memory
// or a buffer (the sanitizers watch), nothing beside the drive changes,
// DOS's arena stays intact as long as no call has written over it, and the
// files opened are closed when the board goes.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "link_faults/board_host.h"
#include "sim/board.h"
#include "sim/dos.h"
#include "sim/dos_memory.h"
#include "sim/emu/dos_services.h"

namespace {

using sim::emu::DosOutcome;
using sim::emu::RealModeCall;

// The program's buffers. The segment starts below DOS's arena, but its
// 64 KiB reach into it: a buffer placed high in the segment lies over
// DOS's blocks, as it would on the board.
constexpr uint16_t kScratch = 0x0600;
constexpr uint32_t kArenaStart = 0xFFF0;  // the first memory control block
constexpr int kMaxCalls = 48;

// The functions DOS has, most of them taken with a name or a handle.
constexpr uint8_t kFunctions[] = {0x00, 0x01, 0x02, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0E, 0x19, 0x1A,
                                  0x25, 0x2A, 0x2C, 0x2F, 0x30, 0x33, 0x35, 0x36, 0x39, 0x3A, 0x3B, 0x3C,
                                  0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
                                  0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x56, 0x57, 0x59,
                                  0x5A, 0x5B, 0x62, 0x67, 0x68, 0x6C};

const char* const kNames[] = {"NOTES.TXT", "_ZEMBRIO.EXE", "C:\\SUB\\F.TXT", "A:NOTES.TXT", "..\\OUT.TXT",
                              "\\..\\..\\OUT.TXT", "C:\\..\\OUT.TXT", "/tmp/x", "\\\\HOST\\SHARE\\F", "NUL",
                              "CON", "AUX.TXT", "B:\\F", "*.*", "SUB", "LONGNAMEOFAFILE.TEXT", "", "a\001b",
                              "___ZBTMP.$$$"};

// A program DOS can start: a header of two paragraphs and MOV AX,4C00h; INT 21h.
std::vector<uint8_t> tiny_exe() {
  std::vector<uint8_t> f(32, 0);
  const uint8_t module[] = {0xB8, 0x00, 0x4C, 0xCD, 0x21};
  const uint32_t size = uint32_t(32 + sizeof module);
  f[0] = 'M';
  f[1] = 'Z';
  f[2] = uint8_t(size % 512);
  f[4] = uint8_t((size + 511) / 512);
  f[8] = 2;
  f[0x0A] = 0x10;
  f[0x0C] = 0x20;
  f[0x11] = 0x01;  // SP 0x100
  f[0x18] = 0x1C;
  f.insert(f.end(), module, module + sizeof module);
  return f;
}

const robustness::ScratchDrive& scratch() {
  static const robustness::ScratchDrive s;
  return s;
}

uint16_t segment(qbx_fuzz::FuzzInput& in) {
  const uint8_t k = in.u8();
  return k < 200 ? kScratch : in.u16();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  qbx_fuzz::FuzzInput in(data, size);
  const auto& drive = scratch();
  drive.clear_drive();
  drive.put("_ZEMBRIO.EXE", tiny_exe());
  drive.put("NOTES.TXT", robustness::pattern(300, 1));
  {
    sim::BoardConfig c;
    c.drive = drive.drive();
    c.disk_free = 64 * 1024;  // small enough for writes to run out
    sim::Board board(c);
    sim::emu::DosServices dos(board.machine(), board.dos(), board.dos_memory());
    dos.console = [](int, std::string_view) {};
    FUZZ_CHECK(dos.start("_ZEMBRIO.EXE") == 0, "DOS starts the program on the drive");
    uint8_t* mem = board.machine().conventional();
    bool memory_written = false;  // a call may have been asked to write over DOS's own blocks
    for (int i = 0; i < kMaxCalls && !in.empty(); ++i) {
      RealModeCall r{};
      const uint8_t f = in.u8();
      const uint8_t ah = f < 240 ? kFunctions[f % std::size(kFunctions)] : in.u8();
      r.eax = uint32_t(ah) << 8 | in.u8();
      r.ebx = in.u16();
      r.ecx = in.u16();
      r.edx = in.u16();
      r.esi = in.u16();
      r.edi = in.u16();
      r.ds = segment(in);
      r.es = segment(in);
      r.flags = sim::emu::kFlagCarry;
      const uint8_t put = in.u8();
      const uint32_t at = sim::emu::real_linear(r.ds, uint16_t(r.edx));
      if (put < 128 && at < 0x100000) {
        // A name at DS:DX, cut at the end of conventional memory.
        const std::string name = kNames[put % std::size(kNames)];
        const size_t n = std::min<size_t>(name.size() + 1, 0x100000 - at);
        std::memcpy(mem + at, name.c_str(), n);
        memory_written = memory_written || at + n > kArenaStart;
      } else if (put < 160 && at < 0x100000) {
        auto raw = in.take(in.u8());  // bytes of the input, unterminated
        const size_t n = std::min<size_t>(raw.size(), 0x100000 - at);
        std::memcpy(mem + at, raw.data(), n);
        memory_written = memory_written || at + n > kArenaStart;
      }
      // What the program has DOS write into its own memory may land on
      // DOS's blocks: the arena's state is then the program's doing. That
      // is a buffer outside the scratch segment or high in it (a read, the
      // current directory), an overlay loaded where the program says, and
      // a PSP of the program's choosing, whose handle table and saved
      // stack DOS writes.
      const uint32_t count = ah == 0x3F ? uint16_t(r.ecx) : 64;
      const uint32_t buffer = sim::emu::real_linear(r.ds, uint16_t(ah == 0x47 ? r.esi : r.edx));
      memory_written = memory_written || r.ds != kScratch || r.es != kScratch || ah == 0x50 ||
                       (ah == 0x4B && uint8_t(r.eax) == 0x03) ||
                       ((ah == 0x3F || ah == 0x47) && buffer + count > kArenaStart);
      const DosOutcome out = dos.int21(r);
      if (!memory_written) FUZZ_CHECK(board.dos_memory().intact(), "DOS's arena stays intact");
      if (out == DosOutcome::kTerminate) {
        if (dos.depth() <= 1) break;
        dos.finish_exec();
      }
    }
  }
  FUZZ_CHECK(!drive.outside_changed(), "nothing beside the drive changes");
  return 0;
}
