/*
 * Emulates a run of the flashing tool by copying an image file over the host file that serves as
 * the flash. The command line is split into words and checked, both DOS names go through the
 * resolver, and the image's size is tested before its bytes are read. Each failure leaves through
 * one helper that sets the report and hands back the exit status, so report and status always
 * agree.
 */
#include "flash_tool.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace sim {
namespace {

std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, so a char above 0x7F must go through unsigned char
  // first.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_tool(const std::string& word) {
  std::string w = lower(word);
  return w == FlashTool::kToolName || w == "rombex";
}

}  // namespace

FlashTool::FlashTool(Resolve resolve, std::filesystem::path flash_file)
    : resolve_(std::move(resolve)), flash_file_(std::move(flash_file)) {}

bool FlashTool::handles(std::string_view command_line) {
  auto words = split(command_line);
  return !words.empty() && is_tool(words[0]);
}

int FlashTool::refuse(int status, std::string why) {
  report_ = "flash refused: " + why;
  return status;
}

int FlashTool::run(std::string_view command_line) {
  auto words = split(command_line);
  if (words.empty() || !is_tool(words[0])) return refuse(kNotACommand, "not the flash tool");
  // Words are split at white space without regard to quotes, so an image name containing a space
  // gives four words and ends here.
  if (words.size() != 3 || lower(words[1]) != "w") return refuse(kUsage, "usage: rombex.exe w IMAGE");
  const std::string& image_name = words[2];
  if (!resolve_(kToolName)) return refuse(kMissingFile, std::string(kToolName) + " is not on the drive");
  auto image = resolve_(image_name);
  if (!image) return refuse(kMissingFile, image_name + " is not on the drive");

  std::error_code ec;
  uint64_t size = std::filesystem::file_size(*image, ec);
  if (ec) return refuse(kMissingFile, image_name + " cannot be read");
  if (size == 0) return refuse(kBadImage, image_name + " is empty");
  // A power of two shares no bit with the number below it: 0x10000 & 0xFFFF is 0, while 0x10200 &
  // 0x101FF leaves 0x10000 and is refused.
  bool power_of_two = (size & (size - 1)) == 0;
  if (size < kMinImage || size > kMaxImage || !power_of_two)
    return refuse(kBadImage, image_name + " is " + std::to_string(size) +
                                 " bytes, not a flash image (a power of two from 64 KiB to 16 MiB)");

  std::ifstream in(*image, std::ios::binary);
  std::vector<char> bytes(size);
  if (!in.read(bytes.data(), std::streamsize(size))) return refuse(kMissingFile, image_name + " cannot be read");

  // Written beside and renamed over, so the flash never holds half an image.
  std::filesystem::path part = flash_file_;
  part += ".part";
  {
    // The flush brings buffered write errors out while they can still be reported, and the block's
    // end closes the file before the rename.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), std::streamsize(size)) || !out.flush())
      return refuse(kFlashFailed, "cannot write " + flash_file_.string());
  }
  std::filesystem::rename(part, flash_file_, ec);
  if (ec) {
    std::filesystem::remove(part, ec);
    return refuse(kFlashFailed, "cannot write " + flash_file_.string());
  }
  ++flashes_;
  report_ = "flash " + image_name + " -> " + flash_file_.string() + " (" + std::to_string(size) + " bytes)";
  return kOk;
}

}  // namespace sim
