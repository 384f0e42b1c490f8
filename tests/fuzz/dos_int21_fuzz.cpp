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
// One board serves every input, put back to its start state before each
// (dos_board_rig.h); now and then an input runs on a fresh board as well,
// and both must answer it alike.
//
// Properties: the services never read or write outside the board's memory
// or a buffer (the sanitizers watch), nothing beside the drive changes,
// DOS's arena stays intact as long as no call has written over it, the
// files opened are closed when the services end, and a board put back
// answers as a fresh one.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dos_board_rig.h"
#include "fuzz_input.h"
#include "sim/board/board.h"
#include "sim/dos/dos.h"
#include "sim/dos/dos_memory.h"
#include "sim/dos/dos_services.h"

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

uint16_t segment(qbx_fuzz::FuzzInput& in) {
  const uint8_t k = in.u8();
  return k < 200 ? kScratch : in.u16();
}

// One input on the rig: the trace of every call's answer and what stays.
uint64_t run(qbx_fuzz::DosBoardRig& rig, const uint8_t* data, size_t size, bool with_state) {
  qbx_fuzz::FuzzInput in(data, size);
  qbx_fuzz::Trace trace;
  rig.reset();
  sim::Board& board = rig.board();
  sim::emu::DosServices& dos = rig.dos();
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
    // stack DOS writes, and a found file's entry in the transfer area,
    // which the program may set anywhere (1Ah).
    if (ah == 0x4E || ah == 0x4F) {
      RealModeCall q{};
      q.eax = 0x2F00;
      dos.int21(q);
      memory_written = memory_written || sim::emu::real_linear(q.es, uint16_t(q.ebx)) + 0x2B > kArenaStart;
    }
    const uint32_t count = ah == 0x3F ? uint16_t(r.ecx) : 64;
    const uint32_t buffer = sim::emu::real_linear(r.ds, uint16_t(ah == 0x47 ? r.esi : r.edx));
    memory_written = memory_written || r.ds != kScratch || r.es != kScratch || ah == 0x50 ||
                     (ah == 0x4B && uint8_t(r.eax) == 0x03) ||
                     ((ah == 0x3F || ah == 0x47) && buffer + count > kArenaStart);
    const DosOutcome out = dos.int21(r);
    if (!memory_written) FUZZ_CHECK(board.dos_memory().intact(), "DOS's arena stays intact");
    // The clock and the files' times are the host's and the board's: not
    // part of what a put-back board must answer alike.
    const bool timed = ah == 0x2A || ah == 0x2C || ah == 0x57;
    trace.add(uint64_t(out.kind) << 40 | uint64_t(r.flags) << 16 | uint16_t(r.eax));
    trace.add(uint64_t(r.ebx) << 32 | (timed ? 0 : r.ecx));
    trace.add(uint64_t(timed ? 0 : r.edx) << 32 | r.esi);
    trace.add(uint64_t(r.edi) << 32 | uint32_t(r.ds) << 16 | r.es);
    if (out == DosOutcome::kTerminate) {
      if (dos.depth() <= 1) break;
      dos.finish_exec();
    }
  }
  if (with_state) rig.add_state(trace);
  rig.end_input();
  FUZZ_CHECK(!qbx_fuzz::DosBoardRig::outside_changed(), "nothing beside the drive changes");
  return trace.value();
}

std::unique_ptr<qbx_fuzz::DosBoardRig> g_rig;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  qbx_fuzz::twin_check<qbx_fuzz::DosBoardRig>(
      g_rig, [] { return std::make_unique<qbx_fuzz::DosBoardRig>(); },
      [&](qbx_fuzz::DosBoardRig& rig, bool with_state) { return run(rig, data, size, with_state); });
  return 0;
}
