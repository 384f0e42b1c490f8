// The board's stand-in for the BIOS flashing tool. The uploaded tool is
// never executed on the host: when the boot loader runs "rombex.exe w
// IMAGE", this checks that the tool and the image are on the drive, checks
// the image and writes it into the board's BIOS flash, a file beside the
// drive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

class FlashTool {
 public:
  // Maps a DOS name to the host file of the drive; nullopt when the name is
  // refused or the file is missing.
  using Resolve = std::function<std::optional<std::filesystem::path>(const std::string& dos_name)>;

  static constexpr const char* kToolName = "rombex.exe";
  // Flash parts come in power-of-two sizes; anything outside this range is
  // not an image for the board's flash.
  static constexpr uint64_t kMinImage = 64 * 1024;
  static constexpr uint64_t kMaxImage = 16 * 1024 * 1024;

  // Exit statuses of a run.
  static constexpr int kOk = 0;
  static constexpr int kMissingFile = 1;
  static constexpr int kBadImage = 2;
  static constexpr int kFlashFailed = 3;
  static constexpr int kUsage = 4;
  static constexpr int kNotACommand = -1;  // not the flash tool: as DOS's "bad command"

  FlashTool(Resolve resolve, std::filesystem::path flash_file);

  // True when the command line starts the flash tool.
  static bool handles(std::string_view command_line);
  // Runs the command line; the status is the tool's exit status.
  int run(std::string_view command_line);

  // One line on what the last run did, for the board's report.
  const std::string& report() const { return report_; }
  const std::filesystem::path& flash_file() const { return flash_file_; }
  uint64_t flashes() const { return flashes_; }

 private:
  int refuse(int status, std::string why);

  Resolve resolve_;
  std::filesystem::path flash_file_;
  std::string report_;
  uint64_t flashes_ = 0;
};

}  // namespace sim
