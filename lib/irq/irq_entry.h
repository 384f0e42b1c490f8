/*
 * The entry layer of the interrupt system: it owns the protected-mode vectors
 * of the 16 IRQ lines while the library uses them.
 *
 * Each line has an entry stub (irq_entry.S). The stub saves the interrupted
 * registers, moves onto the private 64 KB stack for the outermost interrupt
 * (nested ones stay where they are), calls the one handler registered for
 * its line and then either returns from the interrupt (handler result
 * non-zero) or passes the interrupt on to the handler that owned the vector
 * before (result 0).
 *
 * Module-internal: only lib/irq and its tests include this.
 */
#ifndef QBX_IRQ_ENTRY_H
#define QBX_IRQ_ENTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*IRQ_HANDLER_t)(int irq);
typedef void (*IRQ_ENTRY_t)(void);

#define IRQ_STACK_SIZE 0x10000
#define IRQ_STACK_TOP  0xFFE0 /* initial stack pointer: 32 bytes below the end */

/* All static, all locked by _irq_Init; the stubs read them. */
extern IRQ_ENTRY_t _IRQ_wrappers[16];
extern IRQ_HANDLER_t _IRQ_handlers[16];
extern uint32_t _IRQ_oldHandlers[16];  /* offset of the previous handler */
extern uint32_t _IRQ_oldHandlers2[16]; /* its selector (low 16 bits) */
extern uintptr_t _IRQ_commonStack;     /* top of the private stack */
extern int32_t _IRQ_stackInUse;        /* -1 idle, 0 outermost, n nested */
extern int32_t _IRQ_inUse;             /* reference count of _irq_Init */

int _irq_Init(void);
int _irq_Close(void);
int _irq_InstallISR(int irq, IRQ_HANDLER_t handler);
int _irq_UninstallISR(int irq);
uint16_t _my_cs(void);

/* Machine-level code (irq_entry.S). get_irq_wrappers fills `wrappers` with
 * the 16 stubs in IRQ order. The stubs and the common wrapper lie between
 * get_irq_wrappers and get_irq_wrappers_end, so locking that range locks
 * them all. */
void get_irq_wrappers(IRQ_ENTRY_t wrappers[16]);
void get_irq_wrappers_end(void);
void _irq_IsrWrapper0(void);
void _irq_IsrWrapper15(void);
void _irq_CommonWrapper(void);

#ifdef __cplusplus
}
#endif

#endif /* QBX_IRQ_ENTRY_H */
