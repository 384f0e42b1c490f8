// The UART port object: creation, opening and closing, and every
// configuration of rate, frame, flow control, FIFOs and interrupts.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "io.h"
#include "irq.h"
#include "kavrin.h"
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

// The divisor latch is 16 bits wide.
constexpr uint32_t UART_DIVISOR_MAX = 0xFFFFu;

}  // namespace

extern "C" {

serial_port* CreateUART(int index) {
  if (io_Init() != 1) {
    err_print("%s: Init IO lib error!!\n", "CreateUART");
    return NULL;
  }
  serial_port* port = (serial_port*)ker_Malloc(sizeof(serial_port));
  if (port == NULL) {
    io_Close();
    return NULL;
  }
  memset((void*)port, 0, sizeof(serial_port));
  port->com = index;
  port->addr = kvx_uart_GetBaseAddr(index);
  port->irq = kvx_uart_GetIRQ(index);
  if (port->addr == 0 || port->irq == 0) {
    err_print("%s: COM%d is null. [Base address: 0x%04x, IRQ: %d]\n", "CreateUART", index + 1,
              (unsigned)port->addr, (int)port->irq);
    ker_Mfree(port);
    io_Close();
    return NULL;
  }
  port->baudrate = 115200;
  port->format = UART_LCR_8N1;
  port->timeout = -1;
  port->old_timeout = -1;
  port->rxq = CreateQueue(UART_RXQ_SIZE);
  if (port->rxq == NULL) {
    ker_Mfree(port);
    io_Close();
    return NULL;
  }
  port->txq = CreateQueue(UART_TXQ_SIZE);
  if (port->txq == NULL) {
    DestoryQueue(port->rxq);
    ker_Mfree(port);
    io_Close();
    return NULL;
  }
  port->lsr_handler = NULL;
  port->msr_handler = NULL;
  uint16_t a = port->addr;
  port->thr_port = port->rbr_port = port->dll_port = (uint16_t)(a + UART_THR);
  port->dlm_port = port->ier_port = (uint16_t)(a + UART_IER);
  port->iir_port = port->fcr_port = (uint16_t)(a + UART_IIR);
  port->lcr_port = (uint16_t)(a + UART_LCR);
  port->mcr_port = (uint16_t)(a + UART_MCR);
  port->lsr_port = (uint16_t)(a + UART_LSR);
  port->msr_port = (uint16_t)(a + UART_MSR);
  port->scr_port = (uint16_t)(a + UART_SCR);
  return port;
}

bool uart_Init(serial_port* port, int clock_mode) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_Init");
    return false;
  }
  if (kvx_uart_Init(port->com, clock_mode) != 1) {
    err_print("%s: Kavrin COM%d init fail!!\n", "uart_Init", port->com + 1);
    goto fail;
  }
  if (!uart_IsOK(port)) {
    err_print("%s: COM%d doesn't exist.\n", "uart_Init", port->com + 1);
    kvx_uart_Close(port->com);
    goto fail;
  }
  if (irq_Init() != 1) {
    err_print("%s: IRQ init fail.\n", "uart_Init");
    kvx_uart_Close(port->com);
    goto fail;
  }
  port->DLL = port->old_DLL = _16550_DLAB_In(port, port->dll_port);
  port->DLM = port->old_DLM = _16550_DLAB_In(port, port->dlm_port);
  port->IER = port->old_IER = inb(port->ier_port);
  port->LCR = port->old_LCR = inb(port->lcr_port);
  port->MCR = port->old_MCR = inb(port->mcr_port);
  port->timeout = port->old_timeout = -1;

  uart_SetBaud(port, 115200);
  uart_SetFormat(port, UART_LCR_8N1);
  uart_SetTimeOut(port, -1);
  uart_FlushRxQueue(port);
  uart_FlushTxQueue(port);
  uart_ClearRFIFO(port);
  uart_ClearWFIFO(port);
  uart_SetHWFIFO(port, 16);
  uart_IntEnable(port, UART_IER_ALL);
  uart_SetFlowControl(port, UART_FLOW_NONE);
  port->opened = 1;
  return true;

fail:
  // The record stays; the caller releases it with uart_Close.
  if (io_Close() != 1) err_print("Close IO lib error!!\n");
  return false;
}

