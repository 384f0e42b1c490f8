// The processor as the firmware sees it on the virtual board: port I/O, the
// interrupt flag, PAUSE, the time-stamp counter, the x87 state and the
// protected-mode interrupt vectors. Every call is an interrupt point.
#include <cstring>

#include "platform.h"
#include "sim/machine/machine.h"

namespace {
sim::Machine& m() { return sim::Machine::current(); }
void point() { m().interrupt_point(m().costs().call); }
uint32_t port_in(uint16_t port, unsigned size) {
  sim::Machine& mc = m();
  mc.interrupt_point(mc.costs().port_io);
  return mc.port_read(port, size);
}
void port_out(uint16_t port, unsigned size, uint32_t value) {
  sim::Machine& mc = m();
  mc.interrupt_point(mc.costs().port_io);
  mc.port_write(port, size, value);
}
}  // namespace

extern "C" {

uint8_t plat_inb(uint16_t port) { return uint8_t(port_in(port, 1)); }
uint16_t plat_inw(uint16_t port) { return uint16_t(port_in(port, 2)); }
uint32_t plat_inl(uint16_t port) { return port_in(port, 4); }
void plat_outb(uint16_t port, uint8_t value) { port_out(port, 1, value); }
void plat_outw(uint16_t port, uint16_t value) { port_out(port, 2, value); }
void plat_outl(uint16_t port, uint32_t value) { port_out(port, 4, value); }

void plat_cli(void) {
  point();
  m().cpu().set_interrupt_flag(false);
}

void plat_sti(void) {
  m().cpu().set_interrupt_flag(true);
  point();  // an interrupt that waited for the flag is taken here
}

int plat_interrupts_enabled(void) {
  point();
  return m().cpu().interrupt_flag() ? 1 : 0;
}

void plat_pause(void) { m().pause(); }

// The TSC counts at 1 GHz: one tick per nanosecond of virtual time.
uint64_t plat_rdtsc(void) {
  point();
  return m().now();
}

plat_uclock_t plat_uclock(void) {
  point();
  // 8254 input clock ticks since power-on, split so the product never
  // overflows 64 bits.
  uint64_t ns = m().now();
  uint64_t ticks = ns / sim::kSecond * PLAT_UCLOCKS_PER_SEC + ns % sim::kSecond * PLAT_UCLOCKS_PER_SEC / sim::kSecond;
  return plat_uclock_t(ticks);
}

// The real FNSAVE/FRSTOR of the host's x87 unit.
void plat_fnsave(void* area) { __asm__ __volatile__("fnsave %0" : "=m"(*(char(*)[PLAT_FPU_STATE_SIZE])area)); }
void plat_frstor(const void* area) {
  __asm__ __volatile__("frstor %0" : : "m"(*(const char(*)[PLAT_FPU_STATE_SIZE])area));
}

// The program's own data selector as the host gave it at start-up: what
// the interrupt entry loads, as it would load the runtime's alias on the
// board.
static uint16_t start_up_ds() {
  uint16_t ds;
  __asm__("movw %%ds, %0" : "=r"(ds));
  return ds;
}
uint16_t qbx_ds_alias = start_up_ds();

uint16_t plat_my_cs(void) { return sim::Cpu::kCodeSelector; }
uint16_t plat_my_ds(void) { return sim::Cpu::kDataSelector; }

uint32_t plat_code_offset(void (*code)(void)) { return m().cpu().code_offset(code); }
void (*plat_code_address(uint16_t selector, uint32_t offset32))(void) {
  return m().cpu().code_address(selector, offset32);
}

void (*plat_interrupt_target(const plat_far_addr_t* target))(void) {
  return m().cpu().jump_target(sim::FarAddr{target->offset32, target->selector});
}

static bool is_irq_vector(int v) { return (v >= 0x08 && v <= 0x0F) || (v >= 0x70 && v <= 0x77); }

int dpmi_get_protected_mode_interrupt_vector(int vector, plat_far_addr_t* addr) {
  point();
  if (vector < 0 || vector > 0xFF || !addr) return -1;
  sim::FarAddr a = m().cpu().vector(vector);
  addr->offset32 = a.offset;
  addr->selector = a.selector;
  return 0;
}

int dpmi_set_protected_mode_interrupt_vector(int vector, const plat_far_addr_t* addr) {
  point();
  if (vector < 0 || vector > 0xFF || !addr) return -1;
  // The host takes a vector only for code that exists; it keeps the IRQ
  // vectors of the board's lines and the rest alike.
  if (!m().cpu().code_address(addr->selector, addr->offset32)) return -1;
  (void)is_irq_vector;
  m().cpu().set_vector(vector, sim::FarAddr{addr->offset32, addr->selector});
  return 0;
}

}  // extern "C"
