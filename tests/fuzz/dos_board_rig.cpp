#include "dos_board_rig.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "sim/dos/dos.h"
#include "sim/dos/dos_memory.h"
#include "support/tiny_exe.h"

namespace qbx_fuzz {
namespace fs = std::filesystem;

namespace {

using emutest::tiny_exe;

// The files' time is fixed, so that a drive written again reads the same.
const fs::file_time_type kFileTime = fs::file_time_type::clock::time_point{} + std::chrono::hours(24 * 365 * 56);

}  // namespace

// In memory where the system has a folder for it: most inputs make and
// remove files, which a disk's file system makes costly.
const robustness::ScratchDrive& DosBoardRig::drive() {
  static const robustness::ScratchDrive s([] {
    std::error_code ec;
    return fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::path();
  }());
  return s;
}

void DosBoardRig::put_drive() {
  const auto& d = drive();
  d.clear_drive();
  d.put("_ZEMBRIO.EXE", tiny_exe());
  d.put("NOTES.TXT", robustness::pattern(300, 1));
  std::error_code ec;
  for (const char* n : {"_ZEMBRIO.EXE", "NOTES.TXT"}) fs::last_write_time(d.drive() / n, kFileTime, ec);
  fs::last_write_time(d.drive(), kFileTime, ec);
}

// Whether the drive may differ from its start: an entry made, removed or
// renamed gives the folder a time of now, a file written or truncated, or
// its time set, gives the file one. Three looks instead of a read of all.
bool DosBoardRig::drive_touched() {
  const fs::path& d = drive().drive();
  std::error_code ec;
  if (fs::last_write_time(d, ec) != kFileTime || ec) return true;
  for (const char* n : {"_ZEMBRIO.EXE", "NOTES.TXT"})
    if (fs::last_write_time(d / n, ec) != kFileTime || ec) return true;
  return false;
}

// The same looks beside the drive: the folder that holds it and the file
// there (their times fixed once); only when one moved is the whole folder
// read and compared.
std::optional<std::string> DosBoardRig::outside_changed() {
  static const bool fixed = [] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(drive().dir(), ec))
      if (e.path().filename() != "drive") fs::last_write_time(e.path(), kFileTime, ec);
    fs::last_write_time(drive().dir(), kFileTime, ec);
    return true;
  }();
  (void)fixed;
  std::error_code ec;
  const bool moved = fs::last_write_time(drive().dir(), ec) != kFileTime || ec ||
                     fs::last_write_time(drive().dir() / "outside.txt", ec) != kFileTime || ec;
  return moved ? drive().outside_changed() : std::nullopt;
}

uint64_t DosBoardRig::drive_digest() {
  Trace t;
  std::vector<fs::path> entries;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(drive().drive(), ec)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    const std::string name = p.lexically_relative(drive().drive()).string();
    t.add_bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size() + 1);
    if (fs::is_regular_file(p, ec)) {
      std::ifstream in(p, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      t.add(bytes.size());
      t.add_bytes(bytes.data(), bytes.size());
    }
  }
  return t.value();
}

DosBoardRig::DosBoardRig(uint32_t ram_mib, const std::function<void(sim::Board&)>& setup) {
  put_drive();
  start_clusters_ = drive_clusters();
  sim::BoardConfig c;
  c.drive = drive().drive();
  c.disk_free = kDiskFree;
  c.ram_mib = ram_mib;
  board_ = std::make_unique<sim::Board>(c);
  if (setup) setup(*board_);
  const uint8_t* mem = board_->machine().conventional();
  memory_.assign(mem, mem + 0x100000);
  reset();
}

DosBoardRig::~DosBoardRig() {
  dos_.reset();
  board_.reset();
}

// The clusters that the drive's files take, as DOS counts them.
uint64_t DosBoardRig::drive_clusters() {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(drive().drive(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) n += (it->file_size(ec) + sim::Dos::kCluster - 1) / sim::Dos::kCluster;
  }
  return n;
}

void DosBoardRig::end_input() {
  dos_.reset();
  // What the input wrote fits in the space the drive reported free.
  if (drive_touched() && drive_clusters() > start_clusters_ + kDiskFree / sim::Dos::kCluster)
    violated("the drive's files fit in the space it had free");
}

void DosBoardRig::reset() {
  dos_.reset();  // closes what the last input left open
  if (board_->dos().open_files() != 0) violated("every file DOS opened is closed when its services end");
  if (drive_touched()) put_drive();
  std::memcpy(board_->machine().conventional(), memory_.data(), memory_.size());
  board_->dos_memory().set_current_psp(sim::DosArena::kSystem);
  board_->dos().set_free_bytes(kDiskFree);
  dos_ = std::make_unique<sim::emu::DosServices>(board_->machine(), board_->dos(), board_->dos_memory());
  dos_->console = [](int, std::string_view) {};
  const sim::emu::LoadResult started = dos_->start("_ZEMBRIO.EXE");
  if (started.error) violated("DOS starts the program on the drive");
  program_ = started.start;
}

void DosBoardRig::add_state(Trace& t) {
  for (const sim::DosArena::Block& b : board_->dos_memory().blocks()) t.add(uint64_t(b.segment) << 32 | uint64_t(b.paragraphs) << 16 | b.owner);
  t.add(drive_digest());
  t.add(board_->dos().free_bytes().value_or(0));
  t.add(board_->dos().open_files());
}

}  // namespace qbx_fuzz
