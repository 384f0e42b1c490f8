/*
 * Listens to the GPIO block and reports a line when the LED's light differs from the state kept in
 * lit_, which starts as the light at construction, so an LED already lit then gives no line.
 */
#include "led_report.h"

#include <cstdio>

namespace sim::board_program {

LedReport::LedReport(Machine& m, GpioBlock& gpio, Report report)
    : m_(m), gpio_(gpio), report_(std::move(report)) {
  lit_ = lit();
  listener_ = gpio_.on_pin_change([this](GpioPin pin, bool) {
    if (pin.port != board_pins::kStatusLed.port) return;
    // Read back from the block because the light depends on the pin's direction as well as its
    // level.
    bool now = lit();
    if (now == lit_) return;
    lit_ = now;
    report_(line(now, m_.now()));
  });
}

LedReport::~LedReport() { gpio_.remove_listener(listener_); }

// Active low, and only while the pin is driven as an output.
bool LedReport::lit() const {
  return gpio_.is_output(board_pins::kStatusLed) && !gpio_.level(board_pins::kStatusLed);
}

std::string LedReport::line(bool lit, Nanos t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "led: %s t=%.6f", lit ? "on" : "off", double(t) / double(kSecond));
  return buf;
}

}  // namespace sim::board_program
