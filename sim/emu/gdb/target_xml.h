// The target description the debugger reads with qXfer:features:read:
// an i386 with its general, segment and x87 registers, in the order of
// Registers (debug_target.h).
#pragma once

#include <string_view>

namespace sim::emu::gdb {

std::string_view target_xml();

}  // namespace sim::emu::gdb
