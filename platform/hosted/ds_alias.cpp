// The interrupt entry reads the data selector through CS before DS is
// valid: on the virtual board that is the program's own DS, taken before
// main runs.
#include <stdint.h>

#include "platform.h"

namespace {
uint16_t current_ds() {
  uint16_t ds;
  __asm__("movw %%ds, %0" : "=r"(ds));
  return ds;
}
}  // namespace

extern "C" {
uint16_t qbx_ds_alias = current_ds();
}
