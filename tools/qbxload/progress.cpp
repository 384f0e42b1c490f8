#include "tools/qbxload/progress.h"

#include "tools/qbxload/protocol.h"

namespace qbxload {

ProgressBar::ProgressBar(std::FILE* out, std::string label) : out_(out), label_(std::move(label)) {}

ProgressHooks ProgressBar::hooks() {
  ProgressHooks h;
  h.sending = [this](std::uint64_t sent, std::uint64_t total) { sending(sent, total); };
  h.storing = [this](std::uint64_t chunks, std::uint64_t total) { storing(chunks, total); };
  h.finished = [this] { finish(); };
  return h;
}

void ProgressBar::sending(std::uint64_t sent, std::uint64_t total) {
  draw("sending", sent, total,
       qbx::protocol::format_size(sent) + " of " + qbx::protocol::format_size(total));
}

void ProgressBar::storing(std::uint64_t chunks, std::uint64_t total) {
  draw("storing", chunks, total, std::to_string(chunks) + " of " + std::to_string(total) + " chunks");
}

void ProgressBar::draw(const char* phase, std::uint64_t done, std::uint64_t total, const std::string& detail) {
  if (total == 0) return;
  const int permille = static_cast<int>(done * 1000 / total);
  const auto now = std::chrono::steady_clock::now();
  // Redraw on a new phase, at the end, or at most every 50 ms.
  if (last_phase_ == phase && permille == last_permille_) return;
  if (last_phase_ == phase && done != total && now - last_draw_ < std::chrono::milliseconds(50)) return;
  last_phase_ = phase;
  last_permille_ = permille;
  last_draw_ = now;

  constexpr int kWidth = 30;
  const int filled = permille * kWidth / 1000;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  std::fprintf(out_, "\r%s %-7s [%s] %3d%%  %-28s", label_.c_str(), phase, bar.c_str(), permille / 10,
               detail.c_str());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressBar::finish() {
  if (drawn_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  drawn_ = false;
  last_permille_ = -1;
  last_phase_.clear();
}

}  // namespace qbxload
