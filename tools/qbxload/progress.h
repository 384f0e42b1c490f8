// Progress of one request on stderr: the bytes as they are sent, then the
// chunks the board acknowledges as it stores them, with the rate and the
// time left. On a terminal one line is redrawn in place, fitted to the
// terminal's width; elsewhere (a log, a CI job) a plain line comes now and
// then, so that a long upload shows it is alive without filling the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/qbxload/session.h"

namespace qbxload {

class ProgressBar {
 public:
  // `terminal`: redraw one line in place; otherwise plain lines.
  // `width`: the terminal's columns (0: ask the terminal, then $COLUMNS, else 80).
  ProgressBar(std::FILE* out, std::string label, bool terminal = true, int width = 0);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Hooks for a Session; they refer to this bar, which must outlive them.
  ProgressHooks hooks();

  void sending(std::uint64_t sent, std::uint64_t total);
  void storing(std::uint64_t chunks, std::uint64_t total);
  void finish();  // ends the line, if one was drawn

  // How often a plain line comes.
  static constexpr std::chrono::seconds kPlainEvery{5};

 private:
  void draw(const char* phase, std::uint64_t done, std::uint64_t total, const std::string& detail);
  int columns() const;

  std::FILE* out_;
  std::string label_;
  bool terminal_;
  int width_;
  bool drawn_ = false;
  int last_permille_ = -1;
  std::string last_phase_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::chrono::steady_clock::time_point phase_start_{};
};

// "20000 bytes in 0.41 s (48.8 kB/s)".
std::string transfer_summary(std::uint64_t bytes, double seconds);

}  // namespace qbxload
