/*
 * Turns the chip's configuration registers into the base, IRQ, clock and FIFO depth of each UART.
 * The constructor seeds the registers from the preset, hooks observers to them, creates the ports
 * off the bus and calls apply(). From then on a configuration write leads back to apply(), which
 * decodes the settings of all ports and changes only what differs. Model 51 keeps its words in
 * block_, which the firmware reaches through the I/O range that map_block() places.
 */
#include "soc_uarts.h"

#include <string>

namespace sim {

namespace {

constexpr uint8_t kUart8Config = 0xAC;  // UART 8 on models 41, 42 (function 0)

bool has_block(int model) { return model == 51; }
bool is_rb(int model) { return model >= 21 && model <= 23; }

// The rate at divisor 1 for (SBCLK, CS, HCS) on models 41, 42 and 51.
uint32_t rate_of(bool sbclk, bool cs, bool hcs) {
  // HCS counts only together with SBCLK and CS. Other combinations with HCS set fall through to 0,
  // and the UART then neither sends nor receives until a later write selects a clock.
  if (sbclk && cs && hcs) return 6000000;
  if (sbclk && cs && !hcs) return 3000000;
  if (!sbclk && cs && !hcs) return 1500000;
  if (!cs && !hcs) return 115200;
  return 0;  // selects no clock
}

}  // namespace

int SocUarts::irq_of_route(unsigned code) {
  static constexpr int kRoute[16] = {0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15};
  return kRoute[code & 0x0F];
}

SocUarts::SocUarts(Machine& m, SocBridges& bridges, const Preset& preset)
    : m_(m), bridges_(bridges), model_(preset.model) {
  const std::vector<UartPreset>& list = uart_presets(model_);
  PciFunction& sb = bridges_.sb();
  if (has_block(model_)) {
    block_.assign(kBlockWords, 0);
    // COM1 on model 51 (base 0x3F8, route 4) becomes 0x008403F8: enable in bit 23, route in bits
    // 19..16, base below.
    for (size_t n = 0; n < list.size() && n < block_.size(); ++n)
      block_[n] = list[n].base | uint32_t(list[n].route) << kRouteShift | kEnable;
    sb.set(SB_UART_BLOCK, 2, kUartBlockBase);  // decode off until the firmware turns it on
    bridges_.follow_base(SB_UART_BLOCK, [this](uint16_t base, bool on) { map_block(base, on); });
  } else {
    // UARTs 1-3 use 0xA0-0xA8 of function 0, 4-7 use 0xA0-0xAC of function 1, and 8 takes function
    // 0's remaining slot, 0xAC. word_of() must keep the same layout.
    for (size_t n = 0; n < list.size(); ++n) {
      uint32_t base = list[n].base, route = list[n].route;
      if (n == 0) {
        sb.set(SB_UART0_CONFIG, 4, base);
        sb.set(SB_UART0_ROUTE, 1, route);
      } else if (n <= 3) {
        sb.set(uint8_t(SB_UART_CONFIG + 4 * (n - 1)), 4, base | route << kRouteShift);
      } else if (n <= 7 && bridges_.sb1()) {
        bridges_.sb1()->set(uint8_t(SB_UART_CONFIG + 4 * (n - 4)), 4, base | route << kRouteShift);
      } else if (n == 8) {
        sb.set(kUart8Config, 4, base | route << kRouteShift);
      }
    }
  }
  // Any configuration write may move, re-route or re-clock a port.
  auto changed = [this](uint32_t) { apply(); };
  sb.observe(SB_UART0_ROUTE, 1, changed);
  sb.observe(SB_UART0_CONFIG, 4, changed);
  sb.observe(SB_CLOCK, 4, changed);
  for (uint8_t r = SB_UART_CONFIG; r <= kUart8Config; r = uint8_t(r + 4)) {
    sb.observe(r, 4, changed);
    if (bridges_.sb1()) bridges_.sb1()->observe(r, 4, changed);
  }

  for (size_t n = 0; n < list.size(); ++n)
    uarts_.push_back(std::make_unique<Uart16550>(m_, "COM" + std::to_string(n + 1), 0, 0));
  apply();
}

SocUarts::~SocUarts() {
  if (block_handle_) m_.ports().unmap(block_handle_);
}

Uart16550* SocUarts::at_base(uint16_t base) {
  // Base 0 means off the bus and may be shared by several ports, so it never matches.
  for (auto& u : uarts_)
    if (u->base() == base && base != 0) return u.get();
  return nullptr;
}

uint32_t SocUarts::word_of(int n) const {
  const PciFunction& sb = bridges_.sb();
  if (n == 0) return sb.read(SB_UART0_CONFIG, 4);
  if (n <= 3) return sb.read(uint8_t(SB_UART_CONFIG + 4 * (n - 1)), 4);
  if (n <= 7) return bridges_.sb1() ? bridges_.sb1()->read(uint8_t(SB_UART_CONFIG + 4 * (n - 4)), 4) : 0;
  return sb.read(kUart8Config, 4);
}

SocUarts::Setting SocUarts::setting_of(int n) const {
  Setting s;
  bool sbclk = (bridges_.sb().read(SB_CLOCK, 4) & kSbclk) != 0;
  if (has_block(model_)) {
    uint32_t w = block_.at(n);
    s.base = (w & kEnable) ? uint16_t(w & kBase) : 0;
    // irq_of_route() masks to four bits, which drops the HCS, FIFO, CS and enable bits left above
    // the route by the shift.
    s.irq = irq_of_route(w >> kRouteShift);
    s.max_rate = rate_of(sbclk, w & kCs, w & kHcs);
    s.fifo = (w & kFifo32) ? 32 : 16;
    return s;
  }
  uint32_t w = word_of(n);
  s.base = uint16_t(w & kBase);
  bool cs, hcs;
  if (n == 0) {
    uint8_t route = uint8_t(bridges_.sb().read(SB_UART0_ROUTE, 1));
    s.irq = irq_of_route(route);
    cs = (route & kUart0Cs) != 0;
    hcs = (w & kUart0Hcs) != 0;
  } else {
    s.irq = irq_of_route(w >> kRouteShift);
    cs = (w & kCs) != 0;
    hcs = (w & kHcs) != 0;
  }
  if (is_rb(model_))
    s.max_rate = (model_ == 23 && cs) ? 1500000 : 115200;  // CS is the turbo bit of model 23
  else
    s.max_rate = rate_of(sbclk, cs, hcs);
  return s;
}

void SocUarts::apply() {
  std::vector<Setting> want;
  for (int n = 0; n < count(); ++n) want.push_back(setting_of(n));
  // Take every moving port off the bus first, so that two ports may swap.
  for (int n = 0; n < count(); ++n)
    if (uarts_[n]->base() != want[n].base) uarts_[n]->set_base(0);
  // A refused port keeps base 0 and so still differs from the wanted base; each later apply()
  // tries it again.
  for (int n = 0; n < count(); ++n) {
    Uart16550& u = *uarts_[n];
    // A base that another device decodes is refused: the port stays off
    // the bus until it is configured elsewhere.
    if (u.base() != want[n].base) u.set_base(want[n].base);
    if (u.irq() != want[n].irq) u.set_irq(want[n].irq);
    if (u.max_rate() != want[n].max_rate) u.set_max_rate(want[n].max_rate);
    if (u.fifo_depth() != want[n].fifo) u.set_fifo_depth(want[n].fifo);
  }
}

void SocUarts::map_block(uint16_t base, bool enabled) {
  // The old range is released first, so that it does not count as claimed when the new one
  // overlaps it.
  if (block_handle_) {
    m_.ports().unmap(block_handle_);
    block_handle_ = 0;
  }
  if (!enabled || base == 0) return;
  uint32_t length = uint32_t(block_.size() * 4);
  // The block is mapped whole or not at all: ten words take 40 ports, 0x0C00-0x0C27 at the preset
  // base.
  for (uint32_t i = 0; i < length; ++i)
    if (base + i > 0xFFFF || m_.ports().claimed(base + i)) return;
  BusHandler h;
  h.read = [this](uint32_t off, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
      uint32_t o = off + i;
      uint32_t byte = o / 4 < block_.size() ? (block_[o / 4] >> (8 * (o % 4))) & 0xFF : 0xFF;
      v |= byte << (8 * i);
    }
    return v;
  };
  // Bytes are merged into the stored words, so a byte written at offset 6 replaces only bits
  // 23..16 of word 1. apply() runs once per access: a 32-bit write takes effect as a unit, while
  // four byte writes apply each intermediate value.
  h.write = [this](uint32_t off, unsigned size, uint32_t value) {
    for (unsigned i = 0; i < size; ++i) {
      uint32_t o = off + i;
      if (o / 4 >= block_.size()) break;
      uint32_t shift = 8 * (o % 4);
      block_[o / 4] = (block_[o / 4] & ~(0xFFu << shift)) | (((value >> (8 * i)) & 0xFF) << shift);
    }
    apply();
  };
  block_handle_ = m_.ports().map(base, length, std::move(h), "UART configuration block");
}

}  // namespace sim