void uart_Free(serial_port* port) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_Free");
    return;
  }
  DestoryQueue(port->rxq);
  DestoryQueue(port->txq);
  ker_Mfree(port);
}

void uart_Close(serial_port* port) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_Close");
    return;
  }
  if (port->opened) {
    uart_IntDisable(port);
    io_DisableINT();
    outb(port->mcr_port, port->old_MCR);
    io_RestoreINT();
    irq_Close();
    _16550_DLAB_Out(port, port->dll_port, port->old_DLL);
    _16550_DLAB_Out(port, port->dlm_port, port->old_DLM);
    uart_SetFormat(port, port->old_LCR);
    uart_SetTimeOut(port, port->old_timeout);
    kvx_uart_Close(port->com);
    if (io_Close() != 1) err_print("Close IO lib error!!\n");
  }
  uart_Free(port);
}

bool uart_IsOK(serial_port* port) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_IsOK");
    return false;
  }
  // A 16550 reads bits 5..4 of IIR as 0 and has a working scratch register.
  if (inb(port->iir_port) & UART_IIR_ZERO) return false;
  uint8_t saved = inb(port->scr_port);
  outb(port->scr_port, 0x55);
  if (inb(port->scr_port) != 0x55) return false;
  outb(port->scr_port, 0xAA);
  if (inb(port->scr_port) != 0xAA) return false;
  outb(port->scr_port, saved);
  return true;
}

bool uart_SetBaud(serial_port* port, uint32_t bps) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_SetBaud");
    return false;
  }
  if (bps == 0) return false;
  uint32_t max = kvx_uart_MaxBPS(port->com);
  if (max < bps) return false;
  // The 1.5 Mbps clock cannot run at divisor 1.
  if (max == 1500000 && bps == 1500000) return false;
  uint32_t divisor = max / bps;
  // A divisor beyond the 16-bit latch would give a rate far from the one
  // asked for.
  if (divisor > UART_DIVISOR_MAX) return false;
  port->DLL = (uint8_t)(divisor & 0xFF);
  port->DLM = (uint8_t)((divisor >> 8) & 0xFF);
  _16550_DLAB_Out(port, port->dll_port, port->DLL);
  _16550_DLAB_Out(port, port->dlm_port, port->DLM);
  return true;
}

void uart_SetFormat(serial_port* port, uint8_t lcr) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_SetFormat");
    return;
  }
  // The divisor latch is reached only through _16550_DLAB_Out/_In: left set
  // here, it would hide the data registers from the interrupt handler.
  io_DisableINT();
  outb(port->lcr_port, (uint8_t)(lcr & ~UART_LCR_DLAB));
  io_RestoreINT();
}

void uart_SetFlowControl(serial_port* port, int mode) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_SetFlowControl");
    return;
  }
  port->flow_control = mode;
  if (mode == UART_FLOW_RTSCTS) {
    io_DisableINT();
    outb(port->mcr_port, (uint8_t)(inb(port->mcr_port) | UART_MCR_DTR | UART_MCR_RTS));
    port->rts = 1;
    port->cts = (inb(port->msr_port) & UART_MSR_CTS) ? 1 : 0;
    io_RestoreINT();
  } else if (mode == UART_FLOW_XONXOFF) {
    port->tx_allowed = 1;
    port->rx_allowed = 1;
  }
}

void uart_SetHWFIFO(serial_port* port, int depth) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_SetHWFIFO");
    return;
  }
  if (depth == 1) {
    port->FCR = (uint8_t)(port->FCR & ~UART_FCR_ENABLE);
  } else if (depth == 16) {
    kvx_uart_SetFIFO16(port->com);
    port->FCR = (uint8_t)(port->FCR | UART_FCR_ENABLE);
  } else if (depth == 32 || depth == 128) {
    kvx_uart_SetFIFO32(port->com);
    port->FCR = (uint8_t)(port->FCR | UART_FCR_ENABLE);
    // Only model 51 switches its UARTs to 32 bytes; the others keep 16, and
    // the driver must never fill the FIFO with more than the chip holds.
    depth = kvx_CpuID() == 51 ? 32 : 16;
  } else {
    return;
  }
  _16550_DLAB_Out(port, port->fcr_port, port->FCR);
  port->hw_fifo = depth;
  port->wfifo_size = depth;
}

