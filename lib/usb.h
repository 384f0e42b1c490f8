/*
 * usb: the chip's USB full-speed device controller as a CDC-ACM virtual
 * serial port.
 *
 * The host sees a modem-class COM port; the program reads and writes a byte
 * stream. Life cycle: CreateUSBDevice -> usb_SetUSBPins -> usb_Init ->
 * (usb_SetTimeOut, poll usb_Ready, data path) -> usb_Close. There is one
 * controller and one device record per process.
 *
 * The controller moves packets by bus-master DMA from buffers in
 * conventional memory; the driver keeps a CPU-side copy of each buffer and
 * copies whole buffers in and out.
 */
#ifndef QBX_USB_H
#define QBX_USB_H

#include <stdbool.h>
#include <stdint.h>

#include "queue.h"
#include "usb_desc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- controller registers (offsets from the I/O base) ----------------- */
#define USB_REG_DEV_ADDR     0x00  /* 8: device address */
#define   USB_DEV_ADDR_ENABLE  0x80  /* device enabled on the bus */
#define   USB_DEV_ADDR_MASK    0x7F  /* the USB address */
#define USB_REG_CTRL         0x02  /* 8: control */
#define   USB_CTRL_INT_ENABLE  0x01  /* interrupt output enabled */
#define   USB_CTRL_RESET       0x02  /* controller reset; reads 1 until done */
#define USB_REG_FRAME        0x06  /* 16: frame number */
#define   USB_FRAME_MASK       0x0FFF
#define USB_REG_INT_ENABLE   0x08  /* 32: interrupt enable */
#define USB_REG_INT_STATUS   0x0C  /* 32: interrupt status, write 1 to clear */
#define USB_REG_MISC         0x68  /* recorded, never accessed */
#define USB_REG_EP0_CTL      0x10  /* 16: endpoint 0 control */
#define USB_REG_EPN_OUT_CTL(n) (0x0E + 4 * (n))  /* 16: endpoint n >= 1 OUT control */
#define USB_REG_EPN_IN_CTL(n)  (0x10 + 4 * (n))  /* 16: endpoint n >= 1 IN control */
#define USB_REG_SETUP_DLR    0x20  /* 32: endpoint 0 SETUP data length */
#define USB_REG_OUT_DLR(n)   (0x24 + 8 * (n))    /* 32: endpoint n OUT data length */
#define USB_REG_IN_DLR(n)    (0x28 + 8 * (n))    /* 32: endpoint n IN data length */
#define USB_REG_SETUP_BUF    0x44  /* 32: endpoint 0 SETUP buffer address */
#define USB_REG_OUT_BUF(n)   (0x48 + 8 * (n))    /* 32: endpoint n OUT buffer address */
#define USB_REG_IN_BUF(n)    (0x4C + 8 * (n))    /* 32: endpoint n IN buffer address */

/* Endpoint control words: bits 10..0 max packet size, 12..11 transfer type
 * (USB encoding), bit 13 enable. */
#define USB_EPCTL_ENABLE      0x2000
#define USB_EPCTL_TYPE_SHIFT  11
#define USB_EPCTL_CONTROL     (0u << USB_EPCTL_TYPE_SHIFT)
#define USB_EPCTL_BULK        (2u << USB_EPCTL_TYPE_SHIFT)
#define USB_EPCTL_INTERRUPT   (3u << USB_EPCTL_TYPE_SHIFT)
#define USB_EP0_CTL_VALUE     (USB_EPCTL_ENABLE | USB_EPCTL_CONTROL | USB_EP0_MAXP)    /* 0x2008 */
#define USB_EP1_IN_CTL_VALUE  (USB_EPCTL_ENABLE | USB_EPCTL_INTERRUPT | USB_EP1_MAXP)  /* 0x3808 */
#define USB_EP2_CTL_VALUE     (USB_EPCTL_ENABLE | USB_EPCTL_BULK | USB_EP2_MAXP)       /* 0x3040 */

