// The board hooks seen from the board's side: the GPIO and crossbar set-up,
// the request pin's crossbar register, and the breathing status LED.
#include "board.h"
#include "support/boot_fixture.h"
#include "sim/devices/gpio.h"

namespace boot_test {
namespace {

using sim::board_pins::kStatusLed;
using sim::board_pins::kUploadRequest;

constexpr uint8_t kRequestXbar = 0x88;  // registers of the crossbar at 0x0A00
constexpr uint8_t kLedXbar = 0xA9;

TEST_F(BootTest, InitProgramsCrossbarAndGpioBases) {
  board_with_user_program();
  run();
  sim::GpioBlock& g = board_->board().gpio();
  EXPECT_EQ(g.config_base(), 0xF100);
  EXPECT_EQ(g.crossbar_base(), 0x0A00);
  EXPECT_EQ(g.port_enable(), 0x1FFu);
  for (int i = 0; i < sim::GpioBlock::kPorts; ++i) {
    EXPECT_EQ(g.data_address(i), 0xF200 + 4 * i) << "port " << i;
    EXPECT_EQ(g.direction_address(i), 0xF202 + 4 * i) << "port " << i;
  }
  if (kVariant == Variant::kGpio) {
    // The request pin is read as an input and released afterwards.
    EXPECT_EQ(g.crossbar(kRequestXbar), 8);
    EXPECT_FALSE(g.is_output(kUploadRequest));
  } else {
    EXPECT_EQ(g.crossbar(kRequestXbar), 0);
  }
  // No session: the LED was never taken.
  EXPECT_EQ(g.crossbar(kLedXbar), 0);
}

TEST_F(SessionTest, LedIsTakenForTheSessionAndReleasedAfter) {
  HostScript& h = session();
  bool output = false;
  uint8_t xbar = 0;
  h.pause(100 * sim::kMilli).then([&] {
    output = board_->board().gpio().is_output(kStatusLed);
    xbar = board_->board().gpio().crossbar(kLedXbar);
  });
  run();
  EXPECT_TRUE(output);
  EXPECT_EQ(xbar, 1);
  EXPECT_FALSE(board_->board().gpio().is_output(kStatusLed));
  EXPECT_EQ(board_->board().gpio().crossbar(kLedXbar), 8);
}

// One write of the LED's data register per pass of the upload loop: call k
// leaves the pulse counter at k mod 65536.
class LedTrace {
 public:
  static constexpr uint16_t kLedData = 0xF20C;

  explicit LedTrace(sim::Machine& m) : m_(m) {
    m_.trace_ports(true);
    event_ = m_.schedule_in(sim::kMilli, [this] { drain(); });
  }
  ~LedTrace() {
    m_.cancel(event_);
    m_.trace_ports(false);
  }
  void drain() {
    for (const auto& c : m_.port_trace())
      if (c.kind == sim::BusCycle::kOut && c.port == kLedData) lit_.push_back((c.value & 0x02) == 0);
    m_.trace_ports(true);
    event_ = m_.schedule_in(sim::kMilli, [this] { drain(); });
  }
  bool lit_after_call(uint32_t k) const { return lit_.at(k - 1); }
  size_t calls() const { return lit_.size(); }

 private:
  sim::Machine& m_;
  std::vector<bool> lit_;
  sim::EventId event_ = 0;
};

TEST_F(SessionTest, LedBreathes) {
  // The counter starts where a power-on leaves it, whatever ran before in
  // this process.
  LLEDPulse = 0;
  session();
  LedTrace trace(board_->machine());
  run();
  trace.drain();
  ASSERT_GT(trace.calls(), 65536u + 256u) << "the 8 s window gives many more passes than one period";

  struct Step {
    uint32_t call;
    bool lit;
  };
  const Step steps[] = {
      {0x0100, true},   // counter 0x0100: h 1, duty 2, low byte 0
      {0x0103, false},  // low byte 3 above the duty 2
      {0x8000, true},   // h 128 counts as 126: duty 252
      {0x80FD, false},  // 253 > 252
      {0xFFFF, false},  // h 255: duty 254, low byte 255
      {0x10000, true},  // wrapped to 0: h 0, duty 0, low byte 0
  };
  for (const Step& s : steps) EXPECT_EQ(trace.lit_after_call(s.call), s.lit) << "call 0x" << std::hex << s.call;

  // Lit steps per 256 calls: 1, 3, ... 255 while h climbs 0..127, back down
  // to 1 while h runs 128..254, and 255 of 256 at h 255.
  for (uint32_t h = 0; h < 256; ++h) {
    int lit = 0;
    for (uint32_t low = 0; low < 256; ++low) {
      uint32_t counter = h << 8 | low;
      lit += trace.lit_after_call(counter == 0 ? 0x10000 : counter);
    }
    int expected = h < 128 ? int(2 * h + 1) : h < 255 ? int(2 * (254 - h) + 1) : 255;
    EXPECT_EQ(lit, expected) << "h " << h;
  }
}

}  // namespace
}  // namespace boot_test
