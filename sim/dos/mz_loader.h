// DOS's program loader: what EXEC (INT 21h AX=4B00h) does with a program
// file before the CPU starts it. It checks the MZ header, allocates the
// environment (a copy of the parent's, then the word 0001h and the
// program's full path) and the program's block from DOS's arena, builds the
// PSP, copies the load module in, applies the relocations and gives the
// registers the program starts with. A file without the MZ signature is a
// COM image, whatever its name, as DOS loads it. Of an EXE file only the
// load module is read: what follows it (data of the program's own) may be
// of any size.
//
// Nothing here needs a CPU: the result is memory and a start state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/dos/dos_memory.h"
#include "sim/dos/real_mode_call.h"

namespace sim::emu {

// The fields of the MZ header that DOS reads (28 bytes, little-endian).
struct MzHeader {
  uint16_t signature;      // 0x00 "MZ" (or "ZM")
  uint16_t last_page;      // 0x02 bytes used in the last 512-byte page (0 = all)
  uint16_t pages;          // 0x04 512-byte pages of the file that DOS loads
  uint16_t relocations;    // 0x06 entries of the relocation table
  uint16_t header_paras;   // 0x08 header size in paragraphs
  uint16_t min_alloc;      // 0x0A paragraphs needed beyond the load module
  uint16_t max_alloc;      // 0x0C paragraphs wanted beyond it
  uint16_t ss, sp;         // 0x0E, 0x10 initial stack, SS relative to the load segment
  uint16_t checksum;       // 0x12 (DOS ignores it)
  uint16_t ip, cs;         // 0x14, 0x16 entry, CS relative to the load segment
  uint16_t reloc_offset;   // 0x18 file offset of the relocation table
  uint16_t overlay;        // 0x1A
};
constexpr size_t kMzHeaderSize = 0x1C;

struct MzLayout {
  MzHeader header;
  uint32_t image_end;    // the end of what DOS loads (from pages and last_page)
  uint32_t load_offset;  // where the load module begins in the file
  uint32_t load_size;    // its bytes
};

// The header of an EXE file and where its load module lies, or DOS's error
// (0Bh, invalid format) when the header is cut short, its sizes do not fit
// together or reach past the end of the file, or the relocation table lies
// outside the file. `file` may be the start of a longer file (`longer`): a
// load module past its end cannot fit in memory (08h).
struct MzCheck {
  uint16_t error = 0;
  MzLayout layout{};
};
MzCheck check_mz(std::span<const uint8_t> file, bool longer = false);
bool has_mz_signature(std::span<const uint8_t> file);

// What the loader is asked to start.
struct LoadRequest {
  std::span<const uint8_t> file;  // the file, or its first bytes when it is `longer`
  bool longer = false;            // the file goes on past `file`
  std::string path;               // the program's full DOS path ("C:\_ZEMBRIO.EXE")
  uint16_t parent_psp = 0;
  uint16_t parent_env = 0;        // environment to copy (0: an empty one)
  std::string tail;               // command tail, without its length byte and CR (at most 126 bytes)
  std::array<uint8_t, 16> fcb1{}, fcb2{};
  std::string name;               // the MCB's owner name (up to 8 characters)
};

struct LoadResult {
  uint16_t error = 0;  // 0 or DOS's error code: 08h memory, 0Ah environment, 0Bh format
  LoadedProgram start{};
};

// Loads the program into `memory` (conventional memory, 1 MiB) with blocks
// from `arena`; on an error nothing stays allocated.
LoadResult load_program(uint8_t* memory, DosArena& arena, const LoadRequest& request);

// PSP fields that DOS and its programs use.
namespace psp {
constexpr uint16_t kInt20 = 0x00;
constexpr uint16_t kMemoryTop = 0x02;
constexpr uint16_t kDispatcher = 0x05;
constexpr uint16_t kTerminate = 0x0A;   // INT 22h vector at the start
constexpr uint16_t kBreak = 0x0E;       // INT 23h
constexpr uint16_t kCritical = 0x12;    // INT 24h
constexpr uint16_t kParent = 0x16;
constexpr uint16_t kJft = 0x18;         // 20 handles
constexpr uint16_t kEnvironment = 0x2C;
constexpr uint16_t kStack = 0x2E;       // SS:SP at the last INT 21h
constexpr uint16_t kJftSize = 0x32;
constexpr uint16_t kJftPointer = 0x34;
constexpr uint16_t kPrevious = 0x38;
constexpr uint16_t kVersion = 0x40;
constexpr uint16_t kInt21Call = 0x50;
constexpr uint16_t kFcb1 = 0x5C;
constexpr uint16_t kFcb2 = 0x6C;
constexpr uint16_t kTail = 0x80;
constexpr uint16_t kParagraphs = 0x10;
constexpr int kHandles = 20;
constexpr uint8_t kClosed = 0xFF;
}  // namespace psp

// Builds a PSP at `segment` (used by the loader, and by DOS for its shell).
void build_psp(uint8_t* memory, uint16_t segment, uint16_t memory_top, uint16_t parent, uint16_t env,
               const std::string& tail);

}  // namespace sim::emu