/* Data-length register (DLR) command word. */
#define DLR_READY   0x80000000u  /* buffer handed to the controller; reads 1 until done */
#define DLR_STALL   0x40000000u  /* answer STALL */
#define DLR_STATUS  0x20000000u  /* zero-length status handshake */
#define DLR_LENGTH  0x0000FFFFu  /* IN: bytes to send; OUT: size accepted, then received */
#define DLR_DISARM      0u
#define DLR_HANDSHAKE   (DLR_READY | DLR_STATUS)  /* 0xA0000000 */
#define DLR_STALL_CMD   (DLR_READY | DLR_STALL)   /* 0xC0000000 */

/* SetEPnDLR kinds. */
#define USB_DLR_IN    0
#define USB_DLR_OUT   1
#define USB_DLR_SETUP 2

/* Interrupt status (and enable) bits. */
#define USB_INT_BUS_RESET   0x00001
#define USB_INT_SOF         0x00002  /* frame tick */
#define USB_INT_SUSPEND     0x00004
#define USB_INT_RESUME      0x00008  /* resume signalling after a suspend */
#define USB_INT_BIT4        0x00010  /* enabled, no action */
#define USB_INT_EP0_SETUP   0x00100
#define USB_INT_EP0_OUT     0x00200
#define USB_INT_EP0_IN      0x00400
#define USB_INT_EP1_OUT     0x00800  /* endpoint not configured */
#define USB_INT_EP1_IN      0x01000  /* notification sent */
#define USB_INT_EP2_OUT     0x02000
#define USB_INT_EP2_IN      0x04000
#define USB_INT_EP3_OUT     0x08000  /* endpoint not configured */
#define USB_INT_EP3_IN      0x10000  /* endpoint not configured */
#define USB_INT_ENABLE_MASK 0x771F   /* bits 0..4, 8..10, 12..14 */
#define USB_INT_RESET_CLEAR 0x1FF1F  /* what a bus reset clears: bits 0..4, 8..16 */
#define USB_INT_CLEAR_ALL   0xFFFFFFFFu

/* Packet sizes and the DMA block. */
#define USB_EP0_MAXP   8
#define USB_EP1_MAXP   8
#define USB_EP2_MAXP   64
#define USB_EP_COUNT   4
#define USB_DMA_SETUP   0    /* offsets in the DMA block */
#define USB_DMA_EP0_IN  8
#define USB_DMA_EP0_OUT 16
#define USB_DMA_EP1_IN  24
#define USB_DMA_EP2_IN  32
#define USB_DMA_EP2_OUT 96
#define USB_DMA_SIZE    160

#define USB_QUEUE_SIZE     4096
#define USB_RX_HEADROOM    1024  /* re-arm bulk OUT only while more is free */
#define USB_LED_TICKS      100   /* frames an activity LED stays lit */

/* Board lines: the GPIO block's default base, and the activity LEDs that
 * CreateUSBDevice sets up (GPIO port 7, active low). */
#define USB_GPIO_CONFIG_DEFAULT 0x0D00
#define USB_LED_PORT   7
#define USB_TX_LED_PIN 2
#define USB_RX_LED_PIN 3

/* Device states (there is no 1 or 6). */
#define USB_STATE_CREATED    0
#define USB_STATE_POWERED    2
#define USB_STATE_DEFAULT    3
#define USB_STATE_ADDRESS    4
#define USB_STATE_CONFIGURED 5
#define USB_STATE_READY      7  /* the host has set the line coding */

/* Control lines of Set_Control_Line_State. */
#define USB_CTRL_LINE_DTR 0x0001
#define USB_CTRL_LINE_RTS 0x0002

/* ---- records ------------------------------------------------------------ */

/* The last SETUP packet, decoded. */
typedef struct usb_setup {
  uint8_t  bmRequestType;
  uint8_t  bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
} usb_setup;

