/*
 * A first program for the board: it blinks the status LED (GPIO port 3,
 * bit 1, lit while the pin is driven low) and prints the board's clock on
 * each blink. Upload it with `qbxload run build/myprog.exe`; the boot loader
 * starts it as _zembrio.exe.
 */
#include <stdio.h>
#include <stdlib.h>

#include "common.h"
#include "io.h"

#define GPIO3_DATA 0xF20C   /* GPIO port 3 data register */
#define GPIO3_DIR 0xF20E    /* GPIO port 3 direction register, bit set = output */
#define LED_BIT 0x02        /* bit 1, active low */
#define LED_CROSSBAR 0xAA9  /* crossbar register of the LED pin */
#define CROSSBAR_GPIO 1     /* the pin is driven as a GPIO */
#define CROSSBAR_IDLE 8     /* the pin is let go */

static void led(bool on) {
  uint8_t v = io_In8(NULL, GPIO3_DATA);
  io_Out8(NULL, GPIO3_DATA, on ? (uint8_t)(v & ~LED_BIT) : (uint8_t)(v | LED_BIT));
}

int main(int argc, char** argv) {
  int blinks = argc > 1 ? atoi(argv[1]) : 3;
  if (!io_Init()) {
    printf("myprog: the I/O system does not start: %s\n", zulio_GetErrMsg());
    return 1;
  }
  led(false);
  io_Out8(NULL, GPIO3_DIR, (uint8_t)(io_In8(NULL, GPIO3_DIR) | LED_BIT));
  io_Out8(NULL, LED_CROSSBAR, CROSSBAR_GPIO);

  uint32_t start = timer_nowtime();
  for (int i = 0; i < blinks; ++i) {
    led(true);
    printf("myprog: blink %d at %lu ms\n", i + 1, (unsigned long)(timer_nowtime() - start));
    fflush(stdout);
    delay_ms(250);
    led(false);
    delay_ms(250);
  }

  io_Out8(NULL, GPIO3_DIR, (uint8_t)(io_In8(NULL, GPIO3_DIR) & ~LED_BIT));
  io_Out8(NULL, LED_CROSSBAR, CROSSBAR_IDLE);
  io_Close();
  printf("myprog: done\n");
  return 0;
}
