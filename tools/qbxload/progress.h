// A one-line progress bar on a terminal: the bytes of a request as they are
// sent, then the chunks the board acknowledges as it stores them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/qbxload/session.h"

namespace qbxload {

class ProgressBar {
 public:
  ProgressBar(std::FILE* out, std::string label);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Hooks for a Session; they refer to this bar, which must outlive them.
  ProgressHooks hooks();

  void sending(std::uint64_t sent, std::uint64_t total);
  void storing(std::uint64_t chunks, std::uint64_t total);
  void finish();  // ends the line, if one was drawn

 private:
  void draw(const char* phase, std::uint64_t done, std::uint64_t total, const std::string& detail);

  std::FILE* out_;
  std::string label_;
  bool drawn_ = false;
  int last_permille_ = -1;
  std::string last_phase_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace qbxload
