// Segment descriptors as the i386 reads them from the GDT and LDT, and the
// layout of the DPMI host's own tables in the board's memory.
#pragma once

#include <cstdint>

namespace sim::emu {

// Access byte bits.
constexpr uint8_t kAccPresent = 0x80;
constexpr uint8_t kAccDpl3 = 0x60;
constexpr uint8_t kAccCodeData = 0x10;  // S: not a system descriptor
constexpr uint8_t kAccCode = 0x08;
constexpr uint8_t kAccConforming = 0x04;  // code; expand-down for data
constexpr uint8_t kAccReadWrite = 0x02;   // readable code, writable data
// Flags nibble (bits 52..55).
constexpr uint8_t kFlagGranular = 0x8;
constexpr uint8_t kFlagBig = 0x4;  // 32-bit code / stack

struct Descriptor {
  uint32_t base = 0;
  uint32_t limit = 0;  // in bytes (already scaled when granular)
  uint8_t access = 0;
  uint8_t flags = 0;   // G, D/B, 0, AVL

  bool present() const { return access & kAccPresent; }
  bool is_code() const { return (access & (kAccCodeData | kAccCode)) == (kAccCodeData | kAccCode); }
  bool is_data() const { return (access & (kAccCodeData | kAccCode)) == kAccCodeData; }
  int dpl() const { return (access >> 5) & 3; }
};

uint64_t encode(const Descriptor& d);
Descriptor decode(uint64_t raw);

// A descriptor with a byte limit, made page granular when the limit needs
// more than 20 bits (its low 12 bits must then be all ones).
Descriptor make_segment(uint32_t base, uint32_t limit, uint8_t access, bool big);

// The host's tables and code, at the top of the board's RAM (`host_base`).
namespace host_layout {
constexpr uint32_t kSize = 0x80000;       // reserved at the top of RAM
constexpr uint32_t kGdt = 0x00000;        // 32 entries
constexpr uint32_t kGdtEntries = 32;
constexpr uint32_t kIdt = 0x01000;        // 256 gates
constexpr uint32_t kTss = 0x02000;
constexpr uint32_t kCode = 0x03000;       // ring-3 host code (selector kHostCode)
constexpr uint32_t kCodeSize = 0x1000;
constexpr uint32_t kRing0Code = 0x04000;  // the IRETD trampoline (flat ring-0 code)
constexpr uint32_t kLdt = 0x10000;        // 8192 entries
constexpr uint32_t kLdtEntries = 8192;
constexpr uint32_t kRing0StackTop = 0x21000;
constexpr uint32_t kIrqStack = 0x30000;   // the locked interrupt stack
constexpr uint32_t kIrqStackSize = 0x10000;

// Offsets in the ring-3 host code: a default handler per vector (INT FEh;
// IRETD) and the return point of hardware interrupts delivered to a client.
constexpr uint32_t default_handler(int vector) { return uint32_t(vector & 0xFF) * 4; }
constexpr uint32_t kIrqReturn = 0x400;
constexpr uint32_t kExceptionReturn = 0x410;  // where a client's exception handler returns
constexpr uint32_t kCriticalPmReturn = 0x420;  // where a client's INT 24h handler returns
}  // namespace host_layout

// GDT selectors of the host.
constexpr uint16_t kRing0CodeSel = 0x08;
constexpr uint16_t kRing0DataSel = 0x10;
constexpr uint16_t kLdtSel = 0x18;
constexpr uint16_t kTssSel = 0x20;
constexpr uint16_t kHostCodeSel = 0x2B;  // ring 3: the DPMI host's code selector (sim/dpmi)
constexpr uint16_t kIrqStackSel = 0x33;  // ring 3, the locked interrupt stack

// The real-mode side of the host in the BIOS segment: a default handler per
// IVT vector (INT FEh; IRET) and the DPMI mode-switch entry (INT FEh; RETF).
constexpr uint16_t kBiosSeg = 0xF000;
constexpr uint16_t kRealStubs = 0x1000;
constexpr uint16_t real_stub(int vector) { return uint16_t(kRealStubs + (vector & 0xFF) * 4); }
constexpr uint16_t kDpmiEntry = 0x2000;
// DOS's critical-error call: where a program's INT 24h handler returns to
// (INT FEh; HLT), the block device header BP:SI names, and DOS's own stack
// for the handler, below the first memory control block.
constexpr uint16_t kCriticalReturn = 0x2010;
constexpr uint16_t kCriticalDevice = 0x2020;
constexpr uint16_t kCriticalStackSeg = 0x0F00;
constexpr uint16_t kCriticalStackTop = 0x0FF0;
constexpr uint16_t kDivideMessage = 0x2100;  // DOS's "Divide overflow", for AH=09h
constexpr uint16_t kCriticalPrompt = 0x2180;  // DOS's critical-error prompt, for AH=09h
constexpr uint16_t kCriticalPromptSize = 0x80;
constexpr uint8_t kHostTrap = 0xFE;  // the vector of INT FEh at a host stub

}  // namespace sim::emu
