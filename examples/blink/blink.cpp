/*
 * blink: the board's status LED (GPIO port 3, bit 1, lit while the pin is
 * driven low) blinking at 1 Hz for a few seconds: half a second on, half a
 * second off.
 *
 * The boot loader has set up the pin crossbar and the GPIO ports at
 * power-on; this program only takes the LED pin as an output and gives it
 * back at the end.
 */
#include <stdio.h>

#include "common.h"
#include "io.h"

#define GPIO3_DATA 0xF20C    /* GPIO port 3 data register */
#define GPIO3_DIR 0xF20E     /* GPIO port 3 direction register, bit set = output */
#define LED_BIT 0x02         /* bit 1, active low */
#define LED_CROSSBAR 0xAA9   /* crossbar register of the LED pin */
#define CROSSBAR_GPIO 1      /* the pin is driven as a GPIO */
#define CROSSBAR_IDLE 8      /* the pin is let go */

#define BLINKS 5
#define HALF_PERIOD_MS 500

static void led(bool on) {
  uint8_t v = io_In8(NULL, GPIO3_DATA);
  io_Out8(NULL, GPIO3_DATA, on ? (uint8_t)(v & ~LED_BIT) : (uint8_t)(v | LED_BIT));
}

extern "C" int qbx_user_main(int argc, char** argv) {
  if (!io_Init()) {
    printf("blink: the I/O system does not start\n");
    return 1;
  }
  led(false); /* off before the pin becomes an output, so it starts dark */
  io_Out8(NULL, GPIO3_DIR, (uint8_t)(io_In8(NULL, GPIO3_DIR) | LED_BIT));
  io_Out8(NULL, LED_CROSSBAR, CROSSBAR_GPIO);

  printf("blink: %d blinks at 1 Hz\n", BLINKS);
  fflush(stdout);
  for (int i = 0; i < BLINKS; ++i) {
    led(true);
    delay_ms(HALF_PERIOD_MS);
    led(false);
    delay_ms(HALF_PERIOD_MS);
  }

  io_Out8(NULL, GPIO3_DIR, (uint8_t)(io_In8(NULL, GPIO3_DIR) & ~LED_BIT));
  io_Out8(NULL, LED_CROSSBAR, CROSSBAR_IDLE);
  io_Close();
  printf("blink: done\n");
  fflush(stdout);
  return 0;
}
