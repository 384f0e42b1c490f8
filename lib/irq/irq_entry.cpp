// The entry layer: the private interrupt stack and the hooking of the IRQ
// vectors through the DPMI host. The stubs themselves are in irq_entry.S.
// This layer prints nothing; the registry turns its 0 results into messages.
#include <stddef.h>

#include "io.h"
#include "irq_entry.h"
#include "platform.h"

// The stub that passes an interrupt on writes the previous handler's offset
// and selector as two 32-bit words and hands their address on as a far
// address.
static_assert(offsetof(plat_far_addr_t, offset32) == 0, "far address: offset in the lower word");
static_assert(offsetof(plat_far_addr_t, selector) == 4, "far address: selector in the upper word");
static_assert(sizeof(plat_far_addr_t) == 8, "far address: two 32-bit words");

extern "C" {

IRQ_ENTRY_t _IRQ_wrappers[16];
IRQ_HANDLER_t _IRQ_handlers[16];
uint32_t _IRQ_oldHandlers[16];
uint32_t _IRQ_oldHandlers2[16];
uintptr_t _IRQ_commonStack;
int32_t _IRQ_stackInUse = -1;
int32_t _IRQ_inUse = 0;

uint16_t _my_cs(void) { return plat_my_cs(); }

int _irq_Init(void) {
  if (_IRQ_inUse == 0) {
    get_irq_wrappers(_IRQ_wrappers);
    for (int i = 0; i < 16; i++) _IRQ_handlers[i] = NULL;
    char* stack = (char*)ker_Malloc(IRQ_STACK_SIZE);
    if (stack == NULL) return 0;
    _IRQ_commonStack = (uintptr_t)(stack + IRQ_STACK_TOP);
    _IRQ_stackInUse = -1;
    dpmi_LockData(&_IRQ_stackInUse, sizeof _IRQ_stackInUse);
    dpmi_LockData(&_IRQ_commonStack, sizeof _IRQ_commonStack);
    dpmi_LockData(_IRQ_handlers, sizeof _IRQ_handlers);
    dpmi_LockData(_IRQ_oldHandlers, sizeof _IRQ_oldHandlers);
    dpmi_LockData(_IRQ_oldHandlers2, sizeof _IRQ_oldHandlers2);
    DPMI_LOCK_CODE(get_irq_wrappers);  // the stubs and their common body
  }
  _IRQ_inUse++;
  return 1;
}

int _irq_Close(void) {
  if (_IRQ_inUse == 1) {
    for (int i = 0; i < 16; i++)
      if (_IRQ_handlers[i] != NULL) return 0;
    ker_Mfree((char*)_IRQ_commonStack - IRQ_STACK_TOP);
    _IRQ_commonStack = 0;
  }
  if (_IRQ_inUse != 0) _IRQ_inUse--;
  return 1;
}

int _irq_InstallISR(int irq, IRQ_HANDLER_t handler) {
  if (irq < 0 || irq > 15 || _IRQ_handlers[irq] != NULL) return 0;
  // The handler before the vector: the stub never finds NULL.
  _IRQ_handlers[irq] = handler;
  int vector = i8259_GetINTVEC(irq);
  plat_far_addr_t old = {0, 0};
  plat_far_addr_t stub;
  stub.offset32 = plat_code_offset(_IRQ_wrappers[irq]);
  stub.selector = _my_cs();
  // A host that refuses the vector leaves the line as it was: report it
  // rather than claim a hook that interrupts never reach. The previous
  // vector is kept before the stub can be entered and pass an interrupt on.
  if (dpmi_get_protected_mode_interrupt_vector(vector, &old) != 0) {
    _IRQ_handlers[irq] = NULL;
    return 0;
  }
  _IRQ_oldHandlers[irq] = old.offset32;
  _IRQ_oldHandlers2[irq] = old.selector;
  if (dpmi_set_protected_mode_interrupt_vector(vector, &stub) != 0) {
    _IRQ_handlers[irq] = NULL;
    return 0;
  }
  return 1;
}

int _irq_UninstallISR(int irq) {
  if (irq < 0 || irq > 15 || _IRQ_handlers[irq] == NULL) return 0;
  plat_far_addr_t old;
  old.offset32 = _IRQ_oldHandlers[irq];
  old.selector = (uint16_t)_IRQ_oldHandlers2[irq];
  if (dpmi_set_protected_mode_interrupt_vector(i8259_GetINTVEC(irq), &old) != 0) return 0;
  _IRQ_handlers[irq] = NULL;  // after the vector: the stub never finds NULL
  return 1;
}

}  // extern "C"
