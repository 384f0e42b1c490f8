/*
 * A first program for the board: it blinks the status LED (GPIO port 3,
 * bit 1, lit while the pin is driven low) and reports each blink with the
 * board's clock, on the console and on the board's USB serial port, where
 * `qbxload run build/myprog.exe --monitor` shows it. The boot loader starts
 * it as _zembrio.exe. An argument sets the number of blinks (default 5).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "com.h"
#include "common.h"
#include "io.h"

#define GPIO3_DATA 0xF20C   /* GPIO port 3 data register */
#define GPIO3_DIR 0xF20E    /* GPIO port 3 direction register, bit set = output */
#define LED_BIT 0x02        /* bit 1, active low */
#define LED_CROSSBAR 0xAA9  /* crossbar register of the LED pin */
#define CROSSBAR_GPIO 1     /* the pin is driven as a GPIO */
#define CROSSBAR_IDLE 8     /* the pin is let go */
#define HOST_WAIT_MS 3000   /* how long to wait for a host on the USB port */

static com_port* usb;

static void led(bool on) {
  uint8_t v = io_In8(NULL, GPIO3_DATA);
  io_Out8(NULL, GPIO3_DATA, on ? (uint8_t)(v & ~LED_BIT) : (uint8_t)(v | LED_BIT));
}

/* A host has the USB serial port open: the device is configured and the
 * host holds DTR up (it drops it when it closes the port, and then reads
 * nothing more). */
static bool host_open(void) {
  return usb && com_Ready(usb) && (com_GetControlLineState(usb) & USB_CTRL_LINE_DTR) != 0;
}

/* A line to the console, and to the USB serial port while a host has it open. */
static void say(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
  if (host_open()) {
    com_Send(usb, line, (int)strlen(line));
    com_Send(usb, "\r\n", 2);
  }
}

int main(int argc, char** argv) {
  int blinks = argc > 1 ? atoi(argv[1]) : 5;
  char line[80];
  if (!io_Init()) {
    printf("myprog: the I/O system does not start\n");
    return 1;
  }
  /* The USB serial port (COM port 10): cable sense and bus switch on GPIO
   * port 7, pins 0 and 1. A host that opens the port sets its line coding. */
  com_SetUSBPins(7, 0, 7, 1);
  usb = com_Init(COM_PORT_USB);
  /* qbxload run of the next build restarts the board into its boot loader
   * (the host sets 1200 bit/s and drops DTR), even while this program runs. */
  if (usb) com_EnableBootRequest(usb);
  uint32_t start = timer_nowtime();
  while (usb && !com_Ready(usb) && timer_nowtime() - start < HOST_WAIT_MS) delay_ms(10);

  led(false); /* off before the pin becomes an output, so it starts dark */
  io_Out8(NULL, GPIO3_DIR, (uint8_t)(io_In8(NULL, GPIO3_DIR) | LED_BIT));
  io_Out8(NULL, LED_CROSSBAR, CROSSBAR_GPIO);
  for (int i = 0; i < blinks; ++i) {
    led(true);
    snprintf(line, sizeof line, "myprog: blink %d at %lu ms", i + 1, (unsigned long)(timer_nowtime() - start));
    say(line);
    delay_ms(250);
    led(false);
    delay_ms(250);
  }
  io_Out8(NULL, GPIO3_DIR, (uint8_t)(io_In8(NULL, GPIO3_DIR) & ~LED_BIT));
  io_Out8(NULL, LED_CROSSBAR, CROSSBAR_IDLE);

  say("myprog: done");
  if (usb) {
    /* The last line leaves before the port closes, if a host reads it: with
     * nobody there the flush would wait for ever. */
    if (host_open()) com_FlushWFIFO(usb);
    com_Close(usb);
  }
  io_Close();
  return 0;
}
