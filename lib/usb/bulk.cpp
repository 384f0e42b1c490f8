// The byte stream of the virtual serial port: bulk endpoint 2 OUT fills the
// receive queue, the transmit queue drains into bulk endpoint 2 IN, and the
// serial API on top of the two queues.
#include <stdarg.h>
#include <stdio.h>

#include "common.h"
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

constexpr uint8_t EP2_IN_ADDR = 0x82;
constexpr uint8_t EP2_OUT_ADDR = 0x02;

// Length of the last bulk IN packet handed to the controller: after a full
// one, a zero-length packet tells the host the transfer has ended.
volatile int ep2_in_len;

// Halt feature of the two bulk endpoints (Set_Feature / Clear_Feature).
volatile uint8_t ep2_in_halted;
volatile uint8_t ep2_out_halted;

}  // namespace

// 1 while bulk OUT may be unarmed with no completion on the way whose
// handler would arm it again: from power-on, after every write that leaves
// it unarmed (SetEPnDLR), and after the handler declined to re-arm for lack
// of room. 0 only once rearm_out has seen it armed or armed it itself.
volatile uint8_t ep2_out_parked = 1;

namespace {

// Re-arm bulk OUT only while more than USB_RX_HEADROOM bytes are free.
bool rx_has_room(const usb_device* dev) { return dev->rxq->count < dev->rxq->size - USB_RX_HEADROOM; }

bool null_device(const usb_device* dev, const char* who) {
  if (dev != NULL) return false;
  err_print("%s: USB device is null.\n", who);
  return true;
}
void rx_has_room_end(void) {}

// Waits until `ready` holds or `timeout` ms have passed (-1: for ever).
// When it holds at once there is nothing to time: the clock is read only
// for a wait that really happens.
template <class Cond>
bool wait_for(usb_device* dev, Cond ready) {
  if (ready()) return true;
  if (dev->timeout == -1) {
    while (!ready()) plat_pause();
    return true;
  }
  const uint32_t start = timer_nowtime();
  while (!ready() && (uint32_t)(timer_nowtime() - start) < (uint32_t)dev->timeout) plat_pause();
  return ready();
}

// Re-arms an endpoint that a full receive queue left unarmed, once there is
// room again. A packet that has completed but is not yet handled also reads
// as unarmed: its handler re-arms, so that case is left to it. Runs masked.
// While the endpoint is known to be armed (ep2_out_parked clear) the answer
// is no without a register read: an armed endpoint ends in a completion,
// whose handler re-arms it or marks it parked. Every read of the byte stream
// comes here, so this test comes first.
void rearm_out(usb_device* dev) {
  if (!ep2_out_parked) return;
  if (!dev->in_use || !usb_configured(dev) || ep2_out_halted || !rx_has_room(dev)) return;
  if (io_In32(NULL, dev->ep[2].out_dlr_port) & DLR_READY) {
    ep2_out_parked = 0;
    return;
  }
  if (io_In32(NULL, dev->int_status_port) & USB_INT_EP2_OUT) return;
  SetEPnDLR(dev, 2, USB_DLR_OUT, DLR_READY | USB_EP2_MAXP);
  ep2_out_parked = 0;
}

}  // namespace

// ---- endpoint handlers ----------------------------------------------------

void EP2_OutHandler(usb_device* dev) {
  RX_LED_ON();
  usb_ep* ep = &dev->ep[2];
  unsigned n = io_In32(NULL, ep->out_dlr_port) & DLR_LENGTH;
  if (n > USB_EP2_MAXP) n = USB_EP2_MAXP;  // never more than the buffer holds
  plat_dosmemget(ep->out_phys, USB_EP2_MAXP, ep->out_buf);
  // The packet goes into the queue in one piece: nobody can look at the
  // queue between its bytes, the task level being the code this handler
  // interrupted.
  queue_push_bytes(dev->rxq, ep->out_buf, (int)n);
  // A full queue is never overrun: the endpoint stays unarmed, the host
  // sees NAKs, and usb_Read re-arms it once the program has caught up.
  if (rx_has_room(dev) && !ep2_out_halted)
    SetEPnDLR(dev, 2, USB_DLR_OUT, DLR_READY | USB_EP2_MAXP);
  else
    ep2_out_parked = 1;
}
void EP2_OutHandler_end(void) {}

