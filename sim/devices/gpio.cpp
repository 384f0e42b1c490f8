/*
 * Simulates GPIO ports whose registers appear at I/O addresses chosen through a configuration
 * block, plus a bank of crossbar registers. Pin levels are computed on demand from latch,
 * direction and board drive, and changes to these run through changing(), which tells the
 * listeners which pins moved. Writing the configuration block rebuilds the port mappings. Moving
 * the block itself releases the ports first and maps them again afterwards, so the block has
 * precedence over its own ports.
 */
#include "gpio.h"

#include <cstdio>

namespace sim {

GpioBlock::GpioBlock(Machine& m, uint8_t mailbox) : m_(m) {
  // Set bits become outputs, but with the latch at 0xFF they still show 1, the same level as the
  // pull-up.
  ports_[board_pins::kMailboxPort].dir = mailbox;
}

GpioBlock::~GpioBlock() {
  // The mapped handlers capture this, so no mapping may outlive the object.
  unmap_ports();
  if (config_map_) m_.ports().unmap(config_map_);
  if (crossbar_map_) m_.ports().unmap(crossbar_map_);
}

// ---------------------------------------------------------------- pins ----
uint8_t GpioBlock::pins(int port) const {
  const Port& p = ports_[port];
  // Inputs: what the board drives, else the pull-up.
  uint8_t inputs = uint8_t((p.drive_level & p.driven) | ~p.driven);
  // Example: dir 0x0F, latch 0x05 and bit 4 driven low give inputs 0xEF and a result of 0xE5.
  return uint8_t((p.latch & p.dir) | (inputs & ~p.dir));
}

// Levels are compared before and after the change, so a write that moves no pin is silent, such as
// making an undriven pin an output while its latch bit is 1.
template <class F>
void GpioBlock::changing(int port, F change) {
  uint8_t before = pins(port);
  change();
  uint8_t moved = before ^ pins(port);
  if (!moved) return;
  // The levels are fixed before the first call. If a listener moves pins itself, that nested
  // change is reported at once and this round then continues with the older levels.
  uint8_t now = pins(port);
  // Copy: a listener may add or remove listeners.
  auto listeners = listeners_;
  for (int b = 0; b < 8; ++b)
    if (moved & (1u << b))
      for (auto& l : listeners) l.fn(GpioPin{uint8_t(port), uint8_t(b)}, (now >> b) & 1);
}

// Driving an output pin has no visible effect yet, but the level is remembered and appears once
// the pin becomes an input. Pins out of range are ignored.
void GpioBlock::drive(GpioPin pin, bool level) {
  if (pin.port >= kPorts || pin.bit > 7) return;
  changing(pin.port, [&] {
    Port& p = ports_[pin.port];
    p.driven |= uint8_t(1u << pin.bit);
    if (level) p.drive_level |= uint8_t(1u << pin.bit);
    else p.drive_level &= uint8_t(~(1u << pin.bit));
  });
}

void GpioBlock::release(GpioPin pin) {
  if (pin.port >= kPorts || pin.bit > 7) return;
  // The old bit in drive_level may stay, since pins() masks it with driven.
  changing(pin.port, [&] { ports_[pin.port].driven &= uint8_t(~(1u << pin.bit)); });
}

bool GpioBlock::level(GpioPin pin) const {
  // A pin that does not exist reads high, like an input nothing drives.
  if (pin.port >= kPorts || pin.bit > 7) return true;
  return (pins(pin.port) >> pin.bit) & 1;
}

bool GpioBlock::is_output(GpioPin pin) const {
  if (pin.port >= kPorts || pin.bit > 7) return false;
  return (ports_[pin.port].dir >> pin.bit) & 1;
}

int GpioBlock::on_pin_change(PinListener fn) {
  int id = next_listener_++;
  listeners_.push_back(Listener{id, std::move(fn)});
  return id;
}

// A listener removed during a notification can still be called until that round ends, because
// changing() walks a copy. An unknown id removes nothing.
void GpioBlock::remove_listener(int id) {
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

// ------------------------------------------------------- port registers ----
uint8_t GpioBlock::read_data(int port) const { return pins(port); }

void GpioBlock::write_data(int port, uint8_t v) {
  changing(port, [&] { ports_[port].latch = v; });
}

void GpioBlock::write_dir(int port, uint8_t v) {
  changing(port, [&] { ports_[port].dir = v; });
}

// ------------------------------------------------ configuration block ----
uint32_t GpioBlock::port_enable() const {
  return (config_[0] | config_[1] << 8 | config_[2] << 16 | uint32_t(config_[3]) << 24) & kPortEnableMask;
}

// Addresses are stored low byte first. Port 2 has its data address in bytes 12 and 13 and its
// direction address in bytes 14 and 15; port 8 ends at byte 39, the last of the block.
uint16_t GpioBlock::data_address(int port) const {
  return uint16_t(config_[4 + 4 * port] | config_[5 + 4 * port] << 8);
}

uint16_t GpioBlock::direction_address(int port) const {
  return uint16_t(config_[6 + 4 * port] | config_[7 + 4 * port] << 8);
}

uint32_t GpioBlock::config_read(uint32_t off, unsigned size) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) {
    uint32_t o = off + i;
    // Bytes past the end read 0xFF, so a 4-byte read at offset 38 has 0xFFFF in its upper half.
    uint8_t b = o < kConfigSize ? config_[o] : 0xFF;
    v |= uint32_t(b) << (8 * i);
  }
  return v;
}

