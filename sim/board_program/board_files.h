// What the board program finds and holds on the host: the DOS programs
// installed beside it and their ELF files, the drive folder for itself alone, and the pty's
// symlink of a running board.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sim::board_program {

// The DOS program NAME (e.g. "qbxboot_gp.exe") of the tree this board
// program belongs to, found from the program's own location: installed,
// <prefix>/bin/../share/qbxboot/dos/NAME; in a build folder,
// <build>/bin/../dos/NAME. Empty when neither is there.
std::filesystem::path find_dos_program(const std::string& name);

// The linked ELF of the DOS program `exe` (NAME.exe), with its debug
// information, for the debugger: NAME.elf beside it (a build folder, a
// user's build), or, for a program installed in <prefix>/share/qbxboot/dos,
// <prefix>/lib/debug/qbxboot/dos/NAME.elf (where the install keeps debug
// information). Empty when there is none.
std::filesystem::path find_dos_debug_file(const std::filesystem::path& exe);

// The drive folder locked for one board program (flock on the folder
// itself, released when the program ends, however it ends). A second board
// on the same folder, under any path to it, is refused.
class DriveLock {
 public:
  static std::optional<DriveLock> take(const std::filesystem::path& drive, std::string* why);
  DriveLock(DriveLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DriveLock& operator=(DriveLock&&) = delete;
  DriveLock(const DriveLock&) = delete;
  ~DriveLock();

 private:
  explicit DriveLock(int fd) : fd_(fd) {}
  int fd_;
};

// True when the drive's root holds a file NAME, in any case (as DOS sees it).
bool drive_has_file(const std::filesystem::path& drive, const std::string& name);

// True when `link` is a symlink to a pty that is still open and is not
// `own` (the caller's pty, which may have the number a stale link names):
// the link of a board that runs (a board's pty goes away with the board).
bool link_in_use(const std::filesystem::path& link, const std::string& own = "");

}  // namespace sim::board_program