void EP2_InHandler(usb_device* dev) {
  if (dev->ep2_in_busy || ep2_in_halted) return;
  usb_ep* ep = &dev->ep[2];
  if (dev->txq->count == 0) {
    if (ep2_in_len == USB_EP2_MAXP) {
      // The last packet was full: end the transfer with a zero-length
      // packet. It is in flight like any other until the controller
      // reports it sent, so nothing can overwrite it before.
      ep2_in_len = 0;
      SetEPnDLR(dev, 2, USB_DLR_IN, DLR_READY);
      dev->ep2_in_busy = 1;
    }
    return;
  }
  TX_LED_ON();
  // Every caller holds interrupts disabled (the handler itself, or task
  // code inside its critical section): the packet's bytes come out in one
  // piece, as byte by byte.
  int n = queue_pop_bytes_masked(dev->txq, ep->in_buf, USB_EP2_MAXP);
  ep2_in_len = n;
  plat_dosmemput(ep->in_buf, USB_EP2_MAXP, ep->in_phys);
  SetEPnDLR(dev, 2, USB_DLR_IN, DLR_READY | (uint32_t)n);
  dev->ep2_in_busy = 1;
}
void EP2_InHandler_end(void) {}

// A bus reset disarms both bulk registers: the packet in flight is gone,
// and with it any halt.
void bulk_reset(void) {
  ep2_in_len = 0;
  ep2_in_halted = 0;
  ep2_out_halted = 0;
}
void bulk_reset_end(void) {}

bool bulk_halted(int ep_address) {
  if (ep_address == EP2_IN_ADDR) return ep2_in_halted != 0;
  if (ep_address == EP2_OUT_ADDR) return ep2_out_halted != 0;
  return false;
}
void bulk_halted_end(void) {}

void bulk_set_halt(usb_device* dev, int ep_address) {
  if (ep_address == EP2_IN_ADDR) {
    ep2_in_halted = 1;
    SetEPnDLR(dev, 2, USB_DLR_IN, DLR_STALL_CMD);
  } else if (ep_address == EP2_OUT_ADDR) {
    ep2_out_halted = 1;
    SetEPnDLR(dev, 2, USB_DLR_OUT, DLR_STALL_CMD);
  }
}
void bulk_set_halt_end(void) {}

// Clearing the halt restarts the endpoint from DATA0 (writing its control
// register resets the data toggle) and resumes the stream where it stopped.
void bulk_clear_halt(usb_device* dev, int ep_address) {
  usb_ep* ep = &dev->ep[2];
  if (ep_address == EP2_IN_ADDR) {
    bool was_halted = ep2_in_halted;
    ep2_in_halted = 0;
    io_Out16(NULL, ep->in_ctl_port, USB_EP2_CTL_VALUE);
    if (!was_halted) return;
    if (dev->ep2_in_busy)  // the packet the halt interrupted is still in the buffer
      SetEPnDLR(dev, 2, USB_DLR_IN, DLR_READY | (uint32_t)ep2_in_len);
    else {
      SetEPnDLR(dev, 2, USB_DLR_IN, DLR_DISARM);
      EP2_InHandler(dev);
    }
  } else if (ep_address == EP2_OUT_ADDR) {
    bool was_halted = ep2_out_halted;
    ep2_out_halted = 0;
    io_Out16(NULL, ep->out_ctl_port, USB_EP2_CTL_VALUE);
    if (!was_halted) return;
    SetEPnDLR(dev, 2, USB_DLR_OUT, rx_has_room(dev) ? DLR_READY | USB_EP2_MAXP : DLR_DISARM);
  }
}
void bulk_clear_halt_end(void) {}

