// The status LED's changes as report lines, "led: on t=SECONDS" and
// "led: off t=SECONDS" with the board's virtual time, for programs whose LED
// a script watches. Only real changes of the light are reported: writes that
// leave it as it was, and changes of other pins of its port, are not.
#pragma once

#include <functional>
#include <string>

#include "sim/devices/gpio.h"
#include "sim/machine/machine.h"

namespace sim::board_program {

class LedReport {
 public:
  using Report = std::function<void(const std::string& line)>;
  LedReport(Machine& m, GpioBlock& gpio, Report report);
  ~LedReport();
  LedReport(const LedReport&) = delete;
  LedReport& operator=(const LedReport&) = delete;

  // The line of one change at time `t`.
  static std::string line(bool lit, Nanos t);

 private:
  bool lit() const;

  Machine& m_;
  GpioBlock& gpio_;
  Report report_;
  int listener_ = 0;
  bool lit_ = false;
};

}  // namespace sim::board_program
