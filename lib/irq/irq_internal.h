/*
 * Module-internal declarations of lib/irq: the end markers of the routines
 * that run at interrupt time (their code is locked from the routine to its
 * marker).
 */
#ifndef QBX_IRQ_INTERNAL_H
#define QBX_IRQ_INTERNAL_H

#include "irq.h"
#include "irq_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

void dos_save_fpu_end(void);
void dos_restore_fpu_end(void);
void dos_do_dpc_end(void);
void dos_shared_irq_wrapper_end(void);
void dos_shared_irq_wrapper_chaining_end(void);
void irq_TriggerDPC_end(void);
void irq_InInterrupt_end(void);

#ifdef __cplusplus
}
#endif

#endif /* QBX_IRQ_INTERNAL_H */