/* CDC line coding, exactly as it travels on the bus (7 bytes). */
typedef struct usb_line_coding {
  uint8_t dwDTERate[4];  /* bits per second, little-endian */
  uint8_t bCharFormat;   /* 0 one stop bit, 1 one and a half, 2 two */
  uint8_t bParityType;   /* 0 none, 1 odd, 2 even, 3 mark, 4 space */
  uint8_t bDataBits;
} usb_line_coding;

/* One endpoint: its register ports and packet buffers. Fields that do not
 * apply to the endpoint stay 0. */
typedef struct usb_ep {
  uint16_t ctl_port;        /* endpoint 0: control register */
  uint16_t in_ctl_port;     /* n >= 1: IN control register */
  uint16_t out_ctl_port;    /* n >= 1: OUT control register */
  uint16_t setup_dlr_port;  /* endpoint 0: SETUP data length */
  uint16_t in_dlr_port;
  uint16_t out_dlr_port;
  uint16_t setup_buf_port;  /* endpoint 0: SETUP buffer address */
  uint16_t in_buf_port;
  uint16_t out_buf_port;
  uint8_t* setup_buf;       /* CPU-side copies (locked memory) */
  uint8_t* in_buf;
  uint8_t* out_buf;
  uint32_t setup_phys;      /* physical addresses of the DMA buffers */
  uint32_t in_phys;
  uint32_t out_phys;
} usb_ep;

/*
 * The device record, in locked memory: the interrupt handler reads and
 * writes it, so every field is volatile.
 *
 * A bus reset (usb_Reset) returns the bus-facing state to the default
 * state: the address, the pending address, the device state, the bulk
 * transfer in flight and the contents of both queues. What the host
 * program set on the port (line coding, control lines, break) and the
 * serial state survive it, as they survive on a real modem.
 */
typedef struct usb_device {
  /* -- identity and bus state --------------------------------------------- */
  volatile uint16_t addr;           /* I/O base of the controller */
  volatile uint8_t  dev_addr;       /* reset: 0. USB address from Set_Address */
  volatile int      irq;            /* IRQ line of the controller */
  volatile uint8_t  addr_pending;   /* reset: 0. address waits for the next frame tick */
  volatile int      state;          /* reset: 3. USB_STATE_* */
  volatile uint8_t  reserved;       /* always 0 */
  volatile int      in_use;         /* hardware started (usb_Init .. usb_Close) */
  volatile int      desc_requested; /* a device descriptor was read since power-up/suspend */

  /* -- transfers in flight ------------------------------------------------- */
  volatile uint8_t  ep0_in_busy;    /* control IN data stage running */
  volatile uint8_t  ep0_out_busy;   /* control OUT data stage running */
  volatile uint8_t  ep2_in_busy;    /* reset: 0. bulk IN packet not yet sent */
  volatile int      timeout;        /* ms for blocking usb_Send/usb_Read; -1 forever */
  uint8_t* volatile ep0_in_ptr;     /* next byte of the control IN data stage */
  uint8_t* volatile ep0_out_ptr;    /* where the next control OUT byte goes */
  volatile uint16_t ep0_in_len;     /* length of the control IN data stage */
  volatile uint16_t ep0_out_len;    /* length expected in the control OUT data stage */
  QUEUE_t* volatile rxq;            /* reset: emptied. bytes from bulk OUT */
  QUEUE_t* volatile txq;            /* reset: emptied. bytes for bulk IN */
  usb_setup setup;                  /* the last SETUP packet */

  /* -- survives a bus reset: what the host program set on the port --------- */
  usb_line_coding   line_coding;    /* zero until the first Set_Line_Coding */
  volatile uint16_t control_line_state; /* last Set_Control_Line_State wValue */
  volatile uint16_t serial_state;   /* bits of the serial-state notification */
  volatile uint16_t break_value;    /* last Send_Break wValue */

  /* -- fixed at creation: register ports ----------------------------------- */
  uint16_t addr_port;
  uint16_t ctrl_port;
  uint16_t frame_port;
  uint16_t int_enable_port;
  uint16_t int_status_port;
  uint16_t misc_port;               /* recorded, never accessed */
  usb_ep   ep[USB_EP_COUNT];
} usb_device;

