/*
 * Turns the counts reported for a request into one redrawn terminal line or occasional plain
 * lines. The hooks lead through sending() and storing() to draw(), which restarts its clock when
 * the phase name changes, drops updates that come too soon, and derives rate and time left from
 * the phase's average. The last phase, permille and draw time are kept between calls; finish()
 * ends the line and clears the phase and permille.
 */
#include "tools/qbxload/progress.h"

#include <cstdlib>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#else
#include <io.h>
#include <windows.h>
#endif

#include "tools/qbxload/protocol.h"

namespace qbxload {

using Clock = std::chrono::steady_clock;

namespace {

std::string rate_text(double bytes_per_s) {
  char buf[32];
  if (bytes_per_s >= 1e6)
    std::snprintf(buf, sizeof buf, "%.1f MB/s", bytes_per_s / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.1f kB/s", bytes_per_s / 1e3);
  return buf;
}

// Shows the two largest units that matter: 3725 seconds gives "1h02m left", 90 seconds "1m30s
// left".
std::string time_left(double seconds) {
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%dh%02dm left", int(seconds / 3600), int(seconds / 60) % 60);
  else if (seconds >= 60)
    std::snprintf(buf, sizeof buf, "%dm%02ds left", int(seconds / 60), int(seconds) % 60);
  else
    std::snprintf(buf, sizeof buf, "%d s left", int(seconds + 0.5));
  return buf;
}

}  // namespace

std::string transfer_summary(std::uint64_t bytes, double seconds) {
  char buf[96];
  // A transfer too short to measure is told with a rate of 0.0 instead of dividing by zero.
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds / 1000.0 : 0.0;
  std::snprintf(buf, sizeof buf, "%llu bytes in %.2f s (%.1f kB/s)", static_cast<unsigned long long>(bytes), seconds,
                rate);
  return buf;
}

ProgressBar::ProgressBar(std::FILE* out, std::string label, bool terminal, int width)
    : out_(out), label_(std::move(label)), terminal_(terminal), width_(width) {}

ProgressHooks ProgressBar::hooks() {
  ProgressHooks h;
  h.sending = [this](std::uint64_t sent, std::uint64_t total) { sending(sent, total); };
  h.storing = [this](std::uint64_t chunks, std::uint64_t total) { storing(chunks, total); };
  h.finished = [this] { finish(); };
  return h;
}

// With no fixed width the terminal is asked on each redraw, so the line follows a window that is
// resized during the upload.
int ProgressBar::columns() const {
  if (width_ > 0) return width_;
#ifndef _WIN32
  winsize ws{};
  if (::ioctl(::fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#else
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
#endif
  if (const char* c = std::getenv("COLUMNS")) {
    const int n = std::atoi(c);
    if (n > 0) return n;
  }
  return 80;
}

void ProgressBar::sending(std::uint64_t sent, std::uint64_t total) {
  draw("sending", sent, total,
       qbx::protocol::format_size(sent) + " of " + qbx::protocol::format_size(total));
}

void ProgressBar::storing(std::uint64_t chunks, std::uint64_t total) {
  draw("storing", chunks, total, std::to_string(chunks) + " of " + std::to_string(total) + " chunks");
}

void ProgressBar::draw(const char* phase, std::uint64_t done, std::uint64_t total, const std::string& detail) {
  // Nothing to measure, and the division below needs a total above zero.
  if (total == 0) return;
  const int permille = static_cast<int>(done * 1000 / total);
  const auto now = Clock::now();
  if (last_phase_ != phase) {
    // Each phase has its own clock because its units differ: bytes while sending, chunks while
    // storing. The -1 lets a phase's first terminal line pass both the unchanged check and the 50
    // ms limit.
    phase_start_ = now;
    last_draw_ = now;
    last_phase_ = phase;
    last_permille_ = -1;
    if (!terminal_) return;  // a plain line only once there is a rate to tell
  }
  if (permille == last_permille_) return;
  if (terminal_) {
    // Redraw at the end, or at most every 50 ms.
    if (done != total && last_permille_ >= 0 && now - last_draw_ < std::chrono::milliseconds(50)) return;
  } else if (now - last_draw_ < kPlainEvery || done == total) {
    return;  // the end is told by the line that follows the upload
  }
  last_permille_ = permille;
  last_draw_ = now;

  const double elapsed = std::chrono::duration<double>(now - phase_start_).count();
  std::string tail;
  // The first moments give a wild rate. Requiring done above zero also keeps the rate above zero
  // for the division in the time left.
  if (elapsed > 0.2 && done > 0) {
    const double rate = static_cast<double>(done) / elapsed;  // per second, in the phase's units
    if (std::string(phase) == "sending") tail = rate_text(rate);
    if (done < total) tail += std::string(tail.empty() ? "" : ", ") + time_left(static_cast<double>(total - done) / rate);
  }
  char pct[16];
  std::snprintf(pct, sizeof pct, "%3d%%", permille / 10);

  if (!terminal_) {
    std::fprintf(out_, "qbxload: %s: %s %s (%s%s%s)\n", label_.c_str(), phase, pct, detail.c_str(),
                 tail.empty() ? "" : ", ", tail.c_str());
    std::fflush(out_);
    return;
  }
  // label phase [bar] pct  detail  tail, fitted to the width; the bar
  // takes what is left, and goes first when there is too little.
  const std::string left = label_ + " " + phase + " ";
  std::string right = std::string(" ") + pct + "  " + detail;
  if (!tail.empty()) right += "  " + tail;
  const int cols = columns() - 1;  // the last column would wrap on some terminals
  // The 2 is for the brackets around the bar.
  int bar_width = cols - static_cast<int>(left.size() + right.size()) - 2;
  std::string line = left;
  if (bar_width >= 10) {
    bar_width = std::min(bar_width, 40);
    // Half done, 500 permille, fills 20 of 40 cells.
    const int filled = permille * bar_width / 1000;
    line += "[" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(bar_width - filled), '.') + "]";
  }
  line += right;
  // A line that wrapped would leave its upper part behind, since the carriage return goes back
  // only to the start of the last row.
  if (static_cast<int>(line.size()) > cols && cols > 0) line.resize(static_cast<std::size_t>(cols));
  // Pad to the width so that a shorter line covers a longer one before it.
  if (static_cast<int>(line.size()) < cols) line.append(static_cast<std::size_t>(cols) - line.size(), ' ');
  std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
  // Set only on the terminal path, so finish() adds no empty line after plain ones.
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