void GpioBlock::config_write(uint32_t off, unsigned size, uint32_t value) {
  for (unsigned i = 0; i < size; ++i) {
    uint32_t o = off + i;
    if (o >= kConfigSize) break;
    uint8_t b = uint8_t(value >> (8 * i));
    // Byte 1 keeps only bit 0, and bytes 2 and 3 become 0.
    if (o < 4) b &= uint8_t(kPortEnableMask >> (8 * o));  // only ports 0..8 exist
    config_[o] = b;
  }
  // This runs after every access, so an address written as two single bytes is briefly decoded
  // with one new and one old half if its port is enabled.
  remap_ports();
}

void GpioBlock::set_config_base(uint16_t base, bool enabled) {
  // A disabled decoder is passed on as base 0, which means unmapped. Otherwise bit 0 is removed,
  // so 0x0801 becomes 0x0800.
  remap_config(enabled ? uint16_t(base & ~kDecodeEnable) : 0);
}

void GpioBlock::set_crossbar_base(uint16_t base, bool enabled) {
  remap_crossbar(enabled ? uint16_t(base & ~kDecodeEnable) : 0);
}

// ---------------------------------------------------------- decoding ----
int GpioBlock::map_byte(uint16_t addr, BusHandler h, const char* what, int port) {
  // An address another device (or an earlier port) decodes stays theirs.
  if (addr == 0 || m_.ports().claimed(addr)) return 0;
  char name[48];
  std::snprintf(name, sizeof name, "GPIO port %d %s", port, what);
  // The caller keeps this handle; the 0 returned above marks a register that is not decoded.
  return m_.ports().map(addr, 1, std::move(h), name);
}

void GpioBlock::unmap_ports() {
  for (Port& p : ports_) {
    if (p.data_map) m_.ports().unmap(p.data_map);
    if (p.dir_map) m_.ports().unmap(p.dir_map);
    p.data_map = p.dir_map = 0;
  }
}