// A halt also ends with the configuration. The stall is in the endpoint's
// data-length register, so it is ended there, as Clear_Feature does: only
// clearing the flags would leave the controller answering STALL for good.
void bulk_end_halts(usb_device* dev) {
  if (ep2_in_halted) bulk_clear_halt(dev, EP2_IN_ADDR);
  if (ep2_out_halted) bulk_clear_halt(dev, EP2_OUT_ADDR);
}
void bulk_end_halts_end(void) {}

void usb_lock_bulk(void) {
  DPMI_LOCK_CODE(rx_has_room);
  DPMI_LOCK_CODE(bulk_reset);
  DPMI_LOCK_CODE(bulk_halted);
  DPMI_LOCK_CODE(bulk_set_halt);
  DPMI_LOCK_CODE(bulk_clear_halt);
  DPMI_LOCK_CODE(bulk_end_halts);
  DPMI_LOCK_CODE(EP2_OutHandler);
  DPMI_LOCK_CODE(EP2_InHandler);
  dpmi_LockData((void*)&ep2_in_len, sizeof ep2_in_len);
  dpmi_LockData((void*)&ep2_in_halted, sizeof ep2_in_halted);
  dpmi_LockData((void*)&ep2_out_halted, sizeof ep2_out_halted);
  dpmi_LockData((void*)&ep2_out_parked, sizeof ep2_out_parked);
}

// ---- serial API ------------------------------------------------------------

