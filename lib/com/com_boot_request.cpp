// The host's request to go back to the boot loader, for a program that
// holds the USB serial port through the facade (usb_EnableBootRequest).
#include <stdarg.h>
#include <stdio.h>

#include "com.h"

static void err_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

extern "C" bool com_EnableBootRequest(com_port* port) {
  if (port == NULL || port->number != COM_PORT_USB) {
    err_print("%s: not the USB serial port.\n", "com_EnableBootRequest");
    return false;
  }
  return usb_EnableBootRequest((usb_device*)port->device);
}
