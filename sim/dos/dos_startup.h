// The board's start-up before the boot loader, as its AUTOEXEC.BAT runs it
// (boot/AUTOEXEC.BAT holds the lines that go onto a real board): when a
// power cut came in the moment in which a new boot loader had not yet
// taken the name of the old one, the old one is under its second name and
// goes back under the name DOS starts.
#pragma once

#include "sim/dos/dos.h"

namespace sim {

inline constexpr const char* kBootLoaderName = "_qbxboot.exe";
inline constexpr const char* kBootLoaderBackup = "_qbxboot.old";

// IF NOT EXIST _QBXBOOT.EXE IF EXIST _QBXBOOT.OLD REN _QBXBOOT.OLD _QBXBOOT.EXE
// The tests of existence are directory searches (no counted file
// operation); the rename is one, and a power-cut test may cut it.
void run_autoexec(Dos& dos);

}  // namespace sim
