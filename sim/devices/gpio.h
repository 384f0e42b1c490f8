// The chip's GPIO configuration block, its nine GPIO ports and the pin
// crossbar.
//
// Configuration block (I/O base from south-bridge register 0x62, bit 0 the
// decode enable; 40 bytes):
//   offset 0        32 bits  one enable bit per GPIO port (ports 0..8)
//   offset 4 + 4p   16 bits  I/O address of port p's data register
//   offset 6 + 4p   16 bits  I/O address of port p's direction register
// A port's two registers decode at the addresses the block assigns, while
// its enable bit is set and the address is not 0. Data register: reads give
// the output latch for output bits and the pin level for input bits; writes
// set the latch. Direction register: bit set = output. An input pin that
// nothing drives reads 1 (pull-up).
//
// Crossbar (I/O base from south-bridge register 0x64, bit 0 the decode
// enable; 256 plain byte registers), observable by the board.
//
// Address conflicts: a register whose address is already decoded by another
// device (or by an earlier port) is not decoded, as the chip's decoder gives
// the first claim priority; nothing is ever mapped twice.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

// A pin of the board: GPIO port and bit.
struct GpioPin {
  uint8_t port;
  uint8_t bit;
  friend bool operator==(GpioPin, GpioPin) = default;
};

// What the board wires to the pins.
namespace board_pins {
constexpr GpioPin kStatusLed{3, 1};      // output, active low
constexpr GpioPin kUsbCableSense{7, 0};  // input, 1 while a host cable is plugged
constexpr GpioPin kUsbBusSwitch{7, 1};   // output, active low: 0 puts the device on the bus
constexpr GpioPin kUsbTxLed{7, 2};       // output, active low
constexpr GpioPin kUsbRxLed{7, 3};       // output, active low
constexpr GpioPin kUploadRequest{8, 0};  // input, active low
constexpr uint8_t kMailboxPort = 6;      // its direction register holds the mailbox byte
}  // namespace board_pins

class GpioBlock {
 public:
  static constexpr int kPorts = 9;
  static constexpr uint32_t kConfigSize = 4 + 4 * kPorts;  // 40 bytes
  static constexpr uint32_t kCrossbarSize = 256;
  static constexpr uint32_t kPortEnableMask = (1u << kPorts) - 1;
  static constexpr uint16_t kDecodeEnable = 0x0001;  // bit 0 of the south-bridge base registers

  // Power-on values: latches all ones, every pin an input, no address
  // assigned, ports and decoding disabled. `mailbox` is the power-on value
  // of port 6's direction register.
  explicit GpioBlock(Machine& m, uint8_t mailbox = 0);
  ~GpioBlock();
  GpioBlock(const GpioBlock&) = delete;
  GpioBlock& operator=(const GpioBlock&) = delete;

  // Followed from the south bridge: the base (bit 0 clear) and decode
  // enable of register 0x62 (configuration block) and 0x64 (crossbar).
  void set_config_base(uint16_t base, bool enabled);
  void set_crossbar_base(uint16_t base, bool enabled);
  // The power-on value of port 6's direction register (the board program
  // sets it before the firmware starts).
  void set_mailbox(uint8_t value) { ports_[board_pins::kMailboxPort].dir = value; }

  // ---- the board's side of the pins --------------------------------------
  // Drives an input pin (a level the board applies); release() lets the
  // pull-up have it again. An output pin shows its latch whatever is driven.
  void drive(GpioPin pin, bool level);
  void release(GpioPin pin);
  // The level on the pin as the board sees it.
  bool level(GpioPin pin) const;
  bool is_output(GpioPin pin) const;
  // Called whenever the level of any pin changes (output latch, direction,
  // or the board's drive): pin and new level. Returns an id for removal.
  using PinListener = std::function<void(GpioPin, bool level)>;
  int on_pin_change(PinListener fn);
  void remove_listener(int id);

  // ---- register view for the board and tests ------------------------------
  uint8_t data_latch(int port) const { return ports_.at(port).latch; }
  uint8_t direction(int port) const { return ports_.at(port).dir; }
  uint32_t port_enable() const;
  uint16_t data_address(int port) const;
  uint16_t direction_address(int port) const;
  uint16_t config_base() const { return config_base_; }    // 0 while not decoded
  uint16_t crossbar_base() const { return crossbar_base_; }  // 0 while not decoded
  uint8_t crossbar(uint8_t reg) const { return crossbar_[reg]; }
  // Called after a crossbar register is written: register, new value.
  void on_crossbar_write(std::function<void(uint8_t reg, uint8_t value)> fn) {
    crossbar_listener_ = std::move(fn);
  }

 private:
  struct Port {
    uint8_t latch = 0xFF;
    uint8_t dir = 0;
    uint8_t driven = 0;       // bits the board drives
    uint8_t drive_level = 0;  // their levels
    int data_map = 0, dir_map = 0;
  };

  uint8_t pins(int port) const;  // pin levels of a port
  uint8_t read_data(int port) const;
  void write_data(int port, uint8_t v);
  void write_dir(int port, uint8_t v);
  uint32_t config_read(uint32_t off, unsigned size) const;
  void config_write(uint32_t off, unsigned size, uint32_t value);
  void remap_config(uint16_t base);
  void remap_crossbar(uint16_t base);
  void remap_ports();
  void unmap_ports();
  int map_byte(uint16_t addr, BusHandler h, const char* what, int port);
  // Runs `change` and tells listeners about every pin of `port` it moved.
  template <class F> void changing(int port, F change);

  Machine& m_;
  std::array<Port, kPorts> ports_;
  std::array<uint8_t, kConfigSize> config_{};
  std::array<uint8_t, kCrossbarSize> crossbar_{};
  uint16_t config_base_ = 0, crossbar_base_ = 0;
  int config_map_ = 0, crossbar_map_ = 0;
  struct Listener { int id; PinListener fn; };
  std::vector<Listener> listeners_;
  int next_listener_ = 1;
  std::function<void(uint8_t, uint8_t)> crossbar_listener_;
};

}  // namespace sim
