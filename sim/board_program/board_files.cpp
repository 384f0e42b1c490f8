/*
 * Finds things on the host's file system for the board program and holds the drive folder's lock.
 * The lookups give an empty path or false when nothing fits, so a caller cannot tell a missing
 * file from an unreadable one; taking the lock is the one step that passes back a reason. The
 * functions share no state, and the lock lasts as long as the DriveLock that owns its descriptor.
 */
#include "sim/board_program/board_files.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::board_program {

std::filesystem::path find_dos_program(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The kernel's link to the running executable makes the search independent of the working
  // directory. Two parents up, /opt/q/bin/board gives the prefix /opt/q.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  fs::path prefix = self.parent_path().parent_path();
  for (const fs::path& dir : {prefix / "share" / "qbxboot" / "dos", prefix / "dos"}) {
    fs::path file = dir / name;
    if (fs::is_regular_file(file, ec)) return file;
  }
  return {};
}

std::filesystem::path find_dos_debug_file(const std::filesystem::path& exe) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path elf = fs::path(exe).replace_extension(".elf");
  if (fs::is_regular_file(elf, ec)) return elf;
  // Made absolute first, so that a bare "a.exe" still shows its parent folders to the checks
  // below. /usr/share/qbxboot/dos/a.exe leads to /usr/lib/debug/qbxboot/dos/a.elf.
  const fs::path dir = fs::absolute(exe, ec).lexically_normal().parent_path();
  if (ec || dir.filename() != "dos" || dir.parent_path().filename() != "qbxboot" ||
      dir.parent_path().parent_path().filename() != "share")
    return {};
  const fs::path prefix = dir.parent_path().parent_path().parent_path();
  elf = prefix / "lib" / "debug" / "qbxboot" / "dos" / elf.filename();
  if (fs::is_regular_file(elf, ec)) return elf;
  return {};
}

std::optional<DriveLock> DriveLock::take(const std::filesystem::path& drive, std::string* why) {
  // Close-on-exec matters for the lock: a copy of the descriptor inherited by another program
  // would keep the folder locked after this one closed its own.
  int fd = ::open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open the drive " + drive.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close(), which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      *why = "the drive " + drive.string() + " is in use by another board: stop that board first, or give another --drive";
    else
      *why = "cannot lock the drive " + drive.string() + ": " + std::strerror(e);
    return std::nullopt;
  }
  return DriveLock(fd);
}

DriveLock::~DriveLock() {
  // A moved-from lock holds -1, so the descriptor is closed once, by its last owner.
  if (fd_ >= 0) ::close(fd_);
}

bool drive_has_file(const std::filesystem::path& drive, const std::string& name) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(drive, ec)) {
    std::string n = e.path().filename().string();
    if (strcasecmp(n.c_str(), name.c_str()) == 0 && e.is_regular_file(ec)) return true;
  }
  return false;
}

bool link_in_use(const std::filesystem::path& link, const std::string& own) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(link, ec)) return false;
  std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  // A target equal to `own` is no other board's, even though that pty exists. rfind with position
  // 0 matches the prefix at the start only.
  if (ec || target.string().rfind("/dev/pts/", 0) != 0 || target == own) return false;
  // A pty's slave is there while its master is open.
  struct stat st;
  return ::stat(target.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace sim::board_program
