/*
 * usb_echo: the board's USB serial port (COM port 10) as an echo service.
 * Every byte the host sends comes back at once, letters upper-cased; a line
 * that reads "quit" ends the program.
 *
 * On the host: open the board's serial port (/dev/ttyACM0, or the pty of
 * the virtual board) in raw mode and type. `qbxload run NEW.exe` replaces
 * the program without a reset by hand: it asks the board to restart into
 * its boot loader.
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "com.h"

#define LINE_MAX 80

/* A line ends at CR or LF; the LF of a CR LF ends an empty line. */
static bool is_quit(const char* line, int length) {
  return length == 4 && memcmp(line, "quit", 4) == 0;
}

extern "C" int qbx_user_main(int argc, char** argv) {
  /* The board's cable-sense input and bus switch: GPIO port 7, pins 0 and 1. */
  com_SetUSBPins(7, 0, 7, 1);
  com_port* usb = com_Init(COM_PORT_USB);
  if (usb == NULL) {
    printf("usb_echo: cannot open the USB serial port\n");
    return 1;
  }
  com_SetTimeOut(usb, -1); /* wait for the host as long as it takes */
  /* qbxload can restart the board into its boot loader for the next upload
   * (the host sets 1200 bit/s and drops DTR), even while we wait in a read. */
  com_EnableBootRequest(usb);
  printf("usb_echo: ready on COM port %d\n", COM_PORT_USB);
  fflush(stdout);

  char line[LINE_MAX];
  int length = 0;   /* bytes of the current line, up to LINE_MAX */
  long echoed = 0;
  for (;;) {
    int c = com_Read(usb);
    if (c == 0xFFFF) continue; /* only with a time-out set */
    /* The host only sends after it has set the line coding, so the port
     * is ready by now; a byte that does not fit waits for room. */
    com_Write(usb, (uint8_t)toupper(c));
    ++echoed;
    if (c == '\r' || c == '\n') {
      if (is_quit(line, length)) break;
      length = 0;
    } else if (length < LINE_MAX) {
      line[length++] = (char)c;
    }
  }
  com_FlushWFIFO(usb); /* the last echo leaves before the port closes */
  com_Close(usb);
  printf("usb_echo: quit after %ld bytes\n", echoed);
  fflush(stdout);
  return 0;
}
