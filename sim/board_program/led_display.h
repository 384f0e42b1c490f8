// The status LED as a person next to the board sees it: the PWM of the
// breathing LED averaged over a tenth of a second of board time and drawn
// as one line that is rewritten in place. Only for a terminal.
#pragma once

#include <cstdio>

#include "sim/devices/gpio.h"
#include "sim/machine/machine.h"

namespace sim::board_program {

class LedDisplay {
 public:
  static constexpr Nanos kWindow = 100 * kMilli;
  static constexpr int kWidth = 20;

  LedDisplay(Machine& m, GpioBlock& gpio, std::FILE* out);
  ~LedDisplay();
  LedDisplay(const LedDisplay&) = delete;
  LedDisplay& operator=(const LedDisplay&) = delete;

  // Share of the last window in which the LED was lit, 0..1.
  double last_duty() const { return last_duty_; }
  // Ends the LED's line so that a report line can follow; the LED is drawn
  // again at its next sample.
  void break_line();

 private:
  bool lit() const;
  void account();
  void sample();

  Machine& m_;
  GpioBlock& gpio_;
  std::FILE* out_;
  int listener_ = 0;
  EventId tick_ = 0;
  bool was_lit_ = false;
  Nanos since_ = 0;       // last accounting
  Nanos window_start_ = 0;
  Nanos lit_time_ = 0;
  double last_duty_ = 0;
  bool drawn_ = false;
  int last_bar_ = -1;
};

}  // namespace sim::board_program
