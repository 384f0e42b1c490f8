#include "tools/qbxload/file_checks.h"

#include <cstdint>
#include <vector>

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

}  // namespace

std::optional<std::string> check_boot_loader(InputFile& file) {
  if (file.size() > kLoaderLimit) return "it is not a boot loader image of this system (far too large)";
  std::vector<std::uint8_t> bytes;
  if (auto why = read_up_to(file, file.size(), bytes)) return why;
  const qbx::mkexe::Verdict v = qbx::mkexe::check_exe(bytes);
  if (!v.ok) return "it is not a boot loader image of this system (" + v.why + ")";
  return std::nullopt;
}

std::optional<std::string> check_program(InputFile& file) {
  if (file.size() == 0) return std::string("it is empty, not a program");
  std::vector<std::uint8_t> head;
  if (auto why = read_up_to(file, kMzHeader, head)) return why;
  const bool mz = head.size() >= 2 && ((head[0] == 'M' && head[1] == 'Z') || (head[0] == 'Z' && head[1] == 'M'));
  // A user program built for the virtual board's hosted CPU is a shared
  // object; that board checks it further before it runs it.
  const bool elf = head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  if (elf) return std::nullopt;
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
