/*
 * uart: the chip's 16550-compatible serial ports, interrupt driven and
 * queue buffered, with RTS/CTS or XON/XOFF flow control and the chip's FIFO
 * and clock extensions.
 *
 * Life cycle: CreateUART(index) -> uart_Init(port, clock mode) ->
 * configuration and data calls -> uart_Close(port), which also frees the
 * record (and is the way to release it after a failed uart_Init). Ports are
 * numbered from 0; messages name index 0 "COM1".
 *
 * The interrupt handler UART_ISR shares the record with the caller; every
 * task-level change of IER, MCR, the flow flags and the queues is made with
 * interrupts disabled.
 */
#ifndef QBX_LIB_UART_H
#define QBX_LIB_UART_H

#include <stdbool.h>
#include <stdint.h>

#include "queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- 16550 registers, offsets from the base ------------------------------ */
#define UART_THR 0 /* transmit holding (write) */
#define UART_RBR 0 /* receive buffer (read) */
#define UART_DLL 0 /* divisor latch low (LCR.DLAB) */
#define UART_DLM 1 /* divisor latch high (LCR.DLAB) */
#define UART_IER 1 /* interrupt enable */
#define UART_IIR 2 /* interrupt identification (read) */
#define UART_FCR 2 /* FIFO control (write) */
#define UART_LCR 3 /* line control */
#define UART_MCR 4 /* modem control */
#define UART_LSR 5 /* line status */
#define UART_MSR 6 /* modem status */
#define UART_SCR 7 /* scratch */

#define UART_IER_RDI  0x01 /* received data available */
#define UART_IER_THRI 0x02 /* transmit holding register empty */
#define UART_IER_RLSI 0x04 /* receiver line status */
#define UART_IER_MSI  0x08 /* modem status */
#define UART_IER_ALL  0x0F

#define UART_IIR_NO_INT  0x01 /* no interrupt pending */
#define UART_IIR_ID      0x07 /* cause; a character time-out (0x0C) reads as RDI */
#define UART_IIR_MSI     0x00
#define UART_IIR_THRI    0x02
#define UART_IIR_RDI     0x04
#define UART_IIR_RLSI    0x06
#define UART_IIR_TIMEOUT 0x0C
#define UART_IIR_ZERO    0x30 /* bits 5..4 read 0 on a 16550 */

#define UART_FCR_ENABLE   0x01 /* FIFOs on */
#define UART_FCR_CLEAR_RX 0x02 /* receive FIFO reset */
#define UART_FCR_CLEAR_TX 0x04 /* transmit FIFO reset */
#define UART_FCR_TRIGGER  0xC0 /* receive trigger level */

#define UART_LCR_8N1  0x03 /* 8 data bits, no parity, 1 stop bit */
#define UART_LCR_DLAB 0x80 /* divisor latch access */

#define UART_MCR_DTR  0x01
#define UART_MCR_RTS  0x02
#define UART_MCR_OUT2 0x08 /* gates the port's interrupt line */

#define UART_LSR_DR   0x01 /* data ready */
#define UART_LSR_ERRORS 0x1E /* overrun, parity, framing, break */
#define UART_LSR_THRE 0x20 /* transmit holding register empty */
#define UART_LSR_TEMT 0x40 /* transmitter empty */

#define UART_MSR_CTS  0x10

/* ---- driver settings ------------------------------------------------------ */
#define UART_FLOW_NONE     0
#define UART_FLOW_RTSCTS   1
#define UART_FLOW_XONXOFF  2

#define UART_XON  0x11
#define UART_XOFF 0x13

#define UART_RXQ_SIZE 4096 /* receive queue, bytes */
#define UART_TXQ_SIZE 256  /* transmit queue, bytes */
/* The flow is stopped when the receive queue holds this much less than full. */
#define UART_FLOW_MARGIN 1024

#define UART_NO_DATA 0xFFFFu /* uart_Read: nothing within the time-out */

struct serial_port;
typedef void (*uart_status_handler_t)(struct serial_port* port);

/* A port. The interrupt handler reads and writes it, so every field is
 * volatile. IER and FCR shadows are authoritative: every write to those
 * registers writes the shadow. */
