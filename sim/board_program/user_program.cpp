/*
 * Examines a program file in two independent ways. One streams the whole file for its size and
 * CRC-32, which are then formatted into a report line; the other reads only the ELF header and
 * returns a reason to refuse the file. They share no state and each opens the file itself, so
 * neither depends on the other having run.
 */
#include "user_program.h"

#include <elf.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace sim::board_program {
namespace {

// Entry i is what eight shifts, low bit first, make of the byte i, so that crc32 needs one lookup
// per byte.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

#if UINTPTR_MAX == 0xFFFFFFFFu
using Ehdr = Elf32_Ehdr;
constexpr unsigned char kClass = ELFCLASS32;
#else
using Ehdr = Elf64_Ehdr;
constexpr unsigned char kClass = ELFCLASS64;
#endif
#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
constexpr uint16_t kMachine = EM_NONE;
#endif

}  // namespace

// The inversions on entry and exit cancel between calls: passing the last result as `crc`
// continues the sum, and an empty span returns `crc` unchanged.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  crc = ~crc;
  for (uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::optional<ProgramFile> inspect_program(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  ProgramFile p;
  std::vector<uint8_t> buf(64 * 1024);
  while (in) {
    // The short last read ends the loop, but its bytes still count: a file of 70000 bytes arrives
    // as 65536 and then 4464.
    in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(buf.size()));
    auto got = size_t(in.gcount());
    p.crc = crc32(std::span(buf.data(), got), p.crc);
    p.size += got;
  }
  // A file that cannot be read to its end (a directory, an I/O error) has
  // no size or sum to report.
  if (in.bad()) return std::nullopt;
  return p;
}

std::string start_line(const std::string& name, const ProgramFile& p) {
  char sum[16];
  std::snprintf(sum, sizeof sum, "0x%08X", unsigned(p.crc));
  return "start " + name + " size=" + std::to_string(p.size) + " sum=" + sum;
}

std::optional<std::string> check_board_program(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "it cannot be read";
  Ehdr h{};
  // A file shorter than the header fails the read and gets the same answer as one with a wrong
  // magic.
  if (!in.read(reinterpret_cast<char*>(&h), sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
    return "it is not a program built for the virtual board (no ELF header)";
  if (h.e_ident[EI_CLASS] != kClass || h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != kMachine)
    return "it is built for another machine than this board program";
  if (h.e_type != ET_DYN) return "it is not a shared object with the entry qbx_user_main";
  return std::nullopt;
}

}  // namespace sim::board_program
