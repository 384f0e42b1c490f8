// Interrupt-flag control with a nesting counter, and the two cascaded 8259
// interrupt controllers. All of it runs at interrupt time as well, so its
// code and the counter are locked when the I/O system starts.
#include "io_internal.h"
#include "platform.h"

// Open critical sections; 0 whenever interrupts are enabled.
static int32_t irq_cscnt = 0;

// Macros rather than helpers: the locked routines must not call code that
// is not locked with them.
#define mask_port(irq) ((uint16_t)((irq) > 7 ? I8259_SLAVE_DATA : I8259_MASTER_DATA))
#define line_bit(irq) ((uint8_t)(1u << ((irq) & 7)))

extern "C" {

void io_SetCSCNT(int count) { irq_cscnt = count; }
void io_SetCSCNT_end(void) {}

void io_DisableINT(void) {
  if (irq_cscnt == 0) plat_cli();
  irq_cscnt += 1;
}
void io_DisableINT_end(void) {}

void io_RestoreINT(void) {
  if (irq_cscnt == 0) return;  // unmatched: the flag is left alone
  irq_cscnt -= 1;
  if (irq_cscnt == 0) plat_sti();
}
void io_RestoreINT_end(void) {}

void io_EnableINT(void) {
  if (irq_cscnt == 0) return;
  irq_cscnt = 0;
  plat_sti();
}
void io_EnableINT_end(void) {}

void i8259_outb(uint16_t port, uint8_t value) { plat_outb(port, value); }
void i8259_outb_end(void) {}

uint8_t i8259_inb(uint16_t port) { return plat_inb(port); }
void i8259_inb_end(void) {}

void i8259_DisableIRQ(int irq) {
  uint16_t port = mask_port(irq);
  i8259_outb(port, (uint8_t)(i8259_inb(port) | line_bit(irq)));
}
void i8259_DisableIRQ_end(void) {}

void i8259_EnableIRQ(int irq) {
  uint16_t port = mask_port(irq);
  i8259_outb(port, (uint8_t)(i8259_inb(port) & ~line_bit(irq)));
}
void i8259_EnableIRQ_end(void) {}

bool i8259_IsIRQEnabled(int irq) { return (i8259_inb(mask_port(irq)) & line_bit(irq)) == 0; }
void i8259_IsIRQEnabled_end(void) {}

void i8259_SendEOI(int irq) {
  // The slave first: the master's in-service bit for the cascade line must
  // stay set until the slave has been acknowledged.
  if (irq > 7) i8259_outb(I8259_SLAVE_CMD, I8259_EOI);
  i8259_outb(I8259_MASTER_CMD, I8259_EOI);
}
void i8259_SendEOI_end(void) {}

int i8259_GetINTVEC(int irq) { return irq <= 7 ? irq + 0x08 : irq + 0x68; }
void i8259_GetINTVEC_end(void) {}

bool init_irqsystem(void) {
  // The results of the lock calls are not looked at.
  dpmi_LockData(&irq_cscnt, sizeof irq_cscnt);
  DPMI_LOCK_CODE(io_SetCSCNT);
  DPMI_LOCK_CODE(io_DisableINT);
  DPMI_LOCK_CODE(io_RestoreINT);
  DPMI_LOCK_CODE(io_EnableINT);
  DPMI_LOCK_CODE(i8259_outb);
  DPMI_LOCK_CODE(i8259_inb);
  DPMI_LOCK_CODE(i8259_DisableIRQ);
  DPMI_LOCK_CODE(i8259_EnableIRQ);
  DPMI_LOCK_CODE(i8259_IsIRQEnabled);
  DPMI_LOCK_CODE(i8259_SendEOI);
  DPMI_LOCK_CODE(i8259_GetINTVEC);
  return true;
}

bool close_irqsystem(void) { return true; }

}  // extern "C"
