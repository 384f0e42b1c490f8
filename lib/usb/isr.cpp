// The controller's interrupt handler: bus events (reset, frame tick,
// suspend) handled here, endpoint events passed to the endpoint handlers.
#include <stddef.h>

#include "io.h"
#include "irq.h"
#include "usb_internal.h"

namespace {

// The state a suspend interrupted: a suspended device keeps its address
// and configuration, and the resume gives them back. 0 while none.
volatile int state_before_suspend;

// Clears one event bit in the controller (write 1 to clear).
void ack(usb_device* dev, uint32_t bit) { io_Out32(NULL, dev->int_status_port, bit); }

}  // namespace

extern "C" int USB_ISR(int irq, void* data) {
  usb_device* dev = (usb_device*)data;
  const uint32_t status = io_In32(NULL, dev->int_status_port);
  if (status == 0) return ISR_NONE;

  // Every set bit of the word is served, also one that the bus reset has
  // already cleared in the register: a SETUP that came with the reset is
  // still handled after it.
  if (status & USB_INT_BUS_RESET) {
    ack(dev, USB_INT_RESET_CLEAR);
    usb_Reset(dev);
  }
  if (status & USB_INT_SOF) {
    ack(dev, USB_INT_SOF);
    if (dev->addr_pending) {
      io_Out8(NULL, dev->addr_port, (uint8_t)(dev->dev_addr | USB_DEV_ADDR_ENABLE));
      dev->addr_pending = 0;
    }
    usb_led_tick();
    if (usb_frame_hook) usb_frame_hook(dev);
  }
  if (status & USB_INT_SUSPEND) {
    ack(dev, USB_INT_SUSPEND);
    dev->desc_requested = 0;
    if (dev->state != USB_STATE_POWERED) state_before_suspend = dev->state;
    dev->state = USB_STATE_POWERED;
    TX_LED_OFF();
    RX_LED_OFF();
  }
  if (status & USB_INT_RESUME) {
    ack(dev, USB_INT_RESUME);
    if (dev->state == USB_STATE_POWERED && state_before_suspend != 0) dev->state = state_before_suspend;
    state_before_suspend = 0;
  }
  if (status & USB_INT_BIT4) ack(dev, USB_INT_BIT4);
  // The completions of endpoint 0 are served before a SETUP seen in the
  // same word: they belong to packets armed before that SETUP, and served
  // after it they would be taken for the new transfer's first packet.
  if (status & USB_INT_EP0_OUT) {
    ack(dev, USB_INT_EP0_OUT);
    EP0_OutHandler(dev);
  }
  if (status & USB_INT_EP0_IN) {
    ack(dev, USB_INT_EP0_IN);
    EP0_InHandler(dev);
  }
  if (status & USB_INT_EP0_SETUP) {
    ack(dev, USB_INT_EP0_SETUP);
    EP0_SetupHandler(dev);
  }
  if (status & USB_INT_EP1_OUT) ack(dev, USB_INT_EP1_OUT);
  if (status & USB_INT_EP1_IN) {
    ack(dev, USB_INT_EP1_IN);
    EP1_InHandler(dev);
  }
  if (status & USB_INT_EP2_OUT) {
    ack(dev, USB_INT_EP2_OUT);
    EP2_OutHandler(dev);
  }
  if (status & USB_INT_EP2_IN) {
    ack(dev, USB_INT_EP2_IN);
    dev->ep2_in_busy = 0;
    EP2_InHandler(dev);
  }
  if (status & USB_INT_EP3_OUT) ack(dev, USB_INT_EP3_OUT);
  if (status & USB_INT_EP3_IN) ack(dev, USB_INT_EP3_IN);
  return ISR_HANDLED;
}
extern "C" void USB_ISR_end(void) {}

int usb_Reset(usb_device* dev) {
  if (!dev->in_use) return 0;
  dev->dev_addr = 0;
  dev->addr_pending = 0;
  io_Out8(NULL, dev->addr_port, USB_DEV_ADDR_ENABLE);
  SetEPnDLR(dev, 0, USB_DLR_SETUP, DLR_READY);
  SetEPnDLR(dev, 0, USB_DLR_IN, DLR_DISARM);
  SetEPnDLR(dev, 0, USB_DLR_OUT, DLR_DISARM);
  SetEPnDLR(dev, 1, USB_DLR_IN, DLR_DISARM);
  SetEPnDLR(dev, 2, USB_DLR_OUT, DLR_DISARM);
  SetEPnDLR(dev, 2, USB_DLR_IN, DLR_DISARM);
  ClearQueue(dev->rxq);
  ClearQueue(dev->txq);
  // The disarmed bulk IN packet will never be reported sent: forget it, or
  // the transmit path would wait for it for ever.
  dev->ep2_in_busy = 0;
  bulk_reset();
  cdc_reset_notification();
  cdc_forget_line_coding();
  state_before_suspend = 0;
  dev->state = USB_STATE_DEFAULT;
  return 1;
}
void usb_Reset_end(void) {}

void usb_lock_isr(void) {
  DPMI_LOCK_CODE(USB_ISR);
  DPMI_LOCK_CODE(usb_Reset);
  dpmi_LockData((void*)&state_before_suspend, sizeof state_before_suspend);
}