extern "C" {

int usb_Send(usb_device* dev, const void* data, int len) {
  if (null_device(dev, "usb_Send")) return 0;
  if (dev->state != USB_STATE_READY || data == NULL || len <= 0) return 0;
  const uint8_t* bytes = (const uint8_t*)data;
  QUEUE_t* q = dev->txq;
  // As many bytes a step as the queue has room for, in one critical
  // section; the endpoint is started once the queue is full or the last
  // byte is in, as it would be byte by byte.
  int i = 0;
  while (i < len) {
    if (!wait_for(dev, [q] { return q->count < q->size; })) {
      // Time-out: make sure what is queued keeps going out.
      io_DisableINT();
      EP2_InHandler(dev);
      io_RestoreINT();
      return i;
    }
    io_DisableINT();
    const int stored = queue_push_bytes(q, bytes + i, len - i);
    i += stored;
    if (i == len || q->count >= q->size || stored == 0) EP2_InHandler(dev);
    io_RestoreINT();
    if (stored == 0) return i;  // not a queue of bytes: nothing goes in
  }
  return len;
}

bool usb_Write(usb_device* dev, int c) {
  uint8_t b = (uint8_t)c;
  return usb_Send(dev, &b, 1) == 1;
}

int usb_Read(usb_device* dev) {
  if (null_device(dev, "usb_Read")) return USB_NO_DATA;
  QUEUE_t* q = dev->rxq;
  // A byte already waiting and the endpoint known to be armed are the
  // common case of the byte stream: both tests stay here, in line, so that
  // no call is made for them whatever the compiler inlines.
  if (q->count == 0 && !wait_for(dev, [q] { return q->count != 0; })) return USB_NO_DATA;
  // One critical section for the pop and the re-arm check: the pop is done
  // in place rather than through PopQueue, whose own section would only
  // nest inside this one.
  io_DisableINT();
  int c = queue_pop_byte_masked(q);
  if (ep2_out_parked) rearm_out(dev);
  io_RestoreINT();
  return c < 0 ? USB_NO_DATA : c;
}

// The bytes of len usb_Read calls, with the same stop at the first byte
// that does not come within the time-out: each wait happens only when the
// queue is empty, as it does for usb_Read, and everything waiting is taken
// in one critical section. The re-arm check after each block sees the
// queue at its lowest, so bulk OUT is re-armed whenever one of the single
// reads would have re-armed it.
int usb_Receive(usb_device* dev, uint8_t* buf, int len) {
  if (len <= 0 || buf == NULL) return 0;       // no read at all, so nothing to report
  if (null_device(dev, "usb_Read")) return 0;  // the message of the reads it stands for
  QUEUE_t* q = dev->rxq;
  int n = 0;
  while (n < len) {
    if (q->count == 0 && !wait_for(dev, [q] { return q->count != 0; })) break;
    io_DisableINT();
    const int taken = queue_pop_bytes_masked(q, buf + n, len - n);
    n += taken;
    if (ep2_out_parked) rearm_out(dev);
    io_RestoreINT();
    // The bytes seen waiting were gone when the block was masked: a bus
    // reset emptied the queue in between. The single read stops there (its
    // pop finds nothing), and so does the block: what comes after the reset
    // belongs to the next connection, not to this read.
    if (taken == 0) break;
  }
  return n;
}

void usb_SetTimeOut(usb_device* dev, int ms) {
  if (null_device(dev, "usb_SetTimeOut")) return;
  dev->timeout = ms;
}

bool usb_TxReady(usb_device* dev) {
  if (null_device(dev, "usb_TxReady")) return false;
  return dev->txq->count < dev->txq->size;
}

bool usb_TxQueueEmpty(usb_device* dev) {
  if (null_device(dev, "usb_TxQueueEmpty")) return false;
  return dev->txq->count == 0;
}

bool usb_RxQueueEmpty(usb_device* dev) {
  if (null_device(dev, "usb_RxQueueEmpty")) return false;
  return dev->rxq->count == 0;
}

bool usb_TxQueueFull(usb_device* dev) {
  if (null_device(dev, "usb_TxQueueFull")) return false;
  return dev->txq->count >= dev->txq->size;
}

bool usb_RxQueueFull(usb_device* dev) {
  if (null_device(dev, "usb_RxQueueFull")) return false;
  return dev->rxq->count >= dev->rxq->size;
}

int usb_QueryTxQueue(usb_device* dev) {
  if (null_device(dev, "usb_QueryTxQueue")) return 0;
  return dev->txq->count;
}

int usb_QueryRxQueue(usb_device* dev) {
  if (null_device(dev, "usb_QueryRxQueue")) return 0;
  return dev->rxq->count;
}

void usb_FlushTxQueue(usb_device* dev) {
  if (null_device(dev, "usb_FlushTxQueue")) return;
  io_DisableINT();
  ClearQueue(dev->txq);
  io_RestoreINT();
}

void usb_FlushRxQueue(usb_device* dev) {
  if (null_device(dev, "usb_FlushRxQueue")) return;
  io_DisableINT();
  ClearQueue(dev->rxq);
  rearm_out(dev);  // a queue that was full left the endpoint unarmed
  io_RestoreINT();
}

void usb_ClearWFIFO(usb_device* dev) {
  if (null_device(dev, "usb_ClearWFIFO")) return;
  io_DisableINT();
  ClearQueue(dev->txq);
  if (dev->in_use) {
    // The armed packet is taken back; a halted endpoint keeps its stall,
    // and its clearing then finds nothing to send again.
    if (!ep2_in_halted) SetEPnDLR(dev, 2, USB_DLR_IN, DLR_DISARM);
    ep2_in_len = 0;
    dev->ep2_in_busy = 0;
  }
  io_RestoreINT();
}

void usb_FlushWFIFO(usb_device* dev) {
  if (null_device(dev, "usb_FlushWFIFO")) return;
  if (!dev->in_use) return;
  while (dev->txq->count != 0) plat_pause();
  while (io_In32(NULL, dev->ep[2].in_dlr_port) & DLR_READY) plat_pause();
}

}  // extern "C"
