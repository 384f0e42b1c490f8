// Locked memory and the locking of data and code through the DPMI host.
//
// A block from ker_Malloc is the caller's bytes behind a 32-bit size header.
// The header sits in the last four bytes of a prefix of KER_PREFIX bytes, so
// that the caller's bytes keep the heap's own alignment; the header holds the
// size the caller asked for, and the whole block, prefix included, is locked.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "io.h"
#include "platform.h"

#define KER_PREFIX ((uint32_t)alignof(max_align_t))
static_assert(KER_PREFIX >= sizeof(int32_t), "the size header must fit the prefix");

// A linear range of the program: the segment's base plus the address's
// offset in it.
static bool region_lock(uint16_t selector, const void* address, uint32_t length, bool lock) {
  plat_linear_t base = 0;
  if (dpmi_get_segment_base(selector, &base) != 0) return false;
  plat_linear_t linear = base + PLAT_OFFSET(address);
  int rc = lock ? dpmi_lock_linear_region(linear, length) : dpmi_unlock_linear_region(linear, length);
  return rc == 0;
}

extern "C" {

bool dpmi_LockData(void* address, uint32_t length) { return region_lock(plat_my_ds(), address, length, true); }

bool dpmi_UnlockData(void* address, uint32_t length) {
  return region_lock(plat_my_ds(), address, length, false);
}

bool dpmi_LockCode(void* address, uint32_t length) { return region_lock(plat_my_cs(), address, length, true); }

bool dpmi_UnlockCode(void* address, uint32_t length) {
  return region_lock(plat_my_cs(), address, length, false);
}

uint32_t dpmi_CodeLength(const void* routine, const void* marker) {
  uintptr_t start = (uintptr_t)routine;
  uintptr_t end = (uintptr_t)marker;
  if (end <= start || end - start > DPMI_CODE_LENGTH_MAX) return 0;
  return (uint32_t)(end - start);
}

bool dpmi_LockCodeRange(const void* routine, const void* marker) {
  uint32_t length = dpmi_CodeLength(routine, marker);
  if (length == 0) return false;
  return dpmi_LockCode((void*)routine, length);
}

void* ker_Malloc(uint32_t size) {
  // The header is a signed 32-bit size, and the locked length must fit
  // 32 bits too.
  if (size > (uint32_t)INT32_MAX - KER_PREFIX) return NULL;
  uint32_t total = size + KER_PREFIX;
  uint8_t* block = (uint8_t*)plat_malloc(total);
  if (block == NULL) return NULL;
  if (!dpmi_LockData(block, total)) {
    plat_free(block);
    return NULL;
  }
  int32_t header = (int32_t)size;
  memcpy(block + KER_PREFIX - sizeof header, &header, sizeof header);
  return block + KER_PREFIX;
}

void ker_Mfree(void* p) {
  if (p == NULL) return;
  uint8_t* block = (uint8_t*)p - KER_PREFIX;
  int32_t header;
  memcpy(&header, block + KER_PREFIX - sizeof header, sizeof header);
  dpmi_UnlockData(block, (uint32_t)header + KER_PREFIX);
  plat_free(block);
}

}  // extern "C"
