// DOS's file handles: each program's job file table (20 bytes of its PSP)
// indexes DOS's system file table, whose entries are the console or a file
// of the board's drive.
#include <cctype>
#include <cstdio>
#include <ctime>

#include "sim/dos/dos_services.h"
#include "sim/dos/dos_time.h"

namespace sim::emu {
namespace {

constexpr uint32_t kMemoryEnd = Machine::kConventionalSize;
constexpr uint16_t kConsoleInfo = 0x80D3;  // character device, console in and out, special
constexpr uint16_t kBootDrive = 2;         // C: in IOCTL's drive numbering (0 = A:)

// A PSP set by the program (50h) may lie anywhere, up to FFFFh: DOS reaches
// its table in real mode, where an address past 1 MiB wraps to 0 with the
// A20 gate closed.
uint32_t jft_at(uint16_t psp, int h) { return ((uint32_t(psp) << 4) + psp::kJft + uint32_t(h)) % kMemoryEnd; }

// Gives the upper-cased letter of an "X:" prefix, or 0 for a name without one. The cast keeps
// toupper defined for bytes above 7Fh.
char drive_letter(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' ? char(std::toupper(static_cast<unsigned char>(name[0]))) : 0;
}

}  // namespace

// Counts entries of the system table, not handles: a file held by three duplicated handles counts
// once.
size_t DosServices::open_files() const {
  size_t n = 0;
  for (const OpenFile& f : sft_) n += f.kind == OpenFile::Kind::kFile;
  return n;
}

// Reserves nothing: the entry stays free until open_file fills it.
int DosServices::free_sft() const {
  for (int i = 0; i < kFiles; ++i)
    if (sft_[i].kind == OpenFile::Kind::kFree) return i;
  return -1;
}

// The lowest closed handle wins. With handle 0 open, a program that closes 1 and then duplicates
// another handle gets 1 back, the usual way to redirect output.
int DosServices::free_jft(uint16_t psp) const {
  for (int h = 0; h < psp::kHandles; ++h)
    if (m_.conventional()[jft_at(psp, h)] == psp::kClosed) return h;
  return -1;
}

// Goes from handle to table byte to system entry, in the table of psp_. The error is set before
// the checks so that both early returns carry it.
DosServices::OpenFile* DosServices::handle(uint16_t h, uint16_t* error) {
  *error = dos_error::kInvalidHandle;
  if (h >= psp::kHandles) return nullptr;
  uint8_t i = m_.conventional()[jft_at(psp_, h)];
  // The byte lies in the program's memory and may hold anything, so its range is checked before it
  // indexes sft_.
  if (i >= kFiles || sft_[i].kind == OpenFile::Kind::kFree) return nullptr;
  *error = 0;
  return &sft_[i];
}

// Drops one reference. The caller must have checked the index, and must mark its own table byte
// closed, or that handle would go on naming the entry.
void DosServices::release(int i) {
  OpenFile& f = sft_[i];
  if (f.kind != OpenFile::Kind::kFile) return;  // the console stays open for every program
  // With two handles on one file, the first close takes refs from 2 to 1 and stops here; the
  // second reaches 0 and closes the file.
  if (--f.refs > 0) return;
  dos_.close(f.file);
  f = OpenFile{};
}

void DosServices::close_all(uint16_t psp) {
  for (int h = 0; h < psp::kHandles; ++h) {
    uint8_t& b = m_.conventional()[jft_at(psp, h)];
    if (b < kFiles && sft_[b].kind != OpenFile::Kind::kFree) release(b);
    b = psp::kClosed;
  }
}

// Copies the table under the same handle numbers. The child's old bytes are overwritten without a
// release, so its table must not hold references yet.
void DosServices::inherit(uint16_t parent, uint16_t child) {
  for (int h = 0; h < psp::kHandles; ++h) {
    uint8_t b = m_.conventional()[jft_at(parent, h)];
    bool pass = b < kFiles && sft_[b].kind != OpenFile::Kind::kFree && !sft_[b].no_inherit;
    // One reference for each handle passed on: if two parent handles share an entry, refs grows by
    // 2, matching the two releases close_all makes for the child.
    if (pass) ++sft_[b].refs;
    m_.conventional()[jft_at(child, h)] = pass ? b : psp::kClosed;
  }
}

// Why a name could not be opened, as DOS tells it.
uint16_t DosServices::name_error(const std::string& name) const {
  bool has_dir = name.find_first_of("\\/") != std::string::npos;
  if (!split_dos_name(name)) return has_dir ? dos_error::kPathNotFound : dos_error::kFileNotFound;
  auto path = dos_.resolve(name);
  if (!path) return dos_error::kPathNotFound;
  std::error_code ec;
  // Asked after an operation failed, so a name that does exist means a refusal. symlink_status
  // does not follow links, so a dangling link counts as existing too.
  if (std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) return dos_error::kAccessDenied;
  // For SUB\A.TXT the answer is "file not found" when SUB is a directory, "path not found" when it
  // is not.
  return std::filesystem::is_directory(path->parent_path(), ec) ? dos_error::kFileNotFound : dos_error::kPathNotFound;
}

// Both free slots are found before the drive is touched, so a full table cannot leave a file
// created or truncated behind a failed call. Failure reaches the caller only through r.
void DosServices::open_file(RealModeCall& r, const std::string& name, uint8_t mode, bool create, bool create_new) {
  // A created file is always read/write. Otherwise the low three bits decide: mode 42h gives
  // access 2, and 3 to 7 are refused.
  const uint8_t access = create ? 2 : mode & 0x07;
  if (access > 2) return fail(r, dos_error::kInvalidAccess);
  const int i = free_sft(), h = free_jft(psp_);
  if (i < 0 || h < 0) return fail(r, dos_error::kTooManyOpenFiles);
  // Must come before the open, since "w+b" would empty an existing file.
  if (create_new) {
    auto path = dos_.resolve(name);
    std::error_code ec;
    if (path && std::filesystem::exists(std::filesystem::symlink_status(*path, ec)))
      return fail(r, dos_error::kFileExists);
  }
  // Write-only files are opened "r+b" as well, because "w" modes truncate; read() enforces the
  // restriction through access.
  DosFile* f = dos_.open(name.c_str(), create ? "w+b" : access == 0 ? "rb" : "r+b");
  if (!f) return fail(r, name_error(name));
  sft_[i] = OpenFile{OpenFile::Kind::kFile, f, 1, access, (mode & 0x80) != 0, false};
  m_.conventional()[jft_at(psp_, h)] = uint8_t(i);
  set16(r.eax, uint16_t(h));
}

// The low nibble of the action says what to do with an existing file, the next one what to do with
// a missing one. Action 12h replaces a file that exists (CX = 3) and creates one that does not (CX
// = 2).
void DosServices::extended_open(RealModeCall& r) {
  auto name = asciiz(r.ds, uint16_t(r.esi));
  if (!name) return fail(r, dos_error::kPathNotFound);
  const uint16_t action = dx_of(r);
  auto path = dos_.resolve(*name);
  std::error_code ec;
  // Only a regular file counts as existing, so a directory takes the other branch.
  const bool exists = path && std::filesystem::is_regular_file(*path, ec);
  uint16_t taken;
  if (exists) {
    switch (action & 0x0F) {
      case 1: open_file(r, *name, uint8_t(bx_of(r)), false, false); taken = 1; break;
      // Creating forces read/write access, so of the mode byte only bit 7, no inheritance, still
      // has an effect.
      case 2: open_file(r, *name, uint8_t(bx_of(r)), true, false); taken = 3; break;
      case 0: return fail(r, dos_error::kFileExists);
      default: return fail(r, dos_error::kInvalidFunction);
    }
  } else {
    switch (action >> 4 & 0x0F) {
      case 1: open_file(r, *name, uint8_t(bx_of(r)), true, false); taken = 2; break;
      case 0: return fail(r, name_error(*name));
      default: return fail(r, dos_error::kInvalidFunction);
    }
  }
  // taken is set even when open_file failed; the carry flag tells the two apart, and CX keeps its
  // value on failure.
  if (!(r.flags & kFlagCarry)) set16(r.ecx, taken);
}

void DosServices::close(RealModeCall& r) {
  uint16_t error;
  if (!handle(bx_of(r), &error)) return fail(r, error);
  uint8_t& b = m_.conventional()[jft_at(psp_, bx_of(r))];
  // The reference b still holds the entry's index here; marking it closed first would lose the
  // index.
  release(b);
  b = psp::kClosed;
}

void DosServices::read(RealModeCall& r) {
  uint16_t error;
  OpenFile* f = handle(bx_of(r), &error);
  if (!f) return fail(r, error);
  const uint32_t at = real_linear(r.ds, dx_of(r));
  const uint16_t n = cx_of(r);
  // Checked before the kind of handle, so a console read with a bad buffer fails too.
  if (!span_ok(at, n)) return fail(r, dos_error::kAccessDenied);
  if (f->kind != OpenFile::Kind::kFile) return set16(r.eax, 0);  // nothing is ever typed on the board
  if (f->access == 1) return fail(r, dos_error::kAccessDenied);
  bool refused = false;
  // A count of 0 never reaches the drive. At the end of the file got is 0 with refused false,
  // which the program sees as success with AX = 0.
  const size_t got = n ? dos_.read(f->file, m_.conventional() + at, 1, n, &refused) : 0;
  if (refused) return fail(r, dos_error::kReadFault);  // the drive's read failed
  set16(r.eax, uint16_t(got));
}

void DosServices::write(RealModeCall& r) {
  uint16_t error;
  OpenFile* f = handle(bx_of(r), &error);
  if (!f) return fail(r, error);
  const uint32_t at = real_linear(r.ds, dx_of(r));
  const uint16_t n = cx_of(r);
  if (!span_ok(at, n)) return fail(r, dos_error::kAccessDenied);
  const char* bytes = reinterpret_cast<const char*>(m_.conventional() + at);
  // The console is served before the access check, and writing to the standard input entry goes to
  // the same stream as standard output.
  switch (f->kind) {
    case OpenFile::Kind::kStdin:
    case OpenFile::Kind::kStdout: emit(1, std::string_view(bytes, n)); return set16(r.eax, n);
    case OpenFile::Kind::kStderr: emit(2, std::string_view(bytes, n)); return set16(r.eax, n);
    default: break;
  }
  if (f->access == 0) return fail(r, dos_error::kAccessDenied);
  // ioctl reports this as bit 6 of the device information.
  f->written = true;
  if (n == 0) {  // a write of nothing ends the file here
    if (!dos_.truncate(f->file)) return fail(r, dos_error::kAccessDenied);
    return set16(r.eax, 0);
  }
  // A full drive writes short with carry clear, as DOS does.
  set16(r.eax, uint16_t(dos_.write(f->file, bytes, 1, n)));
}

void DosServices::seek(RealModeCall& r) {
  uint16_t error;
  OpenFile* f = handle(bx_of(r), &error);
  if (!f) return fail(r, error);
  const uint8_t origin = al_of(r);
  if (origin > 2) return fail(r, dos_error::kInvalidFunction);
  // CX holds the high word: CX = 1, DX = 2 makes 10002h.
  uint32_t raw = uint32_t(cx_of(r)) << 16 | dx_of(r);
  if (f->kind != OpenFile::Kind::kFile) {
    set16(r.eax, 0);
    return set16(r.edx, 0);
  }
  // From the start the offset is unsigned, else signed: FFFFFFFFh means 4294967295 with origin 0,
  // but one byte before the end with origin 2.
  int64_t offset = origin == 0 ? int64_t(raw) : int64_t(int32_t(raw));
  auto pos = dos_.seek(f->file, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
  if (!pos) return fail(r, dos_error::kSeekError);
  set16(r.eax, uint16_t(*pos));
  set16(r.edx, uint16_t(*pos >> 16));
}

void DosServices::remove(RealModeCall& r) {
  auto name = asciiz(r.ds, dx_of(r));
  if (!name) return fail(r, dos_error::kPathNotFound);
  if (dos_.remove(name->c_str()) != 0) fail(r, name_error(*name));
}

void DosServices::rename(RealModeCall& r) {
  auto from = asciiz(r.ds, dx_of(r));
  auto to = asciiz(r.es, uint16_t(r.edi));
  if (!from || !to) return fail(r, dos_error::kPathNotFound);
  char a = drive_letter(*from), b = drive_letter(*to);
  // Compared only when both names carry a letter; otherwise the drive's rename decides.
  if (a && b && a != b) return fail(r, dos_error::kNotSameDevice);
  if (dos_.rename(from->c_str(), to->c_str()) == 0) return;
  // name_error answers "access denied" for a name that exists, so that code means the source is
  // present and the target is to blame. A missing target directory is reported as such, everything
  // else as access denied.
  uint16_t why = name_error(*from);
  if (why != dos_error::kAccessDenied) return fail(r, why);  // the source is not there
  uint16_t target = name_error(*to);
  fail(r, target == dos_error::kPathNotFound ? target : dos_error::kAccessDenied);
}

void DosServices::attributes(RealModeCall& r) {
  auto name = asciiz(r.ds, dx_of(r));
  if (!name) return fail(r, dos_error::kPathNotFound);
  const uint8_t al = al_of(r);
  if (al > 1) return fail(r, dos_error::kInvalidFunction);
  // A malformed name is not resolved; the default file_status is neither directory nor file, so it
  // ends in name_error below.
  auto path = split_dos_name(*name) ? dos_.resolve(*name) : std::nullopt;
  std::error_code ec;
  auto st = path ? std::filesystem::symlink_status(*path, ec) : std::filesystem::file_status{};
  bool dir = std::filesystem::is_directory(st), file = std::filesystem::is_regular_file(st);
  if (!dir && !file) return fail(r, name ? name_error(*name) : dos_error::kFileNotFound);
  if (al == 0) return set16(r.ecx, dir ? 0x10 : 0x20);
  // The drive keeps no DOS attributes: setting them is accepted for files
  // (read-only, hidden and system have no meaning on the board's drive).
  if (dir || (cx_of(r) & 0x18)) fail(r, dos_error::kAccessDenied);
}

void DosServices::ioctl(RealModeCall& r) {
  const uint8_t al = al_of(r);
  if (al == 0x08 || al == 0x09) {  // removable / remote: by drive
    // Here 0 is the default drive, 1 is A: and 3 is C:, one higher than the numbering of
    // kBootDrive.
    uint8_t drive = uint8_t(r.ebx);
    if (drive != 0 && drive != 1 && drive != 3) return fail(r, dos_error::kInvalidDrive);
    if (al == 0x08) return set16(r.eax, 1);  // fixed
    return set16(r.edx, 0);                  // local
  }
  uint16_t error;
  OpenFile* f = handle(bx_of(r), &error);
  if (!f) return fail(r, error);
  const bool device = f->kind != OpenFile::Kind::kFile;
  switch (al) {
    case 0x00: {
      // Bit 6 means not yet written: a file on C: gives 42h until the first write, then 02h.
      uint16_t info = device ? kConsoleInfo : uint16_t(kBootDrive | (f->written ? 0 : 0x40));
      set16(r.edx, info);
      return set16(r.eax, info);
    }
    // Accepted for a device with DH = 0, but nothing is stored.
    case 0x01:
      if (!device || (dx_of(r) >> 8) != 0) return fail(r, dos_error::kInvalidFunction);
      return;
    case 0x06: {
      if (device) return set_al(r, f->kind == OpenFile::Kind::kStdin ? 0x00 : 0xFF);
      // Seeking by 0 from the current place reads the position without moving it; input is ready
      // while it lies before the end.
      auto pos = dos_.seek(f->file, 0, SEEK_CUR);
      return set_al(r, pos && *pos < dos_.size(f->file) ? 0xFF : 0x00);
    }
    case 0x07:
      return set_al(r, 0xFF);
    case 0x0A:
      return set16(r.edx, 0);
    default:
      return fail(r, dos_error::kInvalidFunction);
  }
}

// Copies the table byte, so both handles share one system entry and with it one file position.
void DosServices::duplicate(RealModeCall& r, bool force) {
  uint16_t error;
  if (!handle(bx_of(r), &error)) return fail(r, error);
  uint8_t b = m_.conventional()[jft_at(psp_, bx_of(r))];
  int h;
  if (force) {
    h = cx_of(r);
    if (h >= psp::kHandles) return fail(r, dos_error::kInvalidHandle);
    // Without this return, release could drop the last reference and close the very file being
    // duplicated.
    if (h == bx_of(r)) return;
    uint8_t& old = m_.conventional()[jft_at(psp_, h)];
    // If the old handle already shares b's entry, refs is at least 2, so this leaves the file open
    // and the increment below restores the count.
    if (old < kFiles && sft_[old].kind != OpenFile::Kind::kFree) release(old);
    old = psp::kClosed;
  } else {
    h = free_jft(psp_);
    if (h < 0) return fail(r, dos_error::kTooManyOpenFiles);
    set16(r.eax, uint16_t(h));
  }
  ++sft_[b].refs;
  m_.conventional()[jft_at(psp_, h)] = b;
}

void DosServices::file_time(RealModeCall& r) {
  uint16_t error;
  OpenFile* f = handle(bx_of(r), &error);
  if (!f) return fail(r, error);
  const uint8_t al = al_of(r);
  if (al > 1) return fail(r, dos_error::kInvalidFunction);
  // The console has no time stamp, so its handle counts as invalid here although it is open.
  if (f->kind != OpenFile::Kind::kFile) return fail(r, dos_error::kInvalidHandle);
  if (al == 0) {
    auto t = dos_.modified(f->file);
    if (!t) return fail(r, dos_error::kAccessDenied);
    uint16_t date, time;
    to_dos_time(*t, &date, &time);
    set16(r.ecx, time);
    return set16(r.edx, date);
  }
  // DX is the date and CX the time, as the query returns them; a pair that does not convert is
  // refused before the file is touched.
  auto t = from_dos_time(dx_of(r), cx_of(r));
  if (!t) return fail(r, dos_error::kInvalidData);
  if (!dos_.set_modified(f->file, *t)) fail(r, dos_error::kAccessDenied);
}

void DosServices::commit(RealModeCall& r) {
  uint16_t error;
  OpenFile* f = handle(bx_of(r), &error);
  if (!f) return fail(r, error);
  // A console handle succeeds with nothing to flush.
  if (f->kind == OpenFile::Kind::kFile && dos_.flush(f->file) != 0) fail(r, dos_error::kAccessDenied);
}

}  // namespace sim::emu
