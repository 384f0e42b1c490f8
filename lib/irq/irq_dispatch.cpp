// The two dispatchers that the entry stubs call, and the x87 save area
// handling around them. Everything here runs at interrupt time and is
// locked by irq_Init; it never prints and never allocates.
#include "io.h"
#include "irq_internal.h"
#include "platform.h"

static_assert(IRQ_FPU_STATE_SIZE == PLAT_FPU_STATE_SIZE, "the line's x87 area is one FNSAVE image");

// One pass over the line's ISRs. The array and its length are read afresh
// for every entry: an ISR may install or remove ISRs of its own line.
// `result3_handled`: the chaining dispatcher counts ISR_CHAIN_OLD as handled.
// Inlined into both dispatchers: their locked code calls nothing unlocked.
static inline __attribute__((always_inline)) void run_pass(int irq, IRQ_LIST_t* line, int setting, bool result3_handled, int* handled,
                            int* chain) {
  for (int i = 0;; i++) {
    ISR_ENTRY_t* isrs = line->isrs;
    if (isrs == NULL || i >= line->isr_count) break;
    ISR_t isr = isrs[i].isr;
    void* data = isrs[i].data;
    int result = isr(irq, data);
    if (result == ISR_HANDLED) {
      ++*handled;
    } else if (result == ISR_HANDLED_EXCLUSIVE) {
      ++*handled;
      if (setting & IRQ_MASK_LINE) break;
    } else if (result == ISR_CHAIN_OLD) {
      ++*chain;
      if (result3_handled) ++*handled;
    }
  }
}

extern "C" {

void dos_save_fpu(void* area) { plat_fnsave(area); }
void dos_save_fpu_end(void) {}

void dos_restore_fpu(void* area) { plat_frstor(area); }
void dos_restore_fpu_end(void) {}

int irq_InInterrupt(void) { return (IRQ_sysenter != 0 || IRQ_sysenter_chaining != 0) ? 1 : 0; }
void irq_InInterrupt_end(void) {}

int dos_shared_irq_wrapper(int irq) {
  IRQ_LIST_t* line = &IRQ_lists[irq];
  // A new setting takes effect at the next interrupt: one dispatch masks and
  // unmasks, saves and restores by the same word.
  const int setting = line->setting;
  IRQ_sysenter++;
  io_SetCSCNT(1);  // interrupts are off on entry

  if (setting & IRQ_MASK_LINE) i8259_DisableIRQ(irq);
  // Acknowledged at once: other lines, and this one when it is not
  // masked, may interrupt the ISRs.
  i8259_SendEOI(irq);

  if (line->state != 0) {
    // Its ISRs are running further down the stack: mark the line pending,
    // the running dispatch makes another pass.
    if (setting & IRQ_MASK_LINE) {
      line->err_flags |= IRQ_ERR_REENTERED;
      i8259_EnableIRQ(irq);
    }
    line->state = 2;
    io_SetCSCNT(0);
    IRQ_sysenter--;
    return 1;
  }

  line->state = 1;
  if (!(setting & IRQ_INT_OFF)) io_EnableINT();
  if (setting & IRQ_USE_FPU) dos_save_fpu(line->fpu_state);

  bool first_pass = true;
  int extra_passes = 0;
  for (;;) {
    int handled = 0, chain = 0;
    run_pass(irq, line, setting, false, &handled, &chain);
    io_DisableINT();
    if (first_pass && handled == 0) line->err_flags |= IRQ_ERR_UNCLAIMED;
    if (chain > 0) line->err_flags |= IRQ_ERR_NO_CHAIN;
    first_pass = false;
    // Leaving keeps interrupts off until the line is idle again: a firing
    // that came between the last pass and the end of the dispatch would
    // find the line still running and be dropped.
    if (line->state != 2) break;
    if (++extra_passes > IRQ_MAX_EXTRA_PASSES) {
      line->err_flags |= IRQ_ERR_PASS_LIMIT;
      break;
    }
    line->state = 1;
    io_RestoreINT();
  }

  if (setting & IRQ_USE_FPU) dos_restore_fpu(line->fpu_state);
  line->state = 0;
  if ((setting & IRQ_MASK_LINE) && !(line->err_flags & IRQ_ERR_UNCLAIMED)) i8259_EnableIRQ(irq);

  if (IRQ_sysenter == 1) dos_do_dpc();  // the outermost shared dispatch ends

  io_SetCSCNT(0);
  IRQ_sysenter--;
  return 1;  // never passed on
}
void dos_shared_irq_wrapper_end(void) {}

int dos_shared_irq_wrapper_chaining(int irq) {
  IRQ_LIST_t* line = &IRQ_lists[irq];
  const int setting = line->setting;
  IRQ_sysenter_chaining++;
  io_SetCSCNT(1);
  if (setting & IRQ_USE_FPU) dos_save_fpu(line->fpu_state);

  int handled = 0, chain = 0;
  run_pass(irq, line, setting, true, &handled, &chain);

  if (setting & IRQ_USE_FPU) dos_restore_fpu(line->fpu_state);
  io_DisableINT();
  io_SetCSCNT(0);
  IRQ_sysenter_chaining--;

  // The previous handler acknowledges the controller itself.
  if (chain > 0 || handled == 0) return 0;
  i8259_SendEOI(irq);
  return 1;
}
void dos_shared_irq_wrapper_chaining_end(void) {}

}  // extern "C"
