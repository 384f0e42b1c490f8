// The DOS stand-in: the boot drive (a host folder, drives A: and C:), files
// through the runtime library's stdio forms, free space, and the start of
// outside programs.
//
// A DOS name is mapped into the folder or refused like a missing file:
// nothing outside the folder is ever read or written. DOS has short names
// only: each part of a name is cut to 8.3 and matched without regard to
// case (a new entry shows its 8.3 form in the case the program gave). A
// part DOS refuses (a second dot, a character outside DOS's set, a device
// name) makes the whole name refused.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folder_listings.h"
#include "sim/machine/machine.h"

namespace sim {

// The file operations a crash test can count and cut. Reads (kRead) reach
// the hook too, but count apart (their own index, not in file_ops()): they
// change nothing on the drive, and a count of the other operations stays
// the same whatever a program reads.
enum class FileOp { kOpen, kWrite, kFlush, kClose, kRemove, kRename, kRead };
const char* file_op_name(FileOp op);
// kFail: the operation fails as DOS reports a refused one. The critical
// kinds are disk errors the drive's driver reports (DOS's critical-error
// codes 02h, 00h, 08h): the operation fails, and DOS's services on the
// emulated CPU call the program's critical-error handler (INT 24h) first
// (a close is never critical: its handle goes either way).
enum class FileOpVerdict { kProceed, kFail, kNotReady, kWriteProtected, kSectorNotFound };

// A critical disk error an operation met, as DOS's critical-error call
// reports it: the driver's error code, the drive (0 = A:, 2 = C:), whether
// it was a write.
struct CriticalError {
  uint8_t code = 0;
  uint8_t drive = 2;
  bool write = false;
};

struct DiskFree {
  uint32_t avail_clusters, total_clusters, bytes_per_sector, sectors_per_cluster;
};

class DosFile;

class Dos {
 public:
  static constexpr uint32_t kBytesPerSector = 512;
  static constexpr uint32_t kSectorsPerCluster = 8;
  static constexpr uint32_t kCluster = kBytesPerSector * kSectorsPerCluster;
  // DOS reports at most 2 GiB of free space.
  static constexpr uint32_t kMaxClusters = 0x7FFFFFFFu / kCluster;
  // The largest file DOS keeps: the last byte a seek can reach.
  static constexpr uint64_t kMaxFileSize = 0x7FFFFFFFu;

  // `drive` empty: the board has no boot drive and every name is refused.
  // `disk_free`: the free bytes the drive reports instead of the host's, in
  // whole clusters (rounded down); the board's writes then use it up and
  // fail short when it is gone.
  Dos(std::filesystem::path drive, std::optional<uint64_t> disk_free);
  ~Dos();
  Dos(const Dos&) = delete;
  Dos& operator=(const Dos&) = delete;

  // The host path a DOS name denotes, or nothing when the name is refused.
  std::optional<std::filesystem::path> resolve(std::string_view name) const;
  const std::filesystem::path& root() const { return root_; }

  // ---- files (NULL / 0 / EOF on failure, as the runtime library) ----
  // Modes "rb", "wb", "r", "w" (text), and "r+b" / "w+b": an existing file,
  // or a created or emptied one, open both ways (DOS's handle calls).
  DosFile* open(const char* name, const char* mode);
  size_t write(DosFile* f, const void* data, size_t size, size_t count);
  // `*refused` (when given) tells a read the hook refused from one at the end.
  size_t read(DosFile* f, void* data, size_t size, size_t count, bool* refused = nullptr);
  char* gets(char* line, int size, DosFile* f);
  int flush(DosFile* f);
  // Handle-level operations of DOS's INT 21h (binary files).
  // The new position from SEEK_SET / SEEK_CUR / SEEK_END, or nothing when it
  // would lie before the start or past 2 GiB.
  std::optional<uint64_t> seek(DosFile* f, int64_t offset, int whence);
  uint64_t size(DosFile* f);
  bool truncate(DosFile* f);  // ends the file at the current position (counts as a write)
  std::optional<int64_t> modified(DosFile* f);  // the file's time, in Unix seconds
  bool set_modified(DosFile* f, int64_t unix_seconds);
  bool writable(DosFile* f);
  bool readable(DosFile* f);
  int close(DosFile* f);
  int remove(const char* name);
  int rename(const char* from, const char* to);  // fails when `to` exists
  // Folders of the drive (DOS's 39h and 3Ah): 0, or -1 with errno ENOENT
  // (the name or the folder above it is not there), EEXIST (a file or folder
  // of that name), ENOTEMPTY (not empty), ENOSPC (no free cluster for it).
  int make_folder(const char* name);
  int remove_folder(const char* name);
  int disk_free(int drive, DiskFree* out) const;  // 1 = A:, 3 = C:
  // The board may change what a drive reports (a full C: beside an A: with
  // room, say): called with the drive and its report before it is returned.
  std::function<void(int drive, DiskFree& report)> disk_free_view;
  size_t open_files() const { return files_.size(); }
  std::optional<uint64_t> free_bytes() const;  // the override's remaining bytes
  // A new override from now on (a drive put back as it was, say); nothing:
  // the host's free space.
  void set_free_bytes(std::optional<uint64_t> bytes);

