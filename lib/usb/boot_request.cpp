// The host's request to go back to the boot loader, for user programs that
// keep the USB serial port open: the host sets the line to 1200 bit/s and
// drops DTR (a terminal program's "stty 1200" and close do exactly that).
// The line coding means nothing else to this device (no UART behind it), so
// 1200 bit/s with DTR low is free to carry the request; and unlike a break,
// it passes every host stack and a pseudo-terminal unchanged.
//
// The request is watched from the frame tick at interrupt time, so that a
// program blocked in a read still answers it. Once seen, the board waits a
// few frames (the status stage of the host's request goes out first), takes
// the device off the bus, asks for an upload session at the next start
// through the mailbox byte and pulses the reset line through the keyboard
// controller.
#include <stdarg.h>
#include <stdio.h>

#include "io.h"
#include "usb_internal.h"

namespace {

void err_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

constexpr uint16_t MAILBOX_PORT = 0xF21A;      // GPIO port 6 direction register, read and cleared at start-up
constexpr uint8_t MAILBOX_UPLOAD = 0x5A;       // the boot loader opens an upload session
constexpr uint16_t KBC_STATUS_PORT = 0x64;     // keyboard controller: status (read), command (write)
constexpr uint8_t KBC_STATUS_IBF = 0x02;       // input buffer full: a command is still being taken
constexpr uint8_t KBC_PULSE_RESET = 0xFE;      // pulse output-port line 0, the CPU's reset
constexpr int KBC_IBF_POLLS = 1000;            // a controller that never empties its buffer is not waited for
constexpr uint8_t REQUEST_FRAMES = 20;         // frames between the request and the reset
constexpr uint8_t REQUEST_ANSWERED = 0xFF;     // frames_since: the reset was pulsed

usb_device* volatile watched;     // the device whose host may ask; NULL while none
volatile uint8_t frames_since;    // frames since the request was seen; 0 while none

uint32_t line_rate(const usb_device* dev) {
  const uint8_t* r = dev->line_coding.dwDTERate;
  return (uint32_t)r[0] | (uint32_t)r[1] << 8 | (uint32_t)r[2] << 16 | (uint32_t)r[3] << 24;
}

}  // namespace

// Frame tick (every SOF, at interrupt time).
void usb_boot_request_tick(usb_device* dev) {
  if (dev != watched) return;
  const bool asked = line_rate(dev) == USB_BOOT_REQUEST_RATE && !(dev->control_line_state & USB_CTRL_LINE_DTR);
  if (frames_since == REQUEST_ANSWERED) {
    // A reset that did not come is asked for again only by a new request.
    if (!asked) frames_since = 0;
    return;
  }
  if (frames_since == 0) {
    if (asked) frames_since = 1;  // seen: it holds even if the host opens the port again meanwhile
    return;
  }
  if (++frames_since < REQUEST_FRAMES) return;
  frames_since = REQUEST_ANSWERED;
  USB_Disconnect();  // the host sees the device leave now, not when it stops answering
  io_Out8(NULL, MAILBOX_PORT, MAILBOX_UPLOAD);
  for (int i = 0; i < KBC_IBF_POLLS && (io_In8(NULL, KBC_STATUS_PORT) & KBC_STATUS_IBF); ++i) {
  }
  io_Out8(NULL, KBC_STATUS_PORT, KBC_PULSE_RESET);
}
void usb_boot_request_tick_end(void) {}

void (*volatile usb_frame_hook)(usb_device* dev);

extern "C" {

bool usb_EnableBootRequest(usb_device* dev) {
  if (dev == NULL) {
    err_print("%s: USB device is null.\n", "usb_EnableBootRequest");
    return false;
  }
  DPMI_LOCK_CODE(usb_boot_request_tick);
  dpmi_LockData((void*)&watched, sizeof watched);
  dpmi_LockData((void*)&frames_since, sizeof frames_since);
  dpmi_LockData((void*)&usb_frame_hook, sizeof usb_frame_hook);
  io_DisableINT();
  watched = dev;
  frames_since = 0;
  usb_frame_hook = usb_boot_request_tick;
  io_RestoreINT();
  return true;
}

void usb_DisableBootRequest(usb_device* dev) {
  if (dev == NULL) {
    err_print("%s: USB device is null.\n", "usb_DisableBootRequest");
    return;
  }
  io_DisableINT();
  if (watched == dev) {
    usb_frame_hook = NULL;
    watched = NULL;
    frames_since = 0;
  }
  io_RestoreINT();
}

}  // extern "C"
