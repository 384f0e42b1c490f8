#include "tools/qbxload/file_checks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "boot/qbxboot.h"
#include "mkexe/exe_layout.h"

namespace qbxload {
namespace {

// The largest boot loader image read for the check; the board's own are
// well under 1 MiB.
constexpr std::uint64_t kLoaderLimit = 16u << 20;
// A COM program fills its 64 KiB segment behind the 256-byte PSP.
constexpr std::uint64_t kComLimit = 0x10000 - 0x100;
constexpr std::size_t kMzHeader = 28;

std::optional<std::string> read_up_to(InputFile& file, std::uint64_t n, std::vector<std::uint8_t>& out) {
  out.assign(static_cast<std::size_t>(n), 0);
  std::size_t have = 0;
  while (have < out.size()) {
    std::size_t got = 0;
    if (auto why = file.read(std::span(out).subspan(have), got)) return why;
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  if (!file.rewind()) return std::string("cannot read it again from the start");
  return std::nullopt;
}

unsigned le16(const std::vector<std::uint8_t>& b, std::size_t at) { return unsigned(b[at] | b[at + 1] << 8); }

// Whether the bytes hold the boot loader's version record: its tag, then a
// printable text of 1 to 31 characters ended by NUL. A user program has the
// same stub, image header and CRC, but never this record.
bool holds_loader_record(const std::vector<std::uint8_t>& bytes) {
  const std::size_t tag_len = std::strlen(QBX_LOADER_RECORD_TAG);
  const auto* tag = reinterpret_cast<const std::uint8_t*>(QBX_LOADER_RECORD_TAG);
  for (auto at = bytes.begin();; ++at) {
    at = std::search(at, bytes.end(), tag, tag + tag_len);
    if (at == bytes.end()) return false;
    const auto text = at + std::ptrdiff_t(tag_len);
    std::size_t n = 0;
    while (text + std::ptrdiff_t(n) != bytes.end() && n < 32 && text[std::ptrdiff_t(n)] >= 0x20 &&
           text[std::ptrdiff_t(n)] < 0x7F)
      ++n;
    if (n >= 1 && n <= 31 && text + std::ptrdiff_t(n) != bytes.end() && text[std::ptrdiff_t(n)] == 0) return true;
  }
}

// ELF identification and header fields the hosted board looks at before it
// loads a user program (a shared object for the machine it runs on). Spelt
// out here: qbxload is also built where no <elf.h> exists.
constexpr std::size_t kElfHeader = 20;  // e_ident, e_type, e_machine, e_version
constexpr std::uint8_t kElfClass32 = 1, kElfClass64 = 2, kElfLittle = 1;
constexpr unsigned kElfExec = 2, kElfDyn = 3;
constexpr unsigned kElf386 = 3, kElfX86_64 = 62, kElfAarch64 = 183;
#if UINTPTR_MAX == 0xFFFFFFFFu
constexpr std::uint8_t kHostClass = kElfClass32;
#else
constexpr std::uint8_t kHostClass = kElfClass64;
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr unsigned kHostMachine = kElfX86_64;
#elif defined(__i386__) || defined(_M_IX86)
constexpr unsigned kHostMachine = kElf386;
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr unsigned kHostMachine = kElfAarch64;
#else
constexpr unsigned kHostMachine = 0;
#endif

// What keeps the hosted board from loading an ELF file, or nothing.
std::optional<std::string> check_hosted_program(InputFile& file, const std::vector<std::uint8_t>& head) {
  if (head.size() < kElfHeader) return std::string("it is not a program: its ELF header is cut short");
  const unsigned type = le16(head, 16), machine = le16(head, 18);
  if (head[5] != kElfLittle) return std::string("it is an ELF file for a big-endian machine, not a program for the board");
  // The build links each DOS program as an i386 executable first and makes
  // NAME.exe beside it from that; the ELF file itself is no program DOS or
  // the hosted board can start.
  if (head[4] == kElfClass32 && machine == kElf386 && type == kElfExec) {
    const std::filesystem::path path(file.path());
    return "this is the linked image of a DOS program, with its debug information; upload " +
           path.stem().string() + ".exe built beside it";
  }
  if (head[4] != kHostClass || machine != kHostMachine)
    return std::string("it is an ELF file for another machine than this one, not a program for the hosted board");
  if (type != kElfDyn)
    return std::string("it is an ELF file but not a shared object, so the hosted board cannot load it");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_boot_loader(InputFile& file) {
  if (file.size() > kLoaderLimit) return "it is not a boot loader image of this system (far too large)";
  std::vector<std::uint8_t> bytes;
  if (auto why = read_up_to(file, file.size(), bytes)) return why;
  const qbx::mkexe::Verdict v = qbx::mkexe::check_exe(bytes);
  if (!v.ok) return "it is not a boot loader image of this system (" + v.why + ")";
  if (!holds_loader_record(bytes))
    return std::string(
        "it is a program of this system, not a boot loader: it holds no boot loader version record "
        "(a user program goes up with run)");
  return std::nullopt;
}

std::optional<std::string> check_program(InputFile& file) {
  if (file.size() == 0) return std::string("it is empty, not a program");
  std::vector<std::uint8_t> head;
  if (auto why = read_up_to(file, kMzHeader, head)) return why;
  const bool mz = head.size() >= 2 && ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'));
  // A user program built for the virtual board's hosted CPU is a shared
  // object for this machine; that board checks it further before it runs it.
  const bool elf = head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  if (elf) return check_hosted_program(file, head);
  if (!mz) {
    if (file.size() > kComLimit)
      return "it is not a DOS program: no MZ signature, and too large for a COM program (at most 65280 bytes)";
    return std::nullopt;
  }
  if (head.size() < kMzHeader) return std::string("it is not a DOS program: its MZ header is cut short");
  const unsigned last = le16(head, 2), pages = le16(head, 4), header = le16(head, 8) * 16u;
  const std::uint64_t end = std::uint64_t(pages) * 512 - (last ? 512 - last : 0);
  if (last >= 512 || pages == 0 || header < kMzHeader || header > end)
    return std::string("it is not a DOS program: its MZ header is not sound");
  if (end > file.size())
    return "it is not a DOS program: its MZ header announces " + std::to_string(end) + " bytes, the file has " +
           std::to_string(file.size());
  return std::nullopt;
}

}  // namespace qbxload
