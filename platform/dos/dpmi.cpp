// The DPMI 0.9 host's services, each one INT 31h with the carry flag as
// its verdict.
#include "machine.h"
#include "platform.h"

namespace {
int call(qbx_dpmi_regs_t& r) { return qbx_dpmi(&r) ? 0 : -1; }
uint32_t hi(uint32_t v) { return v >> 16; }
uint32_t lo(uint32_t v) { return v & 0xFFFF; }
uint32_t join(uint32_t h, uint32_t l) { return (h << 16) | (l & 0xFFFF); }

// A region whose end passes 4 GiB is refused before it reaches the host.
bool wraps(uint32_t linear, uint32_t size) { return size != 0 && size - 1 > 0xFFFFFFFFu - linear; }

int region(uint32_t function, plat_linear_t linear, uint32_t size) {
  if (wraps(linear, size)) return -1;
  qbx_dpmi_regs_t r = {};
  r.eax = function;
  r.ebx = hi(linear);  // BX:CX linear address
  r.ecx = lo(linear);
  r.esi = hi(size);    // SI:DI size
  r.edi = lo(size);
  return call(r);
}
}  // namespace

extern "C" {

int dpmi_lock_linear_region(plat_linear_t linear, uint32_t size) { return region(0x0600, linear, size); }
int dpmi_unlock_linear_region(plat_linear_t linear, uint32_t size) { return region(0x0601, linear, size); }

int dpmi_get_segment_base(uint16_t selector, plat_linear_t* base) {
  if (!base) return -1;
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0006;
  r.ebx = selector;
  if (call(r) != 0) return -1;
  *base = join(r.ecx, r.edx);  // CX:DX
  return 0;
}

int dpmi_allocate_ldt_descriptors(int count) {
  if (count <= 0 || count > 0xFFFF) return -1;
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0000;
  r.ecx = (uint32_t)count;
  if (call(r) != 0) return -1;
  return (int)lo(r.eax);
}

int dpmi_free_ldt_descriptor(uint16_t selector) {
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0001;
  r.ebx = selector;
  return call(r);
}

int dpmi_set_segment_base(uint16_t selector, uint32_t base) {
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0007;
  r.ebx = selector;
  r.ecx = hi(base);
  r.edx = lo(base);
  return call(r);
}

int dpmi_set_segment_limit(uint16_t selector, uint32_t limit) {
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0008;
  r.ebx = selector;
  r.ecx = hi(limit);
  r.edx = lo(limit);
  return call(r);
}

int dpmi_physical_address_mapping(uint32_t phys, uint32_t size, uint32_t* linear) {
  if (!linear || size == 0) return -1;
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0800;
  r.ebx = hi(phys);
  r.ecx = lo(phys);
  r.esi = hi(size);
  r.edi = lo(size);
  if (call(r) != 0) return -1;
  *linear = join(r.ebx, r.ecx);
  return 0;
}

int dpmi_free_physical_address_mapping(uint32_t linear) {
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0801;
  r.ebx = hi(linear);
  r.ecx = lo(linear);
  return call(r);
}

int dpmi_allocate_dos_memory(uint32_t paragraphs, int* selector) {
  if (selector) *selector = -1;
  if (paragraphs == 0 || paragraphs > 0xFFFF) return -1;
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0100;
  r.ebx = paragraphs;
  if (call(r) != 0) return -1;
  if (selector) *selector = (int)lo(r.edx);
  return (int)lo(r.eax);
}

int dpmi_free_dos_memory(uint16_t selector) {
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0101;
  r.edx = selector;
  return call(r);
}

int dpmi_get_real_mode_interrupt_vector(int vector, uint16_t* segment, uint16_t* offset) {
  if (vector < 0 || vector > 0xFF || !segment || !offset) return -1;
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0200;
  r.ebx = (uint32_t)vector;
  if (call(r) != 0) return -1;
  *segment = (uint16_t)r.ecx;  // CX:DX
  *offset = (uint16_t)r.edx;
  return 0;
}

int dpmi_set_real_mode_interrupt_vector(int vector, uint16_t segment, uint16_t offset) {
  if (vector < 0 || vector > 0xFF) return -1;
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0201;
  r.ebx = (uint32_t)vector;
  r.ecx = segment;
  r.edx = offset;
  return call(r);
}

int dpmi_get_protected_mode_interrupt_vector(int vector, plat_far_addr_t* addr) {
  if (vector < 0 || vector > 0xFF || !addr) return -1;
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0204;
  r.ebx = (uint32_t)vector;
  if (call(r) != 0) return -1;
  addr->selector = (uint16_t)r.ecx;  // CX:EDX
  addr->offset32 = r.edx;
  return 0;
}

int dpmi_set_protected_mode_interrupt_vector(int vector, const plat_far_addr_t* addr) {
  if (vector < 0 || vector > 0xFF || !addr) return -1;
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0205;
  r.ebx = (uint32_t)vector;
  r.ecx = addr->selector;
  r.edx = addr->offset32;
  return call(r);
}

}  // extern "C"
