#include "tools/qbxload/monitor.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tools/qbxload/board_finder.h"
#include "tools/qbxload/interrupt.h"

namespace qbxload {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Standard input, read by a thread of its own so that no system needs a
// poll on it; what it reads waits here for the port.
class TypedInput {
 public:
  void start() {
    std::thread([state = state_] {
      for (int c; (c = std::fgetc(stdin)) != EOF;) {
        std::lock_guard lock(state->mutex);
        state->pending += static_cast<char>(c);
      }
    }).detach();  // it may block in a read until the program ends
  }
  std::string take() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->pending, {});
  }
  void put_back(std::string rest) {
    std::lock_guard lock(state_->mutex);
    state_->pending.insert(0, rest);
  }

 private:
  struct State {
    std::mutex mutex;
    std::string pending;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

int run_monitor(SerialPort& port, const std::string& path, const MonitorSettings& settings) {
  auto say = [&](const std::string& text) {
    if (!settings.quiet) std::fprintf(stderr, "qbxload: %s\n", text.c_str());
  };
  const auto end = settings.duration ? Clock::now() + *settings.duration : Clock::time_point::max();
  TypedInput input;
  if (settings.forward_input) input.start();
  say("monitoring " + path + (settings.duration ? "" : " (Ctrl-C ends)"));

  std::uint8_t buf[4096];
  bool waiting_said = false;
  // Typed input held back while the boot loader hands over (see MonitorSettings).
  bool hold_input = settings.hand_over_wait.has_value();
  bool went_away = false;
  const auto hold_end = hold_input ? Clock::now() + *settings.hand_over_wait : Clock::time_point::min();
  while (interrupt_count() == 0 && Clock::now() < end) {
    if (!port.is_open()) {
      // Gone with the board's USB device: back as soon as it reappears.
      if (port_exists(path) && !SerialPort::open(path, port)) {
        say("the port " + path + " is back");
        waiting_said = false;
        hold_input = false;  // the user program's port
        continue;
      }
      if (!waiting_said) say("the port " + path + " went away; waiting for it to come back");
      waiting_said = true;
      std::this_thread::sleep_for(milliseconds(50));
      continue;
    }
    const SerialPort::Io in = port.read(buf, milliseconds(50));
    if (in.count) {
      std::fwrite(buf, 1, in.count, stdout);
      std::fflush(stdout);
    }
    if (in.error) {
      say(*in.error);
      return static_cast<int>(ExitCode::kPort);
    }
    if (in.closed) {
      port.close();
      went_away = true;
      continue;
    }
    if (hold_input && !went_away && Clock::now() >= hold_end) hold_input = false;
    if (hold_input) continue;
    if (std::string typed = input.take(); !typed.empty()) {
      const SerialPort::Io out =
          port.write(std::span(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size()), milliseconds(50));
      if (out.count < typed.size()) input.put_back(typed.substr(out.count));
      if (out.closed) {
        port.close();
        went_away = true;
      }
    }
  }
  if (interrupt_count() > 0) say("monitor ended (Ctrl-C)");
  return 0;
}

}  // namespace qbxload
