// What qbxload checks of a file before it replaces the board's boot loader
// or user program: the board stores whatever it gets, and a boot loader
// that is not one leaves a board that no longer starts.
#pragma once

#include <optional>
#include <string>

#include "tools/qbxload/body_reader.h"

namespace qbxload {

// A boot loader image of this system: the MZ stub, the image header and
// the image's CRC-32 (what qbx_mkexe check looks at), and the boot loader's
// version record in it, which no user program holds. Why not, or nothing.
// The file is read whole and rewound.
std::optional<std::string> check_boot_loader(InputFile& file);

// A program DOS starts: an MZ program whose header fits the file, or a file
// of a COM program's size (1 to 65280 bytes); or one built for the virtual
// board's hosted CPU (an ELF shared object for this machine; the linked ELF
// image of a DOS program is refused). Why not, or nothing.
std::optional<std::string> check_program(InputFile& file);

}  // namespace qbxload
