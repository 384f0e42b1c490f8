// Far accesses through a selector loaded into FS (the runtime's own: the
// compiler never uses it, and the interrupt entry saves and restores it),
// and copies to and from conventional memory through the first-MiB
// selector.
#include "machine.h"
#include "platform.h"

extern "C" {

uint8_t plat_farpeekb(uint16_t selector, uint32_t offset) {
  uint8_t v;
  __asm__ __volatile__("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "r"(selector), "r"(offset) : "memory");
  return v;
}
uint16_t plat_farpeekw(uint16_t selector, uint32_t offset) {
  uint16_t v;
  __asm__ __volatile__("movw %w1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(v) : "r"(selector), "r"(offset) : "memory");
  return v;
}
uint32_t plat_farpeekl(uint16_t selector, uint32_t offset) {
  uint32_t v;
  __asm__ __volatile__("movw %w1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "r"(selector), "r"(offset) : "memory");
  return v;
}
void plat_farpokeb(uint16_t selector, uint32_t offset, uint8_t value) {
  __asm__ __volatile__("movw %w0, %%fs\n\tmovb %2, %%fs:(%1)" : : "r"(selector), "r"(offset), "q"(value) : "memory");
}
void plat_farpokew(uint16_t selector, uint32_t offset, uint16_t value) {
  __asm__ __volatile__("movw %w0, %%fs\n\tmovw %2, %%fs:(%1)" : : "r"(selector), "r"(offset), "r"(value) : "memory");
}
void plat_farpokel(uint16_t selector, uint32_t offset, uint32_t value) {
  __asm__ __volatile__("movw %w0, %%fs\n\tmovl %2, %%fs:(%1)" : : "r"(selector), "r"(offset), "r"(value) : "memory");
}

// A range that runs past the first MiB is cut at its end, where the
// selector's limit would fault.
static size_t below_1mib(uint32_t linear, size_t size) {
  const uint32_t top = 0x100000u;
  if (linear >= top) return 0;
  return size > top - linear ? top - linear : size;
}

void plat_dosmemget(uint32_t linear, size_t size, void* buffer) {
  size_t n = below_1mib(linear, size);
  if (n && buffer) qbx_far_get(qbx_low_selector, linear, buffer, n);
}

void plat_dosmemput(const void* buffer, size_t size, uint32_t linear) {
  size_t n = below_1mib(linear, size);
  if (n && buffer) qbx_far_put(qbx_low_selector, linear, buffer, n);
}

}  // extern "C"