  // ---- outside programs; the board program sets the handlers ----
  // Runs a command line; without a handler nothing runs and the result is -1.
  std::function<int(const std::string& command_line)> system_handler;
  // Starts a program that exists on the drive (a missing one is -1 before
  // any handler). Without a handler the start is reported on stderr
  // ("board: start NAME size=N sum=0xCRC32") and the program ends
  // (sim::ProgramEnd{0}) as DOS would replace it.
  std::function<int(int mode, const std::string& name, const std::filesystem::path& file,
                    const std::vector<std::string>& argv)>
      spawn_handler;
  // Told of the program's exit before it ends (sim::ProgramEnd{status}).
  std::function<void(int status)> exit_handler;

  // The start of a program file, for DOS's loader: read as the start of a
  // program is (not a counted file operation), its first `limit` bytes at
  // most (*too_long set when the file goes on past them: the loader takes
  // only its load module, which a longer file may well hold); nothing when
  // the name is refused or the file is missing or not a regular file.
  std::optional<std::vector<uint8_t>> load(std::string_view name, uint64_t limit, bool* too_long = nullptr) const;

  int system(const char* command_line);
  int spawn(int mode, const char* name, char* const argv[]);
  [[noreturn]] void exit(int status);

  // ---- fault injection: every file operation counts ----
  uint64_t file_ops() const { return ops_; }  // reads apart
  // Called before each operation with its index (from 0; reads count on
  // their own) and the DOS name; kFail makes the operation fail as DOS
  // would report it.
  void on_file_op(std::function<FileOpVerdict(FileOp op, uint64_t index, const std::string& name)> fn) {
    on_op_ = std::move(fn);
  }
  // The critical disk error the last failed operation met, taken once.
  std::optional<CriticalError> take_critical() {
    auto c = critical_;
    critical_.reset();
    return c;
  }

 private:
  // As resolve(); `*missing` is set when the name's folder is there and its
  // file is not.
  std::optional<std::filesystem::path> resolve(std::string_view name, bool* missing) const;
  bool proceed(FileOp op, const std::string& name);
  DosFile* checked(DosFile* f, const char* what);
  void give_back(uint64_t bytes_on_disk);

  std::filesystem::path root_;
  std::optional<uint64_t> free_clusters_;
  mutable std::optional<uint64_t> host_clusters_;  // the host file system's size, once asked
  mutable FolderListings listings_;
  std::map<DosFile*, std::unique_ptr<DosFile>> files_;
  uint64_t ops_ = 0;
  uint64_t reads_ = 0;
  std::optional<CriticalError> critical_;
  std::function<FileOpVerdict(FileOp, uint64_t, const std::string&)> on_op_;
};

// Whether a DOS name may be used at all (drive, characters, device names,
// `..` above the root); on success the path components below the root, in
// their 8.3 form.
std::optional<std::vector<std::string>> split_dos_name(std::string_view name);

// DOS upper-cases names in ASCII only, whatever the host's locale.
inline char dos_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

}  // namespace sim
