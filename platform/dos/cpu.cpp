// The processor's own instructions: port I/O, the interrupt flag, PAUSE,
// RDTSC, FNSAVE/FRSTOR; the program's selectors and code addresses.
#include "machine.h"
#include "platform.h"

// Read through CS by the interrupt entry before DS is loaded; set from the
// image header at start-up (runtime/start.cpp).
uint16_t qbx_ds_alias = 0;

extern "C" {

uint8_t plat_inb(uint16_t port) {
  uint8_t v;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}
uint16_t plat_inw(uint16_t port) {
  uint16_t v;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(v) : "Nd"(port));
  return v;
}
uint32_t plat_inl(uint16_t port) {
  uint32_t v;
  __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void plat_outb(uint16_t port, uint8_t value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(value), "Nd"(port)); }
void plat_outw(uint16_t port, uint16_t value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(value), "Nd"(port)); }
void plat_outl(uint16_t port, uint32_t value) { __asm__ __volatile__("outl %0, %w1" : : "a"(value), "Nd"(port)); }

// "memory": no access of shared data moves across the flag's change.
void plat_cli(void) { __asm__ __volatile__("cli" : : : "memory"); }
void plat_sti(void) { __asm__ __volatile__("sti" : : : "memory"); }

int plat_interrupts_enabled(void) {
  uint32_t flags;
  __asm__ __volatile__("pushfl\n\tpopl %0" : "=r"(flags) : : "memory");
  return (flags & 0x200) ? 1 : 0;
}

void plat_pause(void) { __asm__ __volatile__("pause" : : : "memory"); }

uint64_t plat_rdtsc(void) {
  uint32_t lo, hi;
  __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  return ((uint64_t)hi << 32) | lo;
}

void plat_fnsave(void* area) { __asm__ __volatile__("fnsave %0" : "=m"(*(char(*)[PLAT_FPU_STATE_SIZE])area)); }
void plat_frstor(const void* area) {
  __asm__ __volatile__("frstor %0" : : "m"(*(const char(*)[PLAT_FPU_STATE_SIZE])area));
}

uint16_t plat_my_cs(void) { return qbx_image_header.code_selector; }
uint16_t plat_my_ds(void) { return qbx_ds_alias; }

plat_linear_t plat_linear_of(const void* p) {
  return (plat_linear_t)(qbx_image_header.block_linear + (uint32_t)(uintptr_t)p);
}

// Code and data share one base: a function's address is its offset in CS.
uint32_t plat_code_offset(void (*code)(void)) { return (uint32_t)(uintptr_t)code; }

void (*plat_code_address(uint16_t selector, uint32_t offset32))(void) {
  // Only our own segment's code can be called through a near pointer.
  if (selector != plat_my_cs() || offset32 == 0 || offset32 >= qbx_image_header.load_size) return NULL;
  return (void (*)(void))(uintptr_t)offset32;
}

// The interrupt entry passes an interrupt on with a far jump of its own;
// the code a jump reaches is ours only in our own segment.
void (*plat_interrupt_target(const plat_far_addr_t* target))(void) {
  return target ? plat_code_address(target->selector, target->offset32) : NULL;
}

}  // extern "C"
