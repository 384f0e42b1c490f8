/*
 * irq: the interrupt system.
 *
 * Several drivers share each of the 16 legacy IRQ lines of the two cascaded
 * 8259s. A driver installs an interrupt service routine (ISR) together with a
 * pointer of its own (its device record, which also identifies the entry at
 * uninstall). The first ISR of a line hooks the line's protected-mode vector
 * with an entry stub that moves onto a private locked stack, and unmasks the
 * line; later ISRs join the line's list. When the line fires, a dispatcher
 * walks the list:
 *
 *  - the shared dispatcher (the normal case) acknowledges the controller at
 *    once, runs the ISRs with interrupts enabled, makes another pass when the
 *    line fires again meanwhile, records faults in per-line error flags, and
 *    at the end of the outermost interrupt runs the deferred procedure calls;
 *  - the chaining dispatcher (setting IRQ_CHAIN) runs the ISRs with
 *    interrupts disabled and can pass the interrupt on to the handler that
 *    owned the vector before.
 *
 * Driver calling order: io_Init, irq_Init, io_DisableINT, irq_Setting(irq, 1),
 * irq_InstallISR(irq, isr, dev), enable the device's interrupt sources,
 * io_RestoreINT. Stopping: io_DisableINT, disable the device's sources,
 * irq_UninstallISR(irq, dev), io_RestoreINT, irq_Close, io_Close.
 *
 * ISRs never print and never send an EOI; they may call io_DisableINT /
 * io_RestoreINT and irq_TriggerDPC, and use the FPU only on a line with
 * IRQ_USE_FPU.
 */
#ifndef QBX_IRQ_H
#define QBX_IRQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- ISR results ------------------------------------------------------- */
#define ISR_NONE              0 /* not this device's interrupt */
#define ISR_HANDLED           1 /* handled */
#define ISR_HANDLED_EXCLUSIVE 2 /* handled; with IRQ_MASK_LINE ends the pass */
#define ISR_CHAIN_OLD         3 /* chaining dispatcher: also pass it on */
/* any other value counts as ISR_NONE */

typedef int (*ISR_t)(int irq, void* data);

/* ---- per-line setting bits --------------------------------------------- */
#define IRQ_MASK_LINE 0x01 /* mask the line while its ISRs run; result 2 ends the pass */
#define IRQ_INT_OFF   0x10 /* shared dispatcher: keep interrupts off while the ISRs run */
#define IRQ_USE_FPU   0x40 /* save and restore the x87 state around the ISRs */
#define IRQ_CHAIN     INT32_MIN /* 0x80000000: hook the chaining dispatcher (read at the first install) */

/* ---- per-line error bits (sticky, cleared by the first irq_Init) -------- */
#define IRQ_ERR_REENTERED  0x01 /* the line fired during its own dispatch although masked */
#define IRQ_ERR_UNCLAIMED  0x02 /* a dispatch's first pass found no ISR that claimed it */
#define IRQ_ERR_PASS_LIMIT 0x04 /* the line kept firing: 500 extra passes were not enough */
#define IRQ_ERR_NO_CHAIN   0x08 /* an ISR asked the shared dispatcher to chain */

#define IRQ_NUM_LINES      16
#define IRQ_MAX_EXTRA_PASSES 500

#define IRQ_FPU_STATE_SIZE 108 /* FNSAVE area in 32-bit protected mode */

typedef struct ISR_ENTRY {
  ISR_t isr;
  void* data;
} ISR_ENTRY_t;

/* One IRQ line. The dispatchers read it at interrupt time; every change of
 * `isrs`, `isr_count` and `setting` is made with interrupts disabled. */
typedef struct IRQ_LIST {
  int32_t setting;     /* IRQ_MASK_LINE ... IRQ_CHAIN */
  int32_t state;       /* 0 idle, 1 ISRs running, 2 fired again while they ran */
  int32_t err_flags;   /* IRQ_ERR_* */
  uint8_t was_enabled; /* the line was unmasked when its first ISR came */
  uint8_t fpu_state[IRQ_FPU_STATE_SIZE];
  int32_t isr_count;
  int32_t isr_capacity;
  ISR_ENTRY_t* isrs;   /* locked memory; NULL while the line has no ISR */
} IRQ_LIST_t;

extern IRQ_LIST_t IRQ_lists[IRQ_NUM_LINES];
extern int32_t IRQ_inUse;             /* outstanding irq_Init calls */
extern int32_t IRQ_sysenter;          /* nesting of the shared dispatcher */
extern int32_t IRQ_sysenter_chaining; /* nesting of the chaining dispatcher */

int irq_Init(void);
int irq_Close(void);
int irq_InstallISR(int irq, ISR_t isr, void* data);
int irq_UninstallISR(int irq, void* data);
int irq_Setting(int irq, int setting);
int irq_GetSetting(int irq);
int irq_GetErrFlags(int irq);
int irq_InInterrupt(void);

/* ---- deferred procedure calls ------------------------------------------ */
#define DPC_QUEUED  0x02 /* state: on the queue */
#define DPC_RUNNING 0x04 /* state: its procedure is running */
#define DPC_USE_FPU 0x10 /* flags: the procedure uses the FPU */

#define DPC_ERR_NOT_QUEUED 0x10 /* a DPC was on the queue without DPC_QUEUED */
#define DPC_ERR_PASS_LIMIT 0x20 /* the queue was not empty after 500 passes */

#define DPC_MAX_PASSES 500

typedef void (*DPC_PROC_t)(void* data);

typedef struct DPC {
  int32_t state;    /* DPC_QUEUED, DPC_RUNNING or 0 (idle) */
  int32_t flags;    /* DPC_USE_FPU */
  DPC_PROC_t func;
  void* data;
  struct DPC* next; /* queue link */
} DPC_t;

extern DPC_t* IRQ_dpcHead;       /* the DPC queued last; run first in a pass */
extern int32_t IRQ_dpcUseFPU;    /* DPC_USE_FPU triggers since the runner took the queue */
extern int32_t IRQ_dpcErrFlags;  /* DPC_ERR_* */

DPC_t* irq_AllocDPC(DPC_PROC_t func, void* data, int flags);
int irq_FreeDPC(DPC_t* dpc);
int irq_TriggerDPC(DPC_t* dpc);  /* 0 NULL, 1 already queued, 2 queued now */
int irq_GetDPCErrFlags(void);

/* ---- interrupt-time internals (locked by irq_Init) ---------------------- */
int dos_shared_irq_wrapper(int irq);
int dos_shared_irq_wrapper_chaining(int irq);
void dos_do_dpc(void);
void dos_save_fpu(void* area);
void dos_restore_fpu(void* area);

#ifdef __cplusplus
}
#endif

#endif /* QBX_IRQ_H */
