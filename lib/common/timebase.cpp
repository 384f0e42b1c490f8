// The millisecond time base, the time-stamp counter and the busy-wait
// delays. Every wait loop pauses in each iteration, so that time and
// interrupts reach it.
#include "common.h"
#include "platform.h"

extern "C" {

uint64_t getclocks64(void) { return plat_rdtsc(); }

uint32_t getclocks(void) { return (uint32_t)plat_rdtsc(); }

uint32_t timer_nowtime(void) {
  static bool usetimer = false;
  static int64_t inittime = 0;
  if (!usetimer) {
    inittime = plat_uclock();
    usetimer = true;
  }
  int64_t d = plat_uclock() - inittime;
  return (uint32_t)((d * 1000) / PLAT_UCLOCKS_PER_SEC);
}

void delay_ms(uint32_t ms) {
  uint32_t now = timer_nowtime();
  uint32_t target = now + ms;
  if (target < now) {
    // The target lies past the wrap of the millisecond count: first wait
    // for the count itself to wrap.
    while (timer_nowtime() & 0x80000000u) plat_pause();
  }
  while (timer_nowtime() < target) plat_pause();
}

void delay_us(uint32_t us) {
  uint32_t start = getclocks();
  // The unsigned difference absorbs one wrap of the counter's low half.
  while ((getclocks() - start) / 999u < us) plat_pause();
}

}  // extern "C"
