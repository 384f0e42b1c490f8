// The register image of a real-mode software interrupt, as the emulated
// CPU hands it to the DOS stand-in's services and back.
//
// Its layout is the 50-byte real-mode call structure of DPMI function
// 0x0300, so that the same record serves an INT 21h executed by real-mode
// code (the stub), one that a protected-mode client sends down through INT
// 31h 0x0300, and the services' own tests. Results come back in the same
// record: the carry flag (bit 0 of `flags`) and AX carry DOS's error code as
// DOS returns it.
#pragma once

#include <cstdint>

namespace sim::emu {

#pragma pack(push, 1)
struct RealModeCall {
  uint32_t edi, esi, ebp, reserved, ebx, edx, ecx, eax;
  uint16_t flags, es, ds, fs, gs, ip, cs, sp, ss;
};
#pragma pack(pop)
static_assert(sizeof(RealModeCall) == 50, "DPMI real-mode call structure");

constexpr uint16_t kFlagCarry = 0x0001;
constexpr uint16_t kFlagZero = 0x0040;
constexpr uint16_t kFlagInterrupt = 0x0200;

// Real-mode address of segment:offset (no A20 wrap: the board's A20 is on).
constexpr uint32_t real_linear(uint16_t segment, uint16_t offset) {
  return (uint32_t(segment) << 4) + offset;
}

// The 8- and 16-bit registers of a call, as DOS reads and writes them; the
// upper halves of the 32-bit registers stay as the caller left them.
inline uint8_t ah_of(const RealModeCall& r) { return uint8_t(r.eax >> 8); }
inline uint8_t al_of(const RealModeCall& r) { return uint8_t(r.eax); }
inline uint16_t bx_of(const RealModeCall& r) { return uint16_t(r.ebx); }
inline uint16_t cx_of(const RealModeCall& r) { return uint16_t(r.ecx); }
inline uint16_t dx_of(const RealModeCall& r) { return uint16_t(r.edx); }
inline void set16(uint32_t& reg, uint16_t v) { reg = (reg & 0xFFFF0000u) | v; }
inline void set_al(RealModeCall& r, uint8_t v) { r.eax = (r.eax & 0xFFFFFF00u) | v; }

// A program DOS has loaded, as the CPU starts it: DS = ES = psp, SS:SP, CS:IP, AX.
struct LoadedProgram {
  uint16_t psp = 0, env = 0;
  uint16_t cs = 0, ip = 0, ss = 0, sp = 0;
  uint16_t ax = 0;            // FCB drive validity: AL of FCB 1, AH of FCB 2 (0 = valid)
  uint16_t block_paras = 0;   // size of the program's block (PSP included)
};

// What a DOS call did, beyond new registers: the CPU acts on it.
struct DosOutcome {
  enum Kind {
    kDone,       // registers updated; the caller goes on after its INT
    kExec,       // AX=4B00h accepted: the CPU starts `program`, and on its end
                 // calls DosServices::finish_exec() and resumes the caller
    kTerminate,  // AH=4Ch/00h/31h: the current program ends with `status`
    kCritical,   // a critical disk error: the registers are the call's as it
                 // came (ready for a retry); the CPU calls INT 24h with
                 // `critical` and acts on its answer (DosServices::critical_*)
  } kind = kDone;
  LoadedProgram program{};  // kExec: the child DOS loaded
  int status = 0;           // kTerminate: AL of 4Ch (0 for INT 20h)
  // kCritical: INT 24h's AH (flags), AL (drive, 0 = A:) and DI (error code).
  struct Critical {
    uint8_t flags = 0, drive = 0, code = 0;
  } critical{};
  // Conventional memory the call wrote behind the CPU's back (a read's
  // buffer, a program loaded): what the CPU translated there goes.
  uint32_t written = 0, written_size = 0;

  DosOutcome(Kind k = kDone) : kind(k) {}
  bool operator==(Kind k) const { return kind == k; }
};

}  // namespace sim::emu