/* ---- life cycle, state, pins -------------------------------------------- */
usb_device* CreateUSBDevice(void);
bool usb_SetUSBPins(usb_device* dev, int detect_port, int detect_pin, int onoff_port, int onoff_pin);
bool usb_Init(usb_device* dev);
void usb_Close(usb_device* dev);  /* also frees the record */
int  usb_State(usb_device* dev);  /* 0 for a null device */
bool usb_Ready(usb_device* dev);  /* state is 7 */

void USB_Connect(void);     /* device appears on the bus */
void USB_Disconnect(void);  /* device leaves the bus */
int  USB_IsAttached(void);  /* level of the cable-sense input */

/* The chip's GPIO configuration block and the four lines of the device. */
bool set_gpio_config_addr(uint16_t default_base);  /* callers pass 0x0D00 */
void set_pin_in(uint8_t port, uint8_t pin);        /* cable sense */
void set_pin_out(uint8_t port, uint8_t pin);       /* bus switch, left off */
void set_rx_led(uint8_t port, uint8_t pin);
void set_tx_led(uint8_t port, uint8_t pin);
void RX_LED_ON(void);
void RX_LED_OFF(void);
void TX_LED_ON(void);
void TX_LED_OFF(void);

void SetEPnDLR(usb_device* dev, int ep, int kind, uint32_t value);
int  dma_Alloc(uint32_t size, uint32_t* phys);  /* selector, -1 on failure */
bool dma_Free(int selector);

/* ---- CDC settings -------------------------------------------------------- */
usb_line_coding* usb_GetLineCoding(usb_device* dev);  /* NULL for a null device */
uint16_t usb_GetControlLineState(usb_device* dev);     /* 0xFFFF for a null device */
void usb_SetSerialState(usb_device* dev, uint16_t state);

/* ---- the host's request to go back to the boot loader -------------------- */
/* Opt-in for user programs that keep the USB serial port open: from this
 * call on, a host that sets the line coding to 1200 bit/s and drops DTR
 * (qbxload does so when the board does not answer as a boot loader) makes
 * the board write 0x5A to the mailbox (port 0xF21A) and reset through the
 * keyboard controller about 20 ms later, so that the boot loader opens an
 * upload session at the next start. Watched at interrupt time: it works
 * while the program waits in a read. usb_Close ends the watch. */
#define USB_BOOT_REQUEST_RATE 1200
bool usb_EnableBootRequest(usb_device* dev);  /* false for a null device */
void usb_DisableBootRequest(usb_device* dev);

/* ---- byte stream --------------------------------------------------------- */
#define USB_NO_DATA 0xFFFF  /* usb_Read: nothing came in time */

int  usb_Send(usb_device* dev, const void* data, int len);  /* bytes queued */
bool usb_Write(usb_device* dev, int c);
int  usb_Read(usb_device* dev);  /* 0..255, or USB_NO_DATA */
int  usb_Receive(usb_device* dev, uint8_t* buf, int len);
void usb_SetTimeOut(usb_device* dev, int ms);
bool usb_TxReady(usb_device* dev);
bool usb_TxQueueEmpty(usb_device* dev);
bool usb_RxQueueEmpty(usb_device* dev);
bool usb_TxQueueFull(usb_device* dev);
bool usb_RxQueueFull(usb_device* dev);
int  usb_QueryTxQueue(usb_device* dev);
int  usb_QueryRxQueue(usb_device* dev);
void usb_FlushTxQueue(usb_device* dev);
void usb_FlushRxQueue(usb_device* dev);
void usb_FlushWFIFO(usb_device* dev);
/* Drops what waits for the host: the transmit queue and the packet armed
 * in endpoint 2 IN that the host has not taken (for a host program that has
 * closed the port and will never read them). */
void usb_ClearWFIFO(usb_device* dev);

#ifdef __cplusplus
}
#endif

#endif /* QBX_USB_H */
