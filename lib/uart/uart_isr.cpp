// The UART interrupt handler: drains the receiver into the receive queue,
// refills the transmitter from the transmit queue, runs RTS/CTS or
// XON/XOFF flow control and calls the status hooks. It and its helpers run
// in the DPMI host's interrupt context and are locked by uart_lock_isr.
#include <stddef.h>

#include "io.h"
#include "queue.h"
#include "uart.h"

namespace {

inline uint8_t inb(uint16_t port) { return io_In8(NULL, port); }
inline void outb(uint16_t port, uint8_t value) { io_Out8(NULL, port, value); }

// The fill level at which the far end is told to stop.
inline bool rx_nearly_full(const QUEUE_t* q) { return q->count >= q->size - UART_FLOW_MARGIN; }

inline void thri_on(serial_port* p) {
  p->IER = (uint8_t)(p->IER | UART_IER_THRI);
  outb(p->ier_port, p->IER);
}

inline void thri_off(serial_port* p) {
  p->IER = (uint8_t)(p->IER & ~UART_IER_THRI);
  outb(p->ier_port, p->IER);
}

// Received data or a character time-out: everything the FIFO holds.
void isr_receive(serial_port* p) {
  QUEUE_t* q = p->rxq;
  uint8_t lsr;
  do {
    uint8_t c = inb(p->rbr_port);
    switch (p->flow_control) {
      case UART_FLOW_NONE:
        PushQueue(q, c);  // a full queue refuses it: the byte is lost
        break;
      case UART_FLOW_RTSCTS:
        PushQueue(q, c);
        if (rx_nearly_full(q)) {
          outb(p->mcr_port, (uint8_t)(inb(p->mcr_port) & ~UART_MCR_RTS));
          p->rts = 0;
        }
        break;
      case UART_FLOW_XONXOFF:
        if (c == UART_XON) {
          p->tx_allowed = 1;
          thri_on(p);
        } else if (c == UART_XOFF) {
          p->tx_allowed = 0;
          thri_off(p);
        } else {
          PushQueue(q, c);
          if (rx_nearly_full(q) && p->rx_allowed != 0) {
            p->xoff_pending = 1;
            thri_on(p);
          }
        }
        break;
      default:
        break;  // no known mode: dropped
    }
    lsr = inb(p->lsr_port);
    // This read has cleared any error condition of the next character, so
    // no line-status interrupt will report it: hand it to the hook here.
    if (lsr & UART_LSR_ERRORS) {
      p->LSR = lsr;
      if (p->lsr_handler) p->lsr_handler(p);
    }
  } while (lsr & UART_LSR_DR);
}
void isr_receive_end(void) {}

// Transmit holding register empty: up to wfifo_size bytes.
void isr_transmit(serial_port* p) {
  QUEUE_t* q = p->txq;
  int limit = p->wfifo_size;
  switch (p->flow_control) {
    case UART_FLOW_NONE:
      if (q->count == 0) {
        thri_off(p);
        return;
      }
      for (int n = 0; n < limit && q->count > 0; ++n) outb(p->thr_port, (uint8_t)PopQueue(q));
      break;
    case UART_FLOW_RTSCTS:
      if (q->count == 0) {
        thri_off(p);
        return;
      }
      for (int n = 0; n < limit && q->count > 0; ++n) {
        if (p->cts == 0) {
          thri_off(p);
          return;
        }
        outb(p->thr_port, (uint8_t)PopQueue(q));
      }
      break;
    case UART_FLOW_XONXOFF: {
      // An XOFF whose queue drained before it could go out is not needed:
      // sent late it would stop the far end with nobody left to restart it.
      if (p->xoff_pending == 1 && !rx_nearly_full(p->rxq)) p->xoff_pending = 0;
      bool flow_sent = false;
      if (p->xoff_pending == 1) {
        outb(p->thr_port, UART_XOFF);
        p->xoff_pending = 0;
        p->rx_allowed = 0;
        flow_sent = true;
      } else if (p->xon_pending == 1) {
        outb(p->thr_port, UART_XON);
        p->xon_pending = 0;
        p->rx_allowed = 1;
        flow_sent = true;
      }
      // The FIFO may still be shifting out its last byte: a flow character
      // on top of a full refill would overflow it.
      if (flow_sent && limit >= p->hw_fifo) limit = p->hw_fifo - 1;
      if (q->count == 0 || p->tx_allowed == 0) {
        thri_off(p);
        return;
      }
      for (int n = 0; n < limit && q->count > 0; ++n) {
        if (p->tx_allowed == 0) {
          thri_off(p);
          return;
        }
        outb(p->thr_port, (uint8_t)PopQueue(q));
      }
      break;
    }
    default:
      break;
  }
}
void isr_transmit_end(void) {}

// Receiver line status: reading LSR clears the condition.
void isr_line_status(serial_port* p) {
  p->LSR = inb(p->lsr_port);
  if (p->lsr_handler) p->lsr_handler(p);
}
void isr_line_status_end(void) {}

// Modem status: reading MSR clears the deltas; CTS gates the transmitter.
void isr_modem_status(serial_port* p) {
  p->MSR = inb(p->msr_port);
  if (p->flow_control == UART_FLOW_RTSCTS) {
    bool cts = (p->MSR & UART_MSR_CTS) != 0;
    if (p->cts == 0 && cts) {
      p->cts = 1;
      if (p->txq->count > 0) thri_on(p);
    } else if (p->cts == 1 && !cts) {
      p->cts = 0;
      thri_off(p);
    }
  }
  if (p->msr_handler) p->msr_handler(p);
}
void isr_modem_status_end(void) {}

}  // namespace

extern "C" {

// Serves every pending cause until IIR reports none. Stopping early would
// leave the port's interrupt output asserted with no new edge to come, and
// the line would fall silent.
int UART_ISR(int irq, void* data) {
  serial_port* p = (serial_port*)data;
  if (p == NULL) return 0;
  int result = 0;
  uint8_t iir = inb(p->iir_port);
  while ((iir & UART_IIR_NO_INT) == 0) {
    result = 1;
    switch (iir & UART_IIR_ID) {  // a character time-out is served as received data
      case UART_IIR_RDI:
        isr_receive(p);
        break;
      case UART_IIR_THRI:
        isr_transmit(p);
        break;
      case UART_IIR_RLSI:
        isr_line_status(p);
        break;
      case UART_IIR_MSI:
        isr_modem_status(p);
        break;
      default:
        break;
    }
    iir = inb(p->iir_port);
  }
  return result;
}
void UART_ISR_end(void) {}

void uart_lock_isr(void) {
  DPMI_LOCK_CODE(UART_ISR);
  DPMI_LOCK_CODE(isr_receive);
  DPMI_LOCK_CODE(isr_transmit);
  DPMI_LOCK_CODE(isr_line_status);
  DPMI_LOCK_CODE(isr_modem_status);
}

}  // extern "C"
