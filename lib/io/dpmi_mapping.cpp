// Physical address mappings and data selectors for memory-mapped regions.
#include "io_internal.h"
#include "platform.h"

uint32_t dpmi_LinMapAlloc(uint32_t phys, uint32_t size) {
  // The first megabyte is mapped one to one in the program's address space.
  if (phys <= DPMI_FIRST_MEGABYTE_END) return phys;
  uint32_t linear = 0;
  if (dpmi_physical_address_mapping(phys, size, &linear) != 0) return 0;
  // A device region must never be paged; the result does not decide
  // whether the mapping is usable.
  (void)dpmi_lock_linear_region(linear, size);
  return linear;
}

void dpmi_LinMapFree(uint32_t linear) {
  if (linear <= DPMI_FIRST_MEGABYTE_END) return;
  (void)dpmi_free_physical_address_mapping(linear);
}

int dpmi_SelAlloc(uint32_t linear, uint32_t size) {
  int sel = dpmi_allocate_ldt_descriptors(1);
  if (sel < 0) return -1;
  if (dpmi_set_segment_base((uint16_t)sel, linear) != 0 || dpmi_set_segment_limit((uint16_t)sel, size - 1) != 0) {
    (void)dpmi_free_ldt_descriptor((uint16_t)sel);
    return -1;
  }
  return sel;
}

bool dpmi_SelFree(int sel) {
  if (sel < 0) return true;
  return dpmi_free_ldt_descriptor((uint16_t)sel) == 0;
}
