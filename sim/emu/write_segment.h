// Which segment register an i386 instruction writes memory through.
//
// The CPU emulator computes linear addresses without checking segment
// limits, so the engine checks each write of the protected-mode client
// itself: the instruction's bytes name the segment (an override prefix, the
// stack for PUSH, CALL and [EBP]/[ESP] operands, ES for string stores, DS
// otherwise), whose descriptor gives the limit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::emu {

enum class Seg : uint8_t { kEs, kCs, kSs, kDs, kFs, kGs };

// `code` holds the instruction's first bytes (up to 15); `code32` is the
// D bit of the code segment.
Seg write_segment(const uint8_t* code, size_t size, bool code32);

}  // namespace sim::emu