void GpioBlock::remap_ports() {
  // All old claims go before any new one is made, otherwise a port could be blocked by its own
  // previous address. Mapping in index order then lets the lower port win a shared address.
  unmap_ports();
  uint32_t enable = port_enable();
  for (int i = 0; i < kPorts; ++i) {
    if (!(enable & (1u << i))) continue;
    // A wider access than the byte register reads the floating bus above it.
    ports_[i].data_map = map_byte(
        data_address(i),
        BusHandler{[this, i](uint32_t, unsigned size) { return read_data(i) | (size > 1 ? 0xFFFFFF00u : 0u); },
                   [this, i](uint32_t, unsigned, uint32_t v) { write_data(i, uint8_t(v)); }},
        "data", i);
    ports_[i].dir_map = map_byte(
        direction_address(i),
        BusHandler{[this, i](uint32_t, unsigned size) { return ports_[i].dir | (size > 1 ? 0xFFFFFF00u : 0u); },
                   [this, i](uint32_t, unsigned, uint32_t v) { write_dir(i, uint8_t(v)); }},
        "direction", i);
  }
}

void GpioBlock::remap_config(uint16_t base) {
  // Nothing to do if the base is already mapped or already off. After a conflict config_base_ is
  // 0, so asking for the same base again retries it.
  if (base == config_base_ && (base == 0 || config_map_)) return;
  // The ports go first so that the block can take back addresses they held.
  unmap_ports();
  if (config_map_) m_.ports().unmap(config_map_);
  config_map_ = 0;
  config_base_ = 0;
  if (base) {
    bool free = true;
    for (uint32_t a = base; a < uint32_t(base) + kConfigSize; ++a) free = free && !m_.ports().claimed(uint16_t(a));
    // All 40 bytes must be unclaimed and lie within the 64 KiB port space, which makes 0xFFD8 the
    // highest usable base.
    if (free && uint32_t(base) + kConfigSize <= 0x10000) {
      config_map_ = m_.ports().map(base, kConfigSize,
                                   BusHandler{[this](uint32_t o, unsigned s) { return config_read(o, s); },
                                              [this](uint32_t o, unsigned s, uint32_t v) { config_write(o, s, v); }},
                                   "GPIO configuration block");
      config_base_ = base;
    } else {
      std::fprintf(stderr, "board: GPIO configuration block at 0x%04X conflicts, not decoded\n", base);
    }
  }
  // The ports return even if the block could not be mapped, because config_ keeps its contents
  // while undecoded.
  remap_ports();
}

// Unlike the configuration block, the crossbar does not make the ports give way: a port register
// inside its 256 bytes counts as a conflict.
void GpioBlock::remap_crossbar(uint16_t base) {
  if (base == crossbar_base_ && (base == 0 || crossbar_map_)) return;
  if (crossbar_map_) m_.ports().unmap(crossbar_map_);
  crossbar_map_ = 0;
  crossbar_base_ = 0;
  if (!base) return;
  // The range is tested first, so the loop does not run for a base above 0xFF00, where the 16-bit
  // cast would wrap.
  bool free = uint32_t(base) + kCrossbarSize <= 0x10000;
  for (uint32_t a = base; free && a < uint32_t(base) + kCrossbarSize; ++a) free = !m_.ports().claimed(uint16_t(a));
  if (!free) {
    std::fprintf(stderr, "board: crossbar at 0x%04X conflicts, not decoded\n", base);
    return;
  }
  crossbar_map_ = m_.ports().map(
      base, kCrossbarSize,
      BusHandler{[this](uint32_t o, unsigned size) {
                   uint32_t v = 0;
                   for (unsigned i = 0; i < size; ++i)
                     v |= uint32_t(o + i < kCrossbarSize ? crossbar_[o + i] : 0xFF) << (8 * i);
                   return v;
                 },
                 [this](uint32_t o, unsigned size, uint32_t v) {
                   // A wide write is split into bytes in ascending order, each stored before the
                   // listener hears of it. Bytes past the last register are dropped.
                   for (unsigned i = 0; i < size && o + i < kCrossbarSize; ++i) {
                     crossbar_[o + i] = uint8_t(v >> (8 * i));
                     if (crossbar_listener_) crossbar_listener_(uint8_t(o + i), crossbar_[o + i]);
                   }
                 }},
      "pin crossbar");
  // The base is recorded only after mapping, so crossbar_base() stays 0 after a conflict.
  crossbar_base_ = base;
}

}  // namespace sim
