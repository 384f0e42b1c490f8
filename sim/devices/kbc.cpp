#include "kbc.h"

namespace sim {

Kbc::Kbc(Machine& m) : m_(m) {
  auto handler = [this](uint16_t port) {
    return BusHandler{[this, port](uint32_t, unsigned) -> uint32_t { return read(port); },
                      [this, port](uint32_t, unsigned, uint32_t v) { write(port, uint8_t(v)); }};
  };
  data_map_ = m_.ports().map(kbc_reg::kData, 1, handler(kbc_reg::kData), "keyboard controller data");
  command_map_ = m_.ports().map(kbc_reg::kCommand, 1, handler(kbc_reg::kCommand), "keyboard controller command");
}

Kbc::~Kbc() {
  m_.ports().unmap(data_map_);
  m_.ports().unmap(command_map_);
}

void Kbc::put_output(uint8_t value) {
  s_.output = value;
  s_.status |= kbc_bit::kStatusObf;
}

uint8_t Kbc::read(uint16_t port) {
  if (port == kbc_reg::kCommand) return s_.status;
  s_.status &= uint8_t(~kbc_bit::kStatusObf);
  return s_.output;
}

void Kbc::write(uint16_t port, uint8_t value) {
  if (port == kbc_reg::kCommand) {
    s_.status |= kbc_bit::kStatusCommand;
    s_.pending = 0;
    command(value);
    return;
  }
  s_.status &= uint8_t(~kbc_bit::kStatusCommand);
  uint8_t pending = s_.pending;
  s_.pending = 0;
  switch (pending) {
    case kbc_cmd::kWriteCommandByte: s_.command_byte = value; break;
    case kbc_cmd::kWriteOutputPort:
      // Bit 0 low holds the CPU in reset: a write that clears it is a reset.
      s_.output_port = value | 0x01;
      if (!(value & 0x01)) pulse_reset();
      break;
    default: break;  // a byte for the keyboard itself: there is none
  }
}

void Kbc::command(uint8_t cmd) {
  switch (cmd) {
    case kbc_cmd::kReadCommandByte: put_output(s_.command_byte); return;
    case kbc_cmd::kWriteCommandByte:
    case kbc_cmd::kWriteOutputPort: s_.pending = cmd; return;
    case kbc_cmd::kSelfTest:
      s_.status |= kbc_bit::kStatusSystem;
      put_output(0x55);
      return;
    case kbc_cmd::kInterfaceTest: put_output(0x00); return;
    case kbc_cmd::kReadOutputPort: put_output(s_.output_port); return;
    default: break;
  }
  // 0xF0..0xFF pulse the output-port lines whose bits are clear in the
  // command's low nibble; line 0 is the reset.
  if (cmd >= kbc_cmd::kPulseResetFirst && !(cmd & 0x01)) pulse_reset();
}

void Kbc::pulse_reset() {
  ++resets_;
  if (reset_listener_) reset_listener_();
}

}  // namespace sim