typedef struct serial_port {
  volatile uint16_t addr;         /* I/O base */
  volatile int com;               /* 0-based index */
  volatile int irq;               /* 1..15 */
  volatile uint32_t baudrate;     /* 115200 at creation */
  volatile int format;            /* 3 at creation */
  volatile int flow_control;      /* UART_FLOW_* */
  volatile int opened;            /* uart_Init succeeded */
  volatile int int_enabled;       /* the handler is installed */
  volatile int rts;               /* RTS/CTS: RTS held asserted */
  volatile int cts;               /* RTS/CTS: last CTS level seen */
  volatile int tx_allowed;        /* XON/XOFF: the peer let us send */
  volatile int rx_allowed;        /* XON/XOFF: the last flow character we sent was XON */
  volatile int xon_pending;       /* XON/XOFF: send XON at the next transmit interrupt */
  volatile int xoff_pending;      /* XON/XOFF: send XOFF at the next transmit interrupt */
  /* Found at open, restored at close. */
  volatile uint8_t old_DLL, old_DLM, old_IER, old_LCR, old_MCR;
  volatile int old_timeout;
  /* Shadows. */
  volatile uint8_t DLL, DLM, IER, LCR, MCR, FCR;
  volatile uint8_t LSR, MSR;      /* as last read by the handler */
  volatile int timeout;           /* ms for blocking reads and writes; -1 forever */
  volatile int hw_fifo;           /* 1 (off), 16 or 32 */
  volatile int wfifo_size;        /* bytes per transmit refill, 1..hw_fifo */
  QUEUE_t* volatile rxq;
  QUEUE_t* volatile txq;
  volatile uart_status_handler_t lsr_handler; /* after a line-status interrupt */
  volatile uart_status_handler_t msr_handler; /* after a modem-status interrupt */
  volatile uint16_t thr_port, rbr_port, dll_port, dlm_port, ier_port, iir_port;
  volatile uint16_t fcr_port, lcr_port, mcr_port, lsr_port, msr_port, scr_port;
} serial_port;

/* ---- port object and configuration --------------------------------------- */
serial_port* CreateUART(int index);
bool uart_Init(serial_port* port, int clock_mode);
void uart_Close(serial_port* port);
void uart_Free(serial_port* port);
bool uart_IsOK(serial_port* port);
bool uart_SetBaud(serial_port* port, uint32_t bps);
void uart_SetFormat(serial_port* port, uint8_t lcr);
void uart_SetFlowControl(serial_port* port, int mode);
void uart_SetHWFIFO(serial_port* port, int depth);   /* 1, 16, 32 or 128 (= 32) */
bool uart_SetWFIFOSize(serial_port* port, int size);
void uart_SetRFIFOTrig(serial_port* port, uint8_t bits); /* 0x00, 0x40, 0x80, 0xC0 */
void uart_ClearRFIFO(serial_port* port);
void uart_ClearWFIFO(serial_port* port);
void uart_SetTimeOut(serial_port* port, int ms);
uint8_t uart_GetLSR(serial_port* port);
uint8_t uart_GetMSR(serial_port* port);
void uart_SetLSRHandler(serial_port* port, uart_status_handler_t handler);
void uart_SetMSRHandler(serial_port* port, uart_status_handler_t handler);
void uart_IntEnable(serial_port* port, uint8_t bits);
void uart_IntDisable(serial_port* port);
void _16550_DLAB_Out(serial_port* port, uint16_t reg, uint8_t value);
uint8_t _16550_DLAB_In(serial_port* port, uint16_t reg);

/* ---- interrupt handler and data path --------------------------------------- */
int UART_ISR(int irq, void* data);
void UART_ISR_end(void);
/* Locks the handler's code; done by uart_IntEnable. */
void uart_lock_isr(void);

int uart_Send(serial_port* port, const char* buffer, int length);
bool uart_Write(serial_port* port, uint8_t value);
uint32_t uart_Read(serial_port* port);  /* 0..255, or UART_NO_DATA */
int uart_Receive(serial_port* port, uint8_t* buffer, int length);
int uart_QueryRxQueue(serial_port* port);
int uart_QueryTxQueue(serial_port* port);
bool uart_RxQueueFull(serial_port* port);
bool uart_TxQueueFull(serial_port* port);
bool uart_RxQueueEmpty(serial_port* port);
bool uart_TxQueueEmpty(serial_port* port);
bool uart_TxReady(serial_port* port);
void uart_FlushRxQueue(serial_port* port);
void uart_FlushTxQueue(serial_port* port);
void uart_FlushWFIFO(serial_port* port);

#ifdef __cplusplus
}
#endif

#endif /* QBX_LIB_UART_H */
