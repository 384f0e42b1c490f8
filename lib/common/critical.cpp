// A critical-error handler that answers "fail": three bytes of real-mode
// code in a DOS memory block, named by the real-mode INT 24h vector, which
// DOS calls in real mode whichever mode the program made its call in.
#include <stdint.h>

#include "common.h"
#include "platform.h"

namespace {
constexpr int kCriticalVector = 0x24;
constexpr uint8_t kAnswerFail[] = {0xB0, 0x03, 0xCF};  // MOV AL,3; IRET

bool on = false;
int block = -1;  // the handler's selector
uint16_t old_segment, old_offset;
}  // namespace

extern "C" bool err_CriticalFailOn(void) {
  if (on) return true;
  int selector = -1;
  int segment = dpmi_allocate_dos_memory(1, &selector);
  if (segment < 0) return false;
  for (unsigned i = 0; i < sizeof kAnswerFail; ++i) plat_farpokeb((uint16_t)selector, i, kAnswerFail[i]);
  if (dpmi_get_real_mode_interrupt_vector(kCriticalVector, &old_segment, &old_offset) != 0 ||
      dpmi_set_real_mode_interrupt_vector(kCriticalVector, (uint16_t)segment, 0) != 0) {
    dpmi_free_dos_memory((uint16_t)selector);
    return false;
  }
  block = selector;
  on = true;
  return true;
}

extern "C" void err_CriticalFailOff(void) {
  if (!on) return;
  on = false;
  // The vector first: the block must not be named once it is DOS's again.
  (void)dpmi_set_real_mode_interrupt_vector(kCriticalVector, old_segment, old_offset);
  (void)dpmi_free_dos_memory((uint16_t)block);
  block = -1;
}
