// The EFLAGS a DPMI client runs with. Whatever a client writes into a frame
// the host returns through (an exception handler's frame, say), the host
// takes from it only what an IRET at ring 3 takes on the chip; the system
// flags are the host's: IOPL 3 (the client's CLI, STI, IN and OUT run on
// the board), never virtual-8086 mode, no virtual interrupt flags.
#pragma once

#include <cstdint>

namespace sim::emu {

namespace eflags {
constexpr uint32_t kArithmetic = 0x08D5;  // CF PF AF ZF SF OF
constexpr uint32_t kTf = 0x0100, kIf = 0x0200, kDf = 0x0400;
constexpr uint32_t kIopl = 0x3000, kNt = 0x4000, kRf = 0x10000, kVm = 0x20000;
constexpr uint32_t kAc = 0x40000, kVif = 0x80000, kVip = 0x100000, kId = 0x200000;
constexpr uint32_t kReserved1 = 0x0002;  // always set
}  // namespace eflags

// What the client may set: as an IRET at CPL 3 with IOPL 3 loads them.
constexpr uint32_t kClientFlags = eflags::kArithmetic | eflags::kTf | eflags::kIf | eflags::kDf | eflags::kNt |
                                  eflags::kRf | eflags::kAc | eflags::kId;
constexpr uint32_t kClientFixedFlags = eflags::kReserved1 | eflags::kIopl;

constexpr uint32_t client_eflags(uint32_t requested) { return (requested & kClientFlags) | kClientFixedFlags; }

}  // namespace sim::emu
