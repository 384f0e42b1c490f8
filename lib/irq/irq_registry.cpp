// The IRQ registry: which ISRs each of the 16 lines has, reference-counted
// start and stop of the interrupt system, and the per-line settings.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "io.h"
#include "irq_internal.h"
#include "platform.h"

extern "C" {
IRQ_LIST_t IRQ_lists[IRQ_NUM_LINES];
int32_t IRQ_inUse = 0;
int32_t IRQ_sysenter = 0;
int32_t IRQ_sysenter_chaining = 0;
}

static void err_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

static bool valid_irq(int irq) { return irq >= 0 && irq < IRQ_NUM_LINES; }

// The ISR array grows by doubling; its first allocation holds 4 entries.
#define ISR_FIRST_CAPACITY 2  // doubled before the first allocation
// Keeps the byte count 2 * capacity * sizeof(ISR_ENTRY_t) within int32_t: with 8-byte entries the
// limit is 134217727, which gives 2147483632 bytes.
#define ISR_CAPACITY_MAX ((int32_t)(INT32_MAX / 2 / (int32_t)sizeof(ISR_ENTRY_t)))

extern "C" {

// Nested calls only raise the count; the first one resets the lines, so settings made before it
// are lost. A failure leaves the count at 0, and the call can be repeated.
int irq_Init(void) {
  if (IRQ_inUse != 0) {
    IRQ_inUse++;
    return 1;
  }
  for (int i = 0; i < IRQ_NUM_LINES; i++) {
    IRQ_lists[i].setting = IRQ_MASK_LINE;
    IRQ_lists[i].state = 0;
    IRQ_lists[i].err_flags = 0;
    IRQ_lists[i].isrs = NULL;
  }
  if (!_irq_Init()) {
    err_print("%s: fail to init DOS IRQ system!\n", "irq_Init");
    return 0;
  }
  IRQ_dpcHead = NULL;
  IRQ_dpcUseFPU = 0;
  IRQ_dpcErrFlags = 0;
  IRQ_sysenter = 0;
  IRQ_sysenter_chaining = 0;

  // The dispatchers touch these at interrupt time, when a page fault can't be served. Data or code
  // newly used there needs a lock here too.
  dpmi_LockData(IRQ_lists, sizeof IRQ_lists);
  dpmi_LockData(&IRQ_sysenter, sizeof IRQ_sysenter);
  dpmi_LockData(&IRQ_sysenter_chaining, sizeof IRQ_sysenter_chaining);
  dpmi_LockData(&IRQ_dpcHead, sizeof IRQ_dpcHead);
  dpmi_LockData(&IRQ_dpcUseFPU, sizeof IRQ_dpcUseFPU);
  dpmi_LockData(&IRQ_dpcErrFlags, sizeof IRQ_dpcErrFlags);
  DPMI_LOCK_CODE(dos_save_fpu);
  DPMI_LOCK_CODE(dos_restore_fpu);
  DPMI_LOCK_CODE(dos_do_dpc);
  DPMI_LOCK_CODE(dos_shared_irq_wrapper);
  DPMI_LOCK_CODE(dos_shared_irq_wrapper_chaining);
  DPMI_LOCK_CODE(irq_TriggerDPC);
  DPMI_LOCK_CODE(irq_InInterrupt);

  IRQ_inUse++;
  return 1;
}

// Only the last outstanding call tears the system down. If it fails, the count stays at 1, so the
// caller can uninstall the remaining ISRs and close again. A call with the count at 0 changes
// nothing and returns 1.
int irq_Close(void) {
  if (IRQ_inUse == 1) {
    for (int i = 0; i < IRQ_NUM_LINES; i++) {
      if (IRQ_lists[i].isrs != NULL) {
        err_print("%s: there exists ISRs to be uninstalled!\n", "irq_Close");
        return 0;
      }
    }
    if (!_irq_Close()) {
      err_print("%s: fail to close DOS IRQ system!\n", "irq_Close");
      return 0;
    }
  }
  if (IRQ_inUse > 0) IRQ_inUse--;
  return 1;
}

int irq_InstallISR(int irq, ISR_t isr, void* data) {
  if (isr == NULL) {
    err_print("%s: isr is NULL!\n", "irq_InstallISR");
    return 0;
  }
  if (!valid_irq(irq)) {
    err_print("%s: wrong IRQ number!\n", "irq_InstallISR");
    return 0;
  }
  IRQ_LIST_t* line = &IRQ_lists[irq];
  ISR_ENTRY_t* old = line->isrs;
  if (old == NULL || line->isr_count >= line->isr_capacity) {
    // An earlier use of the line or a failed hook can leave old values here. The 2 is doubled
    // below, so the first array holds 4 entries, and the fifth ISR makes it 8.
    if (old == NULL) {
      line->isr_capacity = ISR_FIRST_CAPACITY;
      line->isr_count = 0;
    }
    ISR_ENTRY_t* grown = NULL;
    if (line->isr_capacity <= ISR_CAPACITY_MAX)
      grown = (ISR_ENTRY_t*)ker_Malloc((uint32_t)(2 * line->isr_capacity * (int32_t)sizeof(ISR_ENTRY_t)));
    if (grown == NULL) {
      err_print("%s: fail to re-allocate IRQ list!\n", "irq_InstallISR");
      return 0;
    }
    // Copied with interrupts enabled; swapped in only when complete.
    if (old != NULL) memcpy(grown, old, (size_t)line->isr_count * sizeof(ISR_ENTRY_t));
    io_DisableINT();
    line->isrs = grown;
    line->isr_capacity *= 2;
    io_RestoreINT();
    // The dispatchers read the pointer afresh for each entry, so they don't use the old array
    // after the swap.
    ker_Mfree(old);
  }
  // The entry is complete before the dispatcher can see it.
  line->isrs[line->isr_count].isr = isr;
  line->isrs[line->isr_count].data = data;
  io_DisableINT();
  line->isr_count++;
  io_RestoreINT();
  if (old != NULL) return 1;  // the line was hooked already

  // Read before the line is unmasked below, so that irq_UninstallISR can put the mask back.
  line->was_enabled = i8259_IsIRQEnabled(irq) ? 1 : 0;
  // IRQ_CHAIN is the sign bit, hence the test for a negative value. The choice lasts until the
  // line is unhooked; a later irq_Setting doesn't change the dispatcher.
  IRQ_HANDLER_t handler = line->setting < 0 ? dos_shared_irq_wrapper_chaining : dos_shared_irq_wrapper;
  if (!_irq_InstallISR(irq, handler)) {
    io_DisableINT();
    ISR_ENTRY_t* isrs = line->isrs;
    line->isrs = NULL;
    io_RestoreINT();
    ker_Mfree(isrs);
    err_print("%s: fail to install IRQ wrapper!\n", "irq_InstallISR");
    return 0;
  }
  // A read-modify-write of the mask that the dispatchers also make.
  io_DisableINT();
  i8259_EnableIRQ(irq);
  io_RestoreINT();
  return 1;
}

// Matches by data alone and removes the first hit, so of two ISRs sharing a pointer the one
// installed earlier goes first.
int irq_UninstallISR(int irq, void* data) {
  if (!valid_irq(irq)) {
    err_print("%s: wrong IRQ number!\n", "irq_UninstallISR");
    return 0;
  }
  IRQ_LIST_t* line = &IRQ_lists[irq];
  // The search and the removal see the same list: an ISR may change it too.
  io_DisableINT();
  if (line->isrs == NULL) {
    io_RestoreINT();
    err_print("%s: ISR list is empty!\n", "irq_UninstallISR");
    return 0;
  }
  int found = -1;
  for (int i = 0; i < line->isr_count; i++) {
    if (line->isrs[i].data == data) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    io_RestoreINT();
    err_print("%s: find no specified ISR!\n", "irq_UninstallISR");
    return 0;
  }
  if (line->isr_count > 1) {
    line->isr_count--;
    // With 4 entries and found at 1, the count is now 3 and 2 entries move down. The remaining
    // ISRs keep their order.
    memmove(&line->isrs[found], &line->isrs[found + 1], (size_t)(line->isr_count - found) * sizeof(ISR_ENTRY_t));
    io_RestoreINT();
    return 1;
  }
  // The vector goes back before the list is touched: if the host refuses, the ISR simply stays
  // installed.
  if (!_irq_UninstallISR(irq)) {
    io_RestoreINT();
    err_print("%s: fail to uninstall IRQ wrapper!\n", "irq_UninstallISR");
    return 0;
  }
  if (line->was_enabled != 1) i8259_DisableIRQ(irq);
  ISR_ENTRY_t* isrs = line->isrs;
  line->isrs = NULL;
  line->isr_count = 0;
  ker_Mfree(isrs);
  io_RestoreINT();
  return 1;
}

// Replaces the whole word, so bits to be kept must be passed again; a setting of 0 also drops
// IRQ_MASK_LINE.
int irq_Setting(int irq, int setting) {
  if (!valid_irq(irq)) {
    err_print("%s: wrong IRQ number!\n", "irq_Setting");
    return 0;
  }
  io_DisableINT();
  IRQ_lists[irq].setting = setting;
  io_RestoreINT();
  return 1;
}

int irq_GetSetting(int irq) {
  if (!valid_irq(irq)) {
    err_print("%s: wrong IRQ number!\n", "irq_GetSetting");
    return 0;
  }
  return IRQ_lists[irq].setting;
}

// Reading doesn't clear the bits. A result of 0 means either no recorded error or a wrong IRQ
// number.
int irq_GetErrFlags(int irq) {
  if (!valid_irq(irq)) {
    err_print("%s: wrong IRQ number!\n", "irq_GetErrFlags");
    return 0;
  }
  io_DisableINT();
  int flags = IRQ_lists[irq].err_flags;
  io_RestoreINT();
  return flags;
}

}  // extern "C"
