// Helpers of the board tests: port cycles as the firmware makes them, and a
// scratch folder for the boot drive.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sim/board/board.h"

namespace simtest {

inline void outb(uint16_t port, uint8_t v) { sim::Machine::current().port_write(port, 1, v); }
inline uint8_t inb(uint16_t port) { return uint8_t(sim::Machine::current().port_read(port, 1)); }
inline void outl(uint16_t port, uint32_t v) { sim::Machine::current().port_write(port, 4, v); }
inline uint32_t inl(uint16_t port) { return sim::Machine::current().port_read(port, 4); }

// A folder of its own under the system's temporary folder, removed with
// everything in it.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qbx-sim-XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace simtest
