// The USB device record and its life cycle: creating, starting and stopping
// the controller, the packet buffers in conventional memory, the device
// state.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "io.h"
#include "irq.h"
#include "kavrin.h"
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

constexpr uint32_t PARAGRAPH = 16;  // DOS memory is allocated in paragraphs

// One io_Init reference belongs to the device from CreateUSBDevice until
// usb_Close or a failed usb_Init hands it back.
bool io_ref_held;

void release_io_ref(void) {
  if (!io_ref_held) return;
  io_ref_held = false;  // io_Close counts down even when a step fails
  io_Close();
}

// Fills in the register ports of the record and of its four endpoints.
void set_ports(usb_device* dev) {
  const uint16_t a = dev->addr;
  dev->addr_port = (uint16_t)(a + USB_REG_DEV_ADDR);
  dev->ctrl_port = (uint16_t)(a + USB_REG_CTRL);
  dev->frame_port = (uint16_t)(a + USB_REG_FRAME);
  dev->int_enable_port = (uint16_t)(a + USB_REG_INT_ENABLE);
  dev->int_status_port = (uint16_t)(a + USB_REG_INT_STATUS);
  dev->misc_port = (uint16_t)(a + USB_REG_MISC);
  for (int n = 0; n < USB_EP_COUNT; ++n) {
    usb_ep* ep = &dev->ep[n];
    memset(ep, 0, sizeof *ep);
    if (n == 0) {
      ep->ctl_port = (uint16_t)(a + USB_REG_EP0_CTL);
      ep->setup_dlr_port = (uint16_t)(a + USB_REG_SETUP_DLR);
      ep->setup_buf_port = (uint16_t)(a + USB_REG_SETUP_BUF);
    } else {
      ep->in_ctl_port = (uint16_t)(a + USB_REG_EPN_IN_CTL(n));
      ep->out_ctl_port = (uint16_t)(a + USB_REG_EPN_OUT_CTL(n));
    }
    ep->in_dlr_port = (uint16_t)(a + USB_REG_IN_DLR(n));
    ep->out_dlr_port = (uint16_t)(a + USB_REG_OUT_DLR(n));
    ep->in_buf_port = (uint16_t)(a + USB_REG_IN_BUF(n));
    ep->out_buf_port = (uint16_t)(a + USB_REG_OUT_BUF(n));
  }
}

// Resets the controller; the reset bit reads 1 until the reset is done.
void reset_controller(usb_device* dev) {
  io_Out8(NULL, dev->ctrl_port, USB_CTRL_RESET);
  while (io_In8(NULL, dev->ctrl_port) & USB_CTRL_RESET) plat_pause();
}

void set_ctrl_bits(usb_device* dev, uint8_t bits, bool on) {
  uint8_t v = io_In8(NULL, dev->ctrl_port);
  io_Out8(NULL, dev->ctrl_port, on ? (uint8_t)(v | bits) : (uint8_t)(v & ~bits));
}

// The CPU-side packet buffers, in the order they are allocated.
struct buffer_slot {
  int ep;
  enum { SETUP, IN, OUT } which;
  uint32_t size;
  uint32_t dma_offset;
};
constexpr buffer_slot BUFFERS[] = {
    {0, buffer_slot::SETUP, USB_EP0_MAXP, USB_DMA_SETUP},
    {0, buffer_slot::IN, USB_EP0_MAXP, USB_DMA_EP0_IN},
    {0, buffer_slot::OUT, USB_EP0_MAXP, USB_DMA_EP0_OUT},
    {1, buffer_slot::IN, USB_EP1_MAXP, USB_DMA_EP1_IN},
    {2, buffer_slot::IN, USB_EP2_MAXP, USB_DMA_EP2_IN},
    {2, buffer_slot::OUT, USB_EP2_MAXP, USB_DMA_EP2_OUT},
};

uint8_t** buffer_of(usb_device* dev, const buffer_slot& b) {
  usb_ep* ep = &dev->ep[b.ep];
  return b.which == buffer_slot::SETUP ? &ep->setup_buf : b.which == buffer_slot::IN ? &ep->in_buf : &ep->out_buf;
}
uint32_t* phys_of(usb_device* dev, const buffer_slot& b) {
  usb_ep* ep = &dev->ep[b.ep];
  return b.which == buffer_slot::SETUP ? &ep->setup_phys : b.which == buffer_slot::IN ? &ep->in_phys : &ep->out_phys;
}
uint16_t buf_port_of(usb_device* dev, const buffer_slot& b) {
  usb_ep* ep = &dev->ep[b.ep];
  return b.which == buffer_slot::SETUP ? ep->setup_buf_port : b.which == buffer_slot::IN ? ep->in_buf_port : ep->out_buf_port;
}

