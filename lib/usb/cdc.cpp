// CDC abstract-control-model requests (line coding, control lines, break)
// and the serial-state notification on endpoint 1 IN. The device stores
// what the host sets for the program; only the device state follows it.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "io.h"
#include "platform.h"
#include "usb_internal.h"

namespace {

void err_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

constexpr uint8_t REQ_CLASS_OUT = 0x21;  // class, interface, host-to-device
constexpr uint8_t REQ_CLASS_IN = 0xA1;   // class, interface, device-to-host

// CDC request codes.
enum {
  SET_LINE_CODING = 0x20,
  GET_LINE_CODING = 0x21,
  SET_CONTROL_LINE_STATE = 0x22,
  SEND_BREAK = 0x23,
};

// Serial-state notification: a header packet (bmRequestType 0xA1,
// SERIAL_STATE 0x20, interface 0, two bytes of data), then the two bytes.
constexpr uint8_t notification[USB_EP1_MAXP] = {0xA1, 0x20, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00};
constexpr uint32_t NOTIFY_STATE_LEN = 2;
volatile uint8_t Completed = 1;  // the next packet is a header
// The host set a line coding since the device was last configured: raising
// DTR then makes the device ready again (a host that reopens the port with
// unchanged settings sends no new Set_Line_Coding).
volatile uint8_t coding_since_config = 0;

unsigned min_u(unsigned a, unsigned b) { return a < b ? a : b; }

bool Set_Line_Coding(usb_device* dev) {
  if (dev->setup.bmRequestType != REQ_CLASS_OUT) return false;
  // Whatever the host announces beyond the 7 bytes of the record is read
  // and dropped, so the transfer still ends with its status stage.
  ep0_receive(dev, (uint8_t*)&dev->line_coding, sizeof dev->line_coding, dev->setup.wLength);
  // Only a configured device has a data interface to be ready on.
  if (usb_configured(dev)) {
    dev->state = USB_STATE_READY;
    coding_since_config = 1;
  }
  return true;
}
void Set_Line_Coding_end(void) {}

bool Get_Line_Coding(usb_device* dev) {
  if (dev->setup.bmRequestType != REQ_CLASS_IN) return false;
  ep0_send(dev, (const uint8_t*)&dev->line_coding, min_u(sizeof dev->line_coding, dev->setup.wLength));
  return true;
}
void Get_Line_Coding_end(void) {}

bool Set_Control_Line_State(usb_device* dev) {
  if (dev->setup.bmRequestType != REQ_CLASS_OUT) return false;
  dev->control_line_state = dev->setup.wValue;
  if (!(dev->setup.wValue & USB_CTRL_LINE_DTR)) {
    // The host program closed the port: no longer ready for data.
    if (dev->state == USB_STATE_READY) dev->state = USB_STATE_CONFIGURED;
  } else if (dev->state == USB_STATE_CONFIGURED && coding_since_config) {
    // Opened again with the line as it was set.
    dev->state = USB_STATE_READY;
  }
  ep0_ack(dev);
  return true;
}
void Set_Control_Line_State_end(void) {}

bool Send_Break(usb_device* dev) {
  if (dev->setup.bmRequestType != REQ_CLASS_OUT) return false;
  dev->break_value = dev->setup.wValue;
  ep0_ack(dev);
  return true;
}
void Send_Break_end(void) {}

}  // namespace

bool USB_CDC_Request(usb_device* dev) {
  switch (dev->setup.bRequest) {
    case SET_LINE_CODING: return Set_Line_Coding(dev);
    case GET_LINE_CODING: return Get_Line_Coding(dev);
    case SET_CONTROL_LINE_STATE: return Set_Control_Line_State(dev);
    case SEND_BREAK: return Send_Break(dev);
  }
  return false;
}
void USB_CDC_Request_end(void) {}

// Every completed packet calls this again, so once started the endpoint
// sends header and state alternately, as fast as the host polls it.
void EP1_InHandler(usb_device* dev) {
  usb_ep* ep = &dev->ep[1];
  TX_LED_ON();
  if (Completed) {
    memcpy(ep->in_buf, notification, sizeof notification);
    plat_dosmemput(ep->in_buf, USB_EP1_MAXP, ep->in_phys);
    SetEPnDLR(dev, 1, USB_DLR_IN, DLR_READY | USB_EP1_MAXP);
    Completed = 0;
  } else {
    ep->in_buf[0] = (uint8_t)(dev->serial_state & 0xFF);
    ep->in_buf[1] = (uint8_t)(dev->serial_state >> 8);
    plat_dosmemput(ep->in_buf, USB_EP1_MAXP, ep->in_phys);
    SetEPnDLR(dev, 1, USB_DLR_IN, DLR_READY | NOTIFY_STATE_LEN);
    Completed = 1;
  }
}
void EP1_InHandler_end(void) {}

// A bus reset drops the packet in flight: start again with a header.
void cdc_reset_notification(void) { Completed = 1; }
void cdc_reset_notification_end(void) {}

void cdc_forget_line_coding(void) { coding_since_config = 0; }
void cdc_forget_line_coding_end(void) {}

void usb_lock_cdc(void) {
  DPMI_LOCK_CODE(Set_Line_Coding);
  DPMI_LOCK_CODE(Get_Line_Coding);
  DPMI_LOCK_CODE(Set_Control_Line_State);
  DPMI_LOCK_CODE(Send_Break);
  DPMI_LOCK_CODE(USB_CDC_Request);
  DPMI_LOCK_CODE(EP1_InHandler);
  DPMI_LOCK_CODE(cdc_reset_notification);
  DPMI_LOCK_CODE(cdc_forget_line_coding);
  dpmi_LockData((void*)&Completed, sizeof Completed);
  dpmi_LockData((void*)&coding_since_config, sizeof coding_since_config);
  dpmi_LockData((void*)notification, sizeof notification);
}

extern "C" {

usb_line_coding* usb_GetLineCoding(usb_device* dev) {
  if (dev == NULL) {
    err_print("%s: USB device is null.\n", "usb_GetLineCoding");
    return NULL;
  }
  return &dev->line_coding;
}

uint16_t usb_GetControlLineState(usb_device* dev) {
  if (dev == NULL) {
    err_print("%s: USB device is null.\n", "usb_GetControlLineState");
    return 0xFFFF;
  }
  return dev->control_line_state;
}

void usb_SetSerialState(usb_device* dev, uint16_t state) {
  if (dev == NULL) return;
  dev->serial_state = state;
  // The endpoint's buffers exist only while the device is started.
  if (!dev->in_use) return;
  io_DisableINT();
  // Once running, the notification carries the current state by itself:
  // start it only while the endpoint is idle (nothing armed, no completion
  // waiting for the handler), or two packets would race for the buffer.
  bool armed = (io_In32(NULL, dev->ep[1].in_dlr_port) & DLR_READY) != 0;
  bool completing = (io_In32(NULL, dev->int_status_port) & USB_INT_EP1_IN) != 0;
  if (!armed && !completing) EP1_InHandler(dev);
  io_RestoreINT();
}

}  // extern "C"
