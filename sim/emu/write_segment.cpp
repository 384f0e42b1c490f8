/*
 * Decodes just enough of an instruction to name the segment it writes through: prefixes first,
 * then the opcode, then the ModRM operand. Implicit stack and string writes return early, so an
 * override prefix affects only the remaining forms. Reads stay within the given size, and where
 * the operand bytes are missing the default is DS.
 */
#include "sim/emu/write_segment.h"

namespace sim::emu {
namespace {

// The default segment of a ModRM memory operand.
Seg modrm_segment(const uint8_t* p, size_t left, bool addr32) {
  if (left == 0) return Seg::kDs;
  uint8_t modrm = p[0];
  int mod = modrm >> 6, rm = modrm & 7;
  if (addr32) {
    if (rm == 4 && left >= 2) {  // SIB
      int base = p[1] & 7;
      if (base == 4) return Seg::kSs;
      // With mod 0, base 5 means a bare disp32 and no EBP, so DS applies: ModRM 04 with SIB 25
      // gives DS, while ModRM 44 with SIB 25 gives SS.
      if (base == 5 && mod != 0) return Seg::kSs;
      return Seg::kDs;
    }
    if (rm == 5 && mod != 0) return Seg::kSs;
    return Seg::kDs;
  }
  if (rm == 2 || rm == 3) return Seg::kSs;  // [BP+SI], [BP+DI]
  if (rm == 6 && mod != 0) return Seg::kSs;  // [BP+disp]
  return Seg::kDs;
}

}  // namespace

Seg write_segment(const uint8_t* code, size_t size, bool code32) {
  bool addr32 = code32;
  int override_seg = -1;
  size_t i = 0;
  for (; i < size; ++i) {
    // Of several overrides the last one wins; 67 flips the address size against the code segment's
    // default, however often it appears.
    uint8_t b = code[i];
    if (b == 0x26) override_seg = int(Seg::kEs);
    else if (b == 0x2E) override_seg = int(Seg::kCs);
    else if (b == 0x36) override_seg = int(Seg::kSs);
    else if (b == 0x3E) override_seg = int(Seg::kDs);
    else if (b == 0x64) override_seg = int(Seg::kFs);
    else if (b == 0x65) override_seg = int(Seg::kGs);
    else if (b == 0x67) addr32 = !code32;
    else if (b == 0x66 || b == 0xF0 || b == 0xF2 || b == 0xF3) continue;
    else break;
  }
  if (i >= size) return Seg::kDs;
  uint8_t op = code[i];
  const uint8_t* rest = code + i + 1;
  size_t left = size - i - 1;
  // Writes to the stack: PUSH, CALL, PUSHA, PUSHF, ENTER.
  if ((op >= 0x50 && op <= 0x57) || op == 0x68 || op == 0x6A || op == 0x06 || op == 0x0E || op == 0x16 ||
      op == 0x1E || op == 0x60 || op == 0x9C || op == 0xE8 || op == 0x9A || op == 0xC8)
    return Seg::kSs;
  if (op == 0xFF && left >= 1) {
    int reg = (rest[0] >> 3) & 7;
    if (reg == 2 || reg == 3 || reg == 6) return Seg::kSs;  // CALL, CALL FAR, PUSH r/m
  }
  if (op == 0x0F && left >= 1 && (rest[0] == 0xA0 || rest[0] == 0xA8)) return Seg::kSs;  // PUSH FS/GS
  // String stores go to ES:EDI, whatever the prefixes.
  if (op == 0xAA || op == 0xAB || op == 0xA4 || op == 0xA5 || op == 0x6C || op == 0x6D) return Seg::kEs;
  Seg seg = Seg::kDs;
  if (op == 0xA2 || op == 0xA3) {
    seg = Seg::kDs;  // MOV moffs
  } else if (op == 0x0F && left >= 1) {
    // 0F 38 and 0F 3A carry a further opcode byte before ModRM.
    bool three = (rest[0] == 0x38 || rest[0] == 0x3A);
    size_t skip = three ? 2 : 1;
    if (left > skip) seg = modrm_segment(rest + skip, left - skip, addr32);
  } else {
    seg = modrm_segment(rest, left, addr32);
  }
  return override_seg >= 0 ? Seg(override_seg) : seg;
}

}  // namespace sim::emu