void free_buffers(usb_device* dev) {
  for (const buffer_slot& b : BUFFERS) {
    uint8_t** p = buffer_of(dev, b);
    ker_Mfree(*p);
    *p = NULL;
  }
}

bool alloc_buffers(usb_device* dev) {
  for (const buffer_slot& b : BUFFERS) {
    uint8_t* p = (uint8_t*)ker_Malloc(b.size);
    if (p == NULL) {
      free_buffers(dev);
      return false;
    }
    memset(p, 0, b.size);
    *buffer_of(dev, b) = p;
  }
  uint32_t phys = 0;
  int sel = dma_Alloc(USB_DMA_SIZE, &phys);
  if (sel < 0) {
    free_buffers(dev);
    return false;
  }
  dma_handle = sel;
  dma_addr = phys;
  return true;
}

// Code and data the interrupt handler runs on, locked once per process.
void lock_handler(void) {
  static bool locked = false;
  if (locked) return;
  usb_lock_device();
  usb_lock_control();
  usb_lock_cdc();
  usb_lock_bulk();
  usb_lock_isr();
  usb_lock_pins();
  dpmi_LockData(&desc_Device, sizeof desc_Device);
  dpmi_LockData(&desc_Config_Set, sizeof desc_Config_Set);
  for (int i = 0; i < USB_STRING_COUNT; ++i) dpmi_LockData(&StringDescTable[i], sizeof StringDescTable[i]);
  locked = true;
}

}  // namespace

int dma_handle = -1;
uint32_t dma_addr;

extern "C" {

void SetEPnDLR(usb_device* dev, int ep, int kind, uint32_t value) {
  if (ep < 0 || ep >= USB_EP_COUNT) return;
  uint16_t port;
  switch (kind) {
    case USB_DLR_IN: port = dev->ep[ep].in_dlr_port; break;
    case USB_DLR_OUT: port = dev->ep[ep].out_dlr_port; break;
    case USB_DLR_SETUP: port = dev->ep[ep].setup_dlr_port; break;
    default: return;
  }
  if (port == 0) return;  // no such register on this endpoint
  // Bulk OUT left unarmed (disarmed, bus reset): a later read of the byte
  // stream must look whether to arm it again.
  if (ep == 2 && kind == USB_DLR_OUT && !(value & DLR_READY)) ep2_out_parked = 1;
  io_Out32(NULL, port, value);
}
void SetEPnDLR_end(void) {}

}  // extern "C"

void usb_lock_device(void) {
  DPMI_LOCK_CODE(SetEPnDLR);
  dpmi_LockData(&dma_handle, sizeof dma_handle);
  dpmi_LockData(&dma_addr, sizeof dma_addr);
}

