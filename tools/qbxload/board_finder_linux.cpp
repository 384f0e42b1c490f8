/*
 * Finds the board by following entries of class/tty to their USB interface and on to the parent
 * device, keeping those whose vendor, product and interface class all match. The attribute readers
 * turn a missing or malformed value into an empty one, which equals no id, so other ttys drop out
 * without an error.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tools/qbxload/board_finder.h"

namespace qbxload {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kClassComm = 0x02;  // CDC communication interface: the one with the tty

std::string attribute(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name);
  std::string value;
  std::getline(in, value);
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

std::optional<unsigned> hex_attribute(const fs::path& dir, const char* name) {
  const std::string text = attribute(dir, name);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  // Anything behind the hex digits voids the value: "0525" gives 0x525, "05zz" nothing.
  if (*end) return std::nullopt;
  return static_cast<unsigned>(v);
}

}  // namespace

std::vector<BoardPort> find_boards() {
  const char* root_env = std::getenv("QBXLOAD_SYSFS_ROOT");
  const fs::path root = root_env && *root_env ? fs::path(root_env) : fs::path("/sys");
  std::vector<BoardPort> found;
  std::error_code ec;
  // If the folder cannot be opened, ec is set, the loop body does not run and the list stays
  // empty.
  for (const auto& entry : fs::directory_iterator(root / "class" / "tty", ec)) {
    // class/tty/ttyACM0/device leads to the USB interface the tty belongs
    // to; its parent is the USB device with the ids and the serial number.
    const fs::path iface = fs::canonical(entry.path() / "device", ec);
    if (ec) {
      ec.clear();
      continue;
    }
    const fs::path device = iface.parent_path();
    if (hex_attribute(device, "idVendor") != kBoardVendor || hex_attribute(device, "idProduct") != kBoardProduct)
      continue;
    if (hex_attribute(iface, "bInterfaceClass") != kClassComm) continue;
    found.push_back({"/dev/" + entry.path().filename().string(), attribute(device, "serial"),
                     device.filename().string()});
  }
  // Directory order is unspecified. The sort compares text, so ttyACM10 comes before ttyACM2.
  std::sort(found.begin(), found.end(), [](const BoardPort& a, const BoardPort& b) { return a.port < b.port; });
  return found;
}

bool port_exists(const std::string& port) {
  struct stat st {};
  return ::stat(port.c_str(), &st) == 0;
}

}  // namespace qbxload
