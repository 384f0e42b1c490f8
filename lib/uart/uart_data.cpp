// The caller's side of the UART data path: blocking sends and reads with
// the port's time-out, the queue queries and flushes, and re-opening the
// flow as the receive queue drains.
#include <stdarg.h>
#include <stdio.h>

#include "common.h"
#include "io.h"
#include "platform.h"
#include "queue.h"
#include "uart.h"

namespace {

void err_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void err_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

uint8_t inb(uint16_t port) { return io_In8(NULL, port); }
void outb(uint16_t port, uint8_t value) { io_Out8(NULL, port, value); }

// Caller side: interrupts are off around every use.
void thri_on(serial_port* p) {
  p->IER = (uint8_t)(p->IER | UART_IER_THRI);
  outb(p->ier_port, p->IER);
}

bool has_room(const QUEUE_t* q) { return q->count < q->size; }
bool has_data(const QUEUE_t* q) { return q->count != 0; }

// Waits until ready(q) holds or `timeout` ms have passed (-1: for ever).
bool wait_for(int timeout, bool (*ready)(const QUEUE_t*), const QUEUE_t* q) {
  if (timeout == -1) {
    while (!ready(q)) plat_pause();
    return true;
  }
  uint32_t t0 = timer_nowtime();
  while (!ready(q) && (uint32_t)(timer_nowtime() - t0) < (uint32_t)timeout) plat_pause();
  return ready(q);
}

// Whether the flow lets the transmitter start.
bool may_transmit(const serial_port* p) {
  switch (p->flow_control) {
    case UART_FLOW_NONE:
      return true;
    case UART_FLOW_RTSCTS:
      return p->cts == 1;
    case UART_FLOW_XONXOFF:
      return p->tx_allowed != 0;
    default:
      return false;
  }
}

// Re-opens the receive flow; `below` says whether the queue is under the
// stop level (a flush re-opens it whatever the level). Interrupts are off.
void reopen_flow(serial_port* p, bool below) {
  if (!below) return;
  if (p->flow_control == UART_FLOW_RTSCTS) {
    if (p->rts == 0) {
      outb(p->mcr_port, (uint8_t)(inb(p->mcr_port) | UART_MCR_RTS));
      p->rts = 1;
    }
  } else if (p->flow_control == UART_FLOW_XONXOFF) {
    if (p->rx_allowed != 1) {
      p->xon_pending = 1;
      thri_on(p);  // the XON goes out at the next transmit interrupt
    }
  }
}

}  // namespace

extern "C" {

int uart_Send(serial_port* port, const char* buffer, int length) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_Send");
    return 0;
  }
  if (buffer == NULL || length <= 0) return 0;
  QUEUE_t* q = port->txq;
  for (int i = 0; i < length; ++i) {
    if (!wait_for(port->timeout, has_room, q)) {
      // Let what is queued drain before giving up on the rest.
      io_DisableINT();
      if (!(port->IER & UART_IER_THRI)) thri_on(port);
      io_RestoreINT();
      return i;
    }
    io_DisableINT();
    PushQueue(q, (uint8_t)buffer[i]);
    // The transmitter is started once per write, or when the queue fills.
    if (!(port->IER & UART_IER_THRI) && (i == length - 1 || q->count >= q->size) && may_transmit(port))
      thri_on(port);
    io_RestoreINT();
  }
  return length;
}

bool uart_Write(serial_port* port, uint8_t value) {
  char c = (char)value;
  return uart_Send(port, &c, 1) == 1;
}

uint32_t uart_Read(serial_port* port) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_Read");
    return UART_NO_DATA;
  }
  QUEUE_t* q = port->rxq;
  if (!wait_for(port->timeout, has_data, q)) return UART_NO_DATA;
  io_DisableINT();
  int c = PopQueue(q);
  reopen_flow(port, q->count < q->size - UART_FLOW_MARGIN);
  io_RestoreINT();
  return (uint32_t)(c & 0xFF);
}

int uart_Receive(serial_port* port, uint8_t* buffer, int length) {
  if (port != NULL && buffer == NULL) return 0;
  int n = 0;
  while (n < length) {
    uint32_t c = uart_Read(port);
    if (c == UART_NO_DATA) break;
    buffer[n++] = (uint8_t)c;
  }
  return n;
}

int uart_QueryRxQueue(serial_port* port) { return port ? port->rxq->count : 0; }
int uart_QueryTxQueue(serial_port* port) { return port ? port->txq->count : 0; }
bool uart_RxQueueFull(serial_port* port) { return port && port->rxq->count >= port->rxq->size; }
bool uart_TxQueueFull(serial_port* port) { return port && port->txq->count >= port->txq->size; }
bool uart_RxQueueEmpty(serial_port* port) { return port && port->rxq->count == 0; }
bool uart_TxQueueEmpty(serial_port* port) { return port && port->txq->count == 0; }
bool uart_TxReady(serial_port* port) { return port && port->txq->count < port->txq->size; }

void uart_FlushRxQueue(serial_port* port) {
  if (port == NULL) return;
  io_DisableINT();
  ClearQueue(port->rxq);
  reopen_flow(port, true);
  io_RestoreINT();
}

void uart_FlushTxQueue(serial_port* port) {
  if (port == NULL) return;
  io_DisableINT();
  ClearQueue(port->txq);
  io_RestoreINT();
}

void uart_FlushWFIFO(serial_port* port) {
  if (port == NULL) return;
  while (port->txq->count != 0) plat_pause();
  while ((inb(port->lsr_port) & (UART_LSR_THRE | UART_LSR_TEMT)) != (UART_LSR_THRE | UART_LSR_TEMT)) plat_pause();
}

}  // extern "C"