extern "C" {

int dma_Alloc(uint32_t size, uint32_t* phys) {
  int sel = -1;
  int seg = dpmi_allocate_dos_memory((size + PARAGRAPH - 1) / PARAGRAPH, &sel);
  if (seg == -1) return -1;
  *phys = (uint32_t)seg * PARAGRAPH;
  return sel;
}

bool dma_Free(int selector) {
  if (selector < 0) return false;
  return dpmi_free_dos_memory((uint16_t)selector) == 0;
}

usb_device* CreateUSBDevice(void) {
  usb_device* dev = (usb_device*)ker_Malloc(sizeof(usb_device));
  if (dev == NULL) return NULL;
  if (!io_Init()) {
    err_print("%s: Init IO lib error!!\n", "CreateUSBDevice");
    ker_Mfree(dev);
    return NULL;
  }
  uint16_t addr = kvx_GetUSBDevAddr();
  int irq = kvx_GetUSBDevIRQ();
  if (addr == 0 || irq == 0) {  // no controller on this chip
    io_Close();
    ker_Mfree(dev);
    return NULL;
  }
  memset(dev, 0, sizeof *dev);
  dev->addr = addr;
  dev->irq = irq;
  dev->state = USB_STATE_CREATED;
  dev->timeout = -1;
  dev->rxq = CreateQueue(USB_QUEUE_SIZE);
  dev->txq = dev->rxq != NULL ? CreateQueue(USB_QUEUE_SIZE) : NULL;
  if (dev->txq == NULL) {
    DestoryQueue(dev->rxq);
    io_Close();
    ker_Mfree(dev);
    return NULL;
  }
  set_ports(dev);
  io_ref_held = true;
  set_gpio_config_addr(USB_GPIO_CONFIG_DEFAULT);
  set_tx_led(USB_LED_PORT, USB_TX_LED_PIN);
  set_rx_led(USB_LED_PORT, USB_RX_LED_PIN);
  TX_LED_OFF();
  RX_LED_OFF();
  return dev;
}

bool usb_Init(usb_device* dev) {
  if (dev == NULL) return false;
  if (dev->in_use == 1) return true;
  if (!irq_Init()) {
    err_print("%s: IRQ init fail.\n", "usb_Init");
    release_io_ref();
    return false;
  }
  lock_handler();
  reset_controller(dev);

  if (!alloc_buffers(dev)) {
    err_print("%s: Alloc endpoint buffers error!!\n", "usb_Init");
    irq_Close();
    release_io_ref();
    return false;
  }
  for (const buffer_slot& b : BUFFERS) {
    *phys_of(dev, b) = dma_addr + b.dma_offset;
    io_Out32(NULL, buf_port_of(dev, b), *phys_of(dev, b));
  }
  io_Out16(NULL, dev->ep[0].ctl_port, USB_EP0_CTL_VALUE);
  io_Out16(NULL, dev->ep[1].in_ctl_port, USB_EP1_IN_CTL_VALUE);
  io_Out16(NULL, dev->ep[2].in_ctl_port, USB_EP2_CTL_VALUE);
  io_Out16(NULL, dev->ep[2].out_ctl_port, USB_EP2_CTL_VALUE);
  SetEPnDLR(dev, 0, USB_DLR_SETUP, DLR_READY);

  io_Out8(NULL, dev->addr_port, USB_DEV_ADDR_ENABLE);
  while (!(io_In8(NULL, dev->addr_port) & USB_DEV_ADDR_ENABLE)) plat_pause();
  io_Out32(NULL, dev->int_status_port, USB_INT_CLEAR_ALL);

  io_DisableINT();
  set_ctrl_bits(dev, USB_CTRL_INT_ENABLE, false);
  irq_Setting(dev->irq, IRQ_MASK_LINE);
  bool installed = irq_InstallISR(dev->irq, USB_ISR, dev) != 0;
  if (installed) {
    io_Out32(NULL, dev->int_enable_port, USB_INT_ENABLE_MASK);
    set_ctrl_bits(dev, USB_CTRL_INT_ENABLE, true);
  }
  io_RestoreINT();
  if (!installed) {
    // Without its handler the controller would never be served: undo.
    err_print("%s: install ISR fail.\n", "usb_Init");
    reset_controller(dev);
    dma_Free(dma_handle);
    dma_handle = -1;
    free_buffers(dev);
    irq_Close();
    release_io_ref();
    return false;
  }
  dev->state = USB_STATE_POWERED;
  dev->in_use = 1;
  USB_Connect();
  return true;
}

void usb_Close(usb_device* dev) {
  if (dev == NULL) {
    err_print("%s: USB device is null.\n", "usb_Close");
    return;
  }
  usb_DisableBootRequest(dev);  // the record goes: nothing may watch it any more
  if (dev->in_use) {
    io_DisableINT();
    set_ctrl_bits(dev, USB_CTRL_INT_ENABLE, false);
    irq_UninstallISR(dev->irq, dev);
    io_RestoreINT();
    irq_Close();
    reset_controller(dev);
    if (!dma_Free(dma_handle)) err_print("%s: Free DMA buffer fail!!\n", "usb_Close");
    dma_handle = -1;
    free_buffers(dev);
    if (!io_Close()) err_print("%s: Close IO lib error!!\n", "usb_Close");
    io_ref_held = false;
    dev->state = USB_STATE_POWERED;
    dev->in_use = 0;
    USB_Disconnect();
  } else if (io_ref_held) {
    // Never started: hand back the reference CreateUSBDevice took.
    if (!io_Close()) err_print("%s: Close IO lib error!!\n", "usb_Close");
    io_ref_held = false;
  }
  DestoryQueue(dev->rxq);
  DestoryQueue(dev->txq);
  ker_Mfree(dev);
}

int usb_State(usb_device* dev) {
  if (dev == NULL) {
    err_print("%s: USB device is null.\n", "usb_State");
    return 0;
  }
  return dev->state;
}

bool usb_Ready(usb_device* dev) {
  if (dev == NULL) {
    err_print("%s: USB device is null.\n", "usb_Ready");
    return false;
  }
  return dev->state == USB_STATE_READY;
}

}  // extern "C"