bool uart_SetWFIFOSize(serial_port* port, int size) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_SetWFIFOSize");
    return false;
  }
  if (size < 1 || size > port->hw_fifo) return false;
  port->wfifo_size = size;
  return true;
}

void uart_SetRFIFOTrig(serial_port* port, uint8_t bits) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_SetRFIFOTrig");
    return;
  }
  port->FCR = (uint8_t)(bits | (port->FCR & 0x3F));
  _16550_DLAB_Out(port, port->fcr_port, port->FCR);
}

void uart_ClearRFIFO(serial_port* port) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_ClearRFIFO");
    return;
  }
  port->FCR = (uint8_t)(port->FCR | UART_FCR_CLEAR_RX);
  _16550_DLAB_Out(port, port->fcr_port, port->FCR);
}

void uart_ClearWFIFO(serial_port* port) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_ClearWFIFO");
    return;
  }
  port->FCR = (uint8_t)(port->FCR | UART_FCR_CLEAR_TX);
  _16550_DLAB_Out(port, port->fcr_port, port->FCR);
}

void uart_SetTimeOut(serial_port* port, int ms) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_SetTimeOut");
    return;
  }
  port->timeout = ms;
}

uint8_t uart_GetLSR(serial_port* port) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_GetLSR");
    return 0;
  }
  return inb(port->lsr_port);
}

uint8_t uart_GetMSR(serial_port* port) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_GetMSR");
    return 0;
  }
  return inb(port->msr_port);
}

void uart_SetLSRHandler(serial_port* port, uart_status_handler_t handler) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_SetLSRHandler");
    return;
  }
  port->lsr_handler = handler;
}

void uart_SetMSRHandler(serial_port* port, uart_status_handler_t handler) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_SetMSRHandler");
    return;
  }
  port->msr_handler = handler;
}

void uart_IntEnable(serial_port* port, uint8_t bits) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_IntEnable");
    return;
  }
  if (port->int_enabled) return;
  if (port->irq <= 0 || port->irq > 15) {
    err_print("%s: There is no IRQ%d.\n", "uart_IntEnable", (int)port->irq);
    return;
  }
  uart_lock_isr();
  io_DisableINT();
  irq_Setting(port->irq, IRQ_MASK_LINE);
  if (irq_InstallISR(port->irq, UART_ISR, port) != 1) {
    // Without a handler the port's interrupts stay off.
    io_RestoreINT();
    return;
  }
  port->IER = (uint8_t)(port->IER | bits);
  outb(port->ier_port, port->IER);
  outb(port->mcr_port, (uint8_t)(inb(port->mcr_port) | UART_MCR_OUT2));
  io_RestoreINT();
  port->int_enabled += 1;
}

void uart_IntDisable(serial_port* port) {
  if (port == NULL) {
    err_print("%s: port is null.\n", "uart_IntDisable");
    return;
  }
  if (port->int_enabled == 0) return;
  io_DisableINT();
  outb(port->mcr_port, (uint8_t)(inb(port->mcr_port) & ~UART_MCR_OUT2));
  outb(port->ier_port, port->old_IER);
  irq_UninstallISR(port->irq, port);
  io_RestoreINT();
  port->int_enabled = 0;
}

// The divisor latch and the FIFO control register are written with only
// DLAB set in LCR, so that nothing else of the line setting is in effect
// meanwhile; the handler never sees DLAB because interrupts are off.
void _16550_DLAB_Out(serial_port* port, uint16_t reg, uint8_t value) {
  if (port == NULL) return;
  io_DisableINT();
  uint8_t lcr = inb(port->lcr_port);
  outb(port->lcr_port, UART_LCR_DLAB);
  outb(reg, value);
  outb(port->lcr_port, lcr);
  io_RestoreINT();
}

uint8_t _16550_DLAB_In(serial_port* port, uint16_t reg) {
  if (port == NULL) return 0;
  io_DisableINT();
  uint8_t lcr = inb(port->lcr_port);
  outb(port->lcr_port, UART_LCR_DLAB);
  uint8_t value = inb(reg);
  outb(port->lcr_port, lcr);
  io_RestoreINT();
  return value;
}

}  // extern "C"
