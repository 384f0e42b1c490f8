#include "bios.h"

#include <utility>

namespace sim {
namespace {

Bios* g_bios = nullptr;

template <int Irq>
void default_irq_handler() {
  if (g_bios) g_bios->handle(Irq);
}

template <int... I>
constexpr std::array<InterruptEntry, 16> make_handlers(std::integer_sequence<int, I...>) {
  return {&default_irq_handler<I>...};
}
constexpr auto kHandlers = make_handlers(std::make_integer_sequence<int, 16>{});

}  // namespace

Bios::Bios(Machine& m) : m_(m) {
  g_bios = this;
  for (int irq = 0; irq < 16; ++irq) {
    uint32_t off = m_.cpu().code_offset(kHandlers[irq]);
    m_.cpu().set_vector(vector_of(irq), FarAddr{off, Cpu::kHostCodeSelector});
  }
}

Bios::~Bios() {
  if (g_bios == this) g_bios = nullptr;
}

uint32_t Bios::ticks() const {
  const uint8_t* p = m_.conventional() + kTickCount;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Bios::handle(int irq) {
  ++counts_.at(irq);
  if (irq == 0) {
    uint32_t t = ticks() + 1;
    if (t >= kTicksPerDay) {
      t = 0;
      m_.conventional()[kMidnight] = 1;
    }
    uint8_t* p = m_.conventional() + kTickCount;
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(t >> (8 * i));
  }
  // IRQ 7 and 15 may be spurious (the request went away before the
  // acknowledge): the controller then has nothing in service, and an EOI
  // would end some other interrupt. Look at the ISR first, as a BIOS does.
  if ((irq & 7) == 7) {
    uint16_t port = irq < 8 ? 0x20 : 0xA0;
    m_.port_write(port, 1, 0x0B);  // OCW3: read ISR
    bool in_service = m_.port_read(port, 1) & 0x80;
    m_.port_write(port, 1, 0x0A);  // back to reading IRR
    if (!in_service) {
      ++spurious_;
      if (irq >= 8) m_.port_write(0x20, 1, 0x20);  // the master did put the cascade in service
      return;
    }
  }
  // Non-specific EOI: the slave first for its lines, then the master.
  if (irq >= 8) m_.port_write(0xA0, 1, 0x20);
  m_.port_write(0x20, 1, 0x20);
}

}  // namespace sim
