/*
 * Shows the status LED's brightness as a text bar. Pin changes add up the lit time through
 * account(), and a repeating event, sample(), turns each window's sum into a duty and redraws the
 * bar if its length changed.
 */
#include "led_display.h"

#include <string>

namespace sim::board_program {

LedDisplay::LedDisplay(Machine& m, GpioBlock& gpio, std::FILE* out) : m_(m), gpio_(gpio), out_(out) {
  was_lit_ = lit();
  since_ = window_start_ = m_.now();
  listener_ = gpio_.on_pin_change([this](GpioPin pin, bool) {
    if (pin.port == board_pins::kStatusLed.port) account();
  });
  tick_ = m_.schedule_in(kWindow, [this] { sample(); });
}

LedDisplay::~LedDisplay() {
  // Both the listener and the event capture `this`, so they go before the object does.
  gpio_.remove_listener(listener_);
  m_.cancel(tick_);
  if (drawn_) {
    std::fputs("\n", out_);
    std::fflush(out_);
  }
}

// Active low, and only while the pin is driven as an output.
bool LedDisplay::lit() const {
  return gpio_.is_output(board_pins::kStatusLed) && !gpio_.level(board_pins::kStatusLed);
}

void LedDisplay::account() {
  Nanos now = m_.now();
  // The stretch just ended belongs to the old state, so it is added before was_lit_ is read
  // afresh.
  if (was_lit_) lit_time_ += now - since_;
  since_ = now;
  was_lit_ = lit();
}

void LedDisplay::break_line() {
  if (!drawn_) return;
  std::fputs("\r\033[K", out_);
  drawn_ = false;
  // No bar has length -1, so the next sample draws again even at an unchanged duty.
  last_bar_ = -1;
}

void LedDisplay::sample() {
  // Closes the running stretch; an LED that stays lit causes no pin change to do it.
  account();
  Nanos span = m_.now() - window_start_;
  last_duty_ = span ? double(lit_time_) / double(span) : 0;
  lit_time_ = 0;
  window_start_ = m_.now();
  // Rounds to the nearest cell: at a width of 20, a duty of 0.33 gives int(7.1), 7 cells.
  int bar = int(last_duty_ * kWidth + 0.5);
  if (bar != last_bar_) {
    std::string line = "\rled [" + std::string(size_t(bar), '#') + std::string(size_t(kWidth - bar), ' ') + "]";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    drawn_ = true;
    last_bar_ = bar;
  }
  tick_ = m_.schedule_in(kWindow, [this] { sample(); });
}

}  // namespace sim::board_program
