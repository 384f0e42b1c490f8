// Deferred procedure calls: an ISR hands longer work to a procedure that
// runs at the end of the outermost shared dispatch, after the controller has
// been acknowledged and with interrupts enabled.
#include <stdarg.h>
#include <stdio.h>

#include "io.h"
#include "irq_internal.h"
#include "platform.h"

extern "C" {
DPC_t* IRQ_dpcHead = NULL;
int32_t IRQ_dpcUseFPU = 0;
int32_t IRQ_dpcErrFlags = 0;
}

static void err_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

extern "C" {

DPC_t* irq_AllocDPC(DPC_PROC_t func, void* data, int flags) {
  if (func == NULL) {
    err_print("%s: dpc is NULL!\n", "irq_AllocDPC");
    return NULL;
  }
  DPC_t* dpc = (DPC_t*)ker_Malloc(sizeof(DPC_t));
  if (dpc == NULL) {
    err_print("%s: fail to allocate DPC!\n", "irq_AllocDPC");
    return NULL;
  }
  dpc->state = 0;
  dpc->flags = flags;
  dpc->func = func;
  dpc->data = data;
  dpc->next = NULL;
  return dpc;
}

int irq_FreeDPC(DPC_t* dpc) {
  if (dpc == NULL) return 0;
  io_DisableINT();
  int32_t state = dpc->state;
  io_RestoreINT();
  if (state != 0) return 0;  // queued or running
  ker_Mfree(dpc);
  return 1;
}

int irq_TriggerDPC(DPC_t* dpc) {
  if (dpc == NULL) return 0;
  io_DisableINT();
  if (dpc->state & DPC_QUEUED) {
    io_RestoreINT();
    return 1;
  }
  dpc->state |= DPC_QUEUED;
  dpc->next = IRQ_dpcHead;
  IRQ_dpcHead = dpc;
  if (dpc->flags & DPC_USE_FPU) IRQ_dpcUseFPU += 1;
  io_RestoreINT();
  return 2;
}
void irq_TriggerDPC_end(void) {}

int irq_GetDPCErrFlags(void) {
  io_DisableINT();
  int flags = IRQ_dpcErrFlags;
  io_RestoreINT();
  return flags;
}

// Called by the shared dispatcher as its outermost dispatch ends, with
// interrupts disabled; each procedure runs with them enabled. A procedure
// may queue its own DPC again: it then runs in the next pass.
void dos_do_dpc(void) {
  uint8_t fpu_area[IRQ_FPU_STATE_SIZE];
  bool fpu_saved = false;
  int passes = 0;
  while (IRQ_dpcHead != NULL) {
    if (++passes > DPC_MAX_PASSES) {
      IRQ_dpcErrFlags |= DPC_ERR_PASS_LIMIT;  // the rest waits for the next run
      break;
    }
    if (IRQ_dpcUseFPU != 0 && !fpu_saved) {
      dos_save_fpu(fpu_area);
      fpu_saved = true;
    }
    DPC_t* dpc = IRQ_dpcHead;
    IRQ_dpcHead = NULL;
    IRQ_dpcUseFPU = 0;
    while (dpc != NULL) {
      DPC_t* next = dpc->next;
      if (!(dpc->state & DPC_QUEUED))
        IRQ_dpcErrFlags |= DPC_ERR_NOT_QUEUED;
      else
        dpc->state &= ~DPC_QUEUED;
      dpc->state |= DPC_RUNNING;
      io_EnableINT();
      dpc->func(dpc->data);
      io_DisableINT();
      dpc->state &= ~DPC_RUNNING;
      dpc = next;
    }
  }
  if (fpu_saved) dos_restore_fpu(fpu_area);
}
void dos_do_dpc_end(void) {}

}  // extern "C"
