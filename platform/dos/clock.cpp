// uclock: the BIOS tick count at 0040:006C (18.2 Hz, IRQ 0) and the 8254's
// counter 0 between ticks, in units of its 1193180 Hz input clock.
#include "machine.h"
#include "platform.h"

#define PIT_COUNTER0 0x40
#define PIT_CONTROL 0x43
#define PIT_LATCH0 0x00            /* counter 0, counter latch command */
#define PIT_MODE2_COUNTER0 0x34    /* counter 0, low then high byte, mode 2, binary */
#define BIOS_TICKS 0x46C           /* linear address of the 32-bit tick count */
#define TICKS_PER_DAY 0x1800B0u    /* the BIOS resets the count at midnight */
#define COUNTS_PER_TICK 65536u

static bool programmed = false;
static uint32_t last_ticks = 0;
static uint64_t day_base = 0;      // ticks of the midnights passed since the first call
static uint64_t last_value = 0;

static uint32_t bios_ticks(void) { return plat_farpeekl(qbx_low_selector, BIOS_TICKS); }

static uint32_t counter0(void) {
  plat_outb(PIT_CONTROL, PIT_LATCH0);
  uint32_t lo = plat_inb(PIT_COUNTER0);
  uint32_t hi = plat_inb(PIT_COUNTER0);
  return (hi << 8) | lo;
}

extern "C" plat_uclock_t plat_uclock(void) {
  int enabled = plat_interrupts_enabled();
  plat_cli();
  if (!programmed) {
    // Mode 2 counts down by one per input clock (the BIOS's mode 3 counts
    // by two, twice a tick); the reload 0 (65536) keeps the 18.2 Hz tick.
    plat_outb(PIT_CONTROL, PIT_MODE2_COUNTER0);
    plat_outb(PIT_COUNTER0, 0);
    plat_outb(PIT_COUNTER0, 0);
    programmed = true;
    last_ticks = bios_ticks();
  }
  uint32_t t1 = bios_ticks();
  uint32_t count = counter0();
  uint32_t t2 = bios_ticks();
  // A tick between the two reads: a counter still high was reloaded after it.
  uint32_t ticks = (t1 != t2 && count > COUNTS_PER_TICK / 2) ? t2 : t1;
  if (ticks < last_ticks) day_base += TICKS_PER_DAY;  // midnight passed
  last_ticks = ticks;
  uint32_t into_tick = count == 0 ? 0 : COUNTS_PER_TICK - count;
  uint64_t value = (day_base + ticks) * COUNTS_PER_TICK + into_tick;
  // The counter reloaded but IRQ 0 has not been taken yet (interrupts are
  // off): that tick is due, so it counts already.
  if (value < last_value && last_value - value <= COUNTS_PER_TICK) value += COUNTS_PER_TICK;
  if (value < last_value) value = last_value;  // the clock never runs backwards
  last_value = value;
  if (enabled) plat_sti();
  return (plat_uclock_t)value;
}
