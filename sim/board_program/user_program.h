// The start of the user program as the board sees it: what the file is
// (size, CRC-32) and whether it is a program built for the virtual board.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace sim::board_program {

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);  // IEEE 802.3, as zlib's crc32

struct ProgramFile {
  uint64_t size = 0;
  uint32_t crc = 0;
};
std::optional<ProgramFile> inspect_program(const std::filesystem::path& file);

// The fixed report line of a start: "start NAME size=N sum=0xXXXXXXXX".
std::string start_line(const std::string& name, const ProgramFile& p);

// A program built for the virtual board is a shared object of this host's
// machine and word size that exports the entry `qbx_user_main`. Returns why
// the file is not one, or nothing when it is.
std::optional<std::string> check_board_program(const std::filesystem::path& file);
inline constexpr const char* kUserEntry = "qbx_user_main";

}  // namespace sim::board_program
