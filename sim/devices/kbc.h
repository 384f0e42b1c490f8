// The keyboard controller, as far as the board uses it: the status and
// command port 0x64 and the data port 0x60, with the commands a program
// without a keyboard meets (self test, command byte, output port, the pulse
// of the reset line). Command 0xFE pulses the CPU's reset line; the board
// decides what a reset means through on_reset().
#pragma once

#include <cstdint>
#include <functional>

#include "sim/machine/machine.h"

namespace sim {

namespace kbc_reg {
constexpr uint16_t kData = 0x60;
constexpr uint16_t kCommand = 0x64;  // write: command; read: status
}  // namespace kbc_reg

namespace kbc_bit {
constexpr uint8_t kStatusObf = 0x01;     // output buffer full: data waits at 0x60
constexpr uint8_t kStatusIbf = 0x02;     // input buffer full (never: commands take no time here)
constexpr uint8_t kStatusSystem = 0x04;  // system flag: set after the self test
constexpr uint8_t kStatusCommand = 0x08; // the last write went to the command port
}  // namespace kbc_bit

namespace kbc_cmd {
constexpr uint8_t kReadCommandByte = 0x20;
constexpr uint8_t kWriteCommandByte = 0x60;
constexpr uint8_t kSelfTest = 0xAA;        // answers 0x55
constexpr uint8_t kInterfaceTest = 0xAB;   // answers 0x00
constexpr uint8_t kReadOutputPort = 0xD0;
constexpr uint8_t kWriteOutputPort = 0xD1;
constexpr uint8_t kPulseResetFirst = 0xF0; // 0xF0..0xFF pulse output-port lines 0..3;
constexpr uint8_t kPulseReset = 0xFE;      // line 0 is the CPU's reset
}  // namespace kbc_cmd

struct KbcState {
  uint8_t status = kbc_bit::kStatusSystem;
  uint8_t output = 0;             // the byte waiting at 0x60
  uint8_t command_byte = 0x45;    // as the BIOS leaves it: keyboard interrupt, translation, system flag
  uint8_t output_port = 0x03;     // bit 0 reset line released, bit 1 A20 enabled
  uint8_t pending = 0;            // command that takes a data byte next, or 0
};

class Kbc {
 public:
  explicit Kbc(Machine& m);
  ~Kbc();
  Kbc(const Kbc&) = delete;
  Kbc& operator=(const Kbc&) = delete;

  // Called when the reset line is pulsed (it may not return: the board ends
  // the program run). Without a listener the pulses are only counted.
  void on_reset(std::function<void()> listener) { reset_listener_ = std::move(listener); }
  uint64_t resets() const { return resets_; }

  uint8_t read(uint16_t port);
  void write(uint16_t port, uint8_t value);
  const KbcState& state() const { return s_; }

 private:
  void command(uint8_t cmd);
  void put_output(uint8_t value);
  void pulse_reset();

  Machine& m_;
  KbcState s_;
  int data_map_ = 0, command_map_ = 0;
  uint64_t resets_ = 0;
  std::function<void()> reset_listener_;
};

}  // namespace sim
