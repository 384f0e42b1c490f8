// Internal interface of the USB device driver: the routines that run at
// interrupt time and the state the driver's files share.
#ifndef QBX_USB_INTERNAL_H
#define QBX_USB_INTERNAL_H

#include "usb.h"

/* The DMA block of the controller's packet buffers (conventional memory). */
extern int dma_handle;     /* DPMI selector of the block, -1 while none */
extern uint32_t dma_addr;  /* its physical address */

// Interrupt handler and bus events.
extern "C" int USB_ISR(int irq, void* data);
int usb_Reset(usb_device* dev);

// Control endpoint (endpoint 0) and the standard requests.
void EP0_SetupHandler(usb_device* dev);
void EP0_InHandler(usb_device* dev);
void EP0_OutHandler(usb_device* dev);
bool USB_Standard_Request(usb_device* dev);  // false: no handler answered

// Answers to the current control request.
void ep0_send(usb_device* dev, const uint8_t* data, unsigned len);  // IN data stage
// OUT data stage of `len` bytes; the first `room` of them are stored at dst.
void ep0_receive(usb_device* dev, uint8_t* dst, unsigned room, unsigned len);
void ep0_ack(usb_device* dev);    // zero-length status on endpoint 0 IN
void ep0_stall(usb_device* dev);  // protocol stall of the request

// CDC class requests and the serial-state notification.
bool USB_CDC_Request(usb_device* dev);  // false: no handler answered
void EP1_InHandler(usb_device* dev);
void cdc_reset_notification(void);      // the next notification packet is a header
void cdc_forget_line_coding(void);      // newly configured or reset: no line coding set since

// Bulk data path and the halt feature of the bulk endpoints.
void EP2_InHandler(usb_device* dev);
void EP2_OutHandler(usb_device* dev);
void bulk_reset(void);                          // a bus reset ends the packet in flight
bool bulk_halted(int ep_address);               // endpoint 0x82 or 0x02 halted
void bulk_set_halt(usb_device* dev, int ep_address);
void bulk_clear_halt(usb_device* dev, int ep_address);
void bulk_end_halts(usb_device* dev);          // no endpoint is halted any more, in the controller too
// Bulk OUT may be unarmed with no completion to come (see bulk.cpp).
extern volatile uint8_t ep2_out_parked;

// Board lines: frame-tick countdown of the activity LEDs.
void usb_led_tick(void);
// Called at every frame tick while set (boot_request.cpp: the host's request
// to go back to the boot loader); NULL while nothing watches the frames.
extern void (*volatile usb_frame_hook)(usb_device* dev);
void usb_boot_request_tick(usb_device* dev);
extern "C" void USB_Disconnect_end(void);

// Each file locks the code and data it runs at interrupt time.
void usb_lock_pins(void);
void usb_lock_control(void);
void usb_lock_cdc(void);
void usb_lock_bulk(void);
void usb_lock_isr(void);
void usb_lock_device(void);

// The data interface is usable: configured, or configured and ready.
inline bool usb_configured(const usb_device* dev) {
  return dev->state == USB_STATE_CONFIGURED || dev->state == USB_STATE_READY;
}

#endif /* QBX_USB_INTERNAL_H */
