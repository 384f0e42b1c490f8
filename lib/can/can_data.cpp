/* The CAN data path seen from task level: messages built from bytes and
 * bytes handed out of messages, and the queue queries. */
#include <string.h>

#include "can.h"
#include "can_internal.h"
#include "common.h"
#include "platform.h"

/* A bus-off controller is restarted: it rejoins the bus once it has seen
 * the recovery sequence (128 times 11 recessive bits); what is queued from
 * now on waits for that. */
static void restart_after_bus_off(can_bus* bus) {
  io_DisableINT();
  uint32_t g = io_In32(bus->handle, bus->gctrl_reg);
  io_Out32(bus->handle, bus->gctrl_reg, g & ~CAN_GCTRL_RUN);
  io_Out32(bus->handle, bus->gctrl_reg, g | CAN_GCTRL_RUN);
  bus->state = 0;
  io_RestoreINT();
}

/* Waits while `flag` is set, for ever with timeout -1, else until `timeout`
 * ms have passed since t0. Returns whether the flag cleared. */
static bool wait_flag_clear(const volatile uint8_t* flag, int timeout, uint32_t t0) {
  while (*flag) {
    if (timeout != -1 && (uint32_t)(timer_nowtime() - t0) >= (uint32_t)timeout) return false;
    plat_pause();
  }
  return true;
}

/* What a send consumed: the data bytes of the messages queued. Remote
 * messages carry none, so a send of them consumes nothing, however it ends. */
static int bytes_consumed(const can_bus* bus, int sent) {
  return (bus->tx_kind == CAN_KIND_STD || bus->tx_kind == CAN_KIND_EXT) ? sent : 0;
}

int can_Send(can_bus* bus, const char* buffer, int length) {
  CAN_NULL_CHECK(bus, "can_Send", 0);
  if (length < 0) return 0;
  int sent = 0;
  do {
    // A controller that is bus-off sends nothing: this call queues nothing
    // more and tells the caller how far it got; the controller is restarted,
    // so that a later call can send again once the bus lets it.
    if (bus->state == CAN_STATE_BUS_OFF) {
      restart_after_bus_off(bus);
      return bytes_consumed(bus, sent);
    }
    uint32_t t0 = timer_nowtime();
    if (!wait_flag_clear(&bus->txq->full, bus->timeout, t0)) return bytes_consumed(bus, sent);
    int n = length - sent < 8 ? length - sent : 8;
    can_msg m;
    memset(&m, 0, sizeof m);
    m.info = (uint8_t)(bus->tx_kind | n << 4);
    m.id = (uint32_t)bus->tx_id;
    if ((bus->tx_kind == CAN_KIND_STD || bus->tx_kind == CAN_KIND_EXT) && n > 0) memcpy(m.data, buffer + sent, (size_t)n);
    sent += n;
    PushBufQueue(bus->txq, &m);
    can_RoundRobin(bus);
  } while (sent < length);
  return bytes_consumed(bus, sent);
}

bool can_Write(can_bus* bus, uint8_t value) {
  char c = (char)value;
  return can_Send(bus, &c, 1) == 1;
}

int can_Receive(can_bus* bus, uint8_t* dst, int length) {
  CAN_NULL_CHECK(bus, "can_Receive", 0);
  int i = 0;
  // Bytes stored by this call are always reported: they are consumed, and
  // a caller told 0 would lose them.
  do {
    if (bus->rx_pos >= bus->rx_len || bus->rx_kind == CAN_KIND_STD_REMOTE || bus->rx_kind == CAN_KIND_EXT_REMOTE) {
      uint32_t t0 = timer_nowtime();
      if (!wait_flag_clear(&bus->rxq->empty, bus->timeout, t0)) return i;
      can_msg m;
      // A remote message behind data bytes already stored is left for the
      // next call, which reports it with 0.
      if (i > 0) {
        if (!PeekBufQueue(bus->rxq, &m)) return i;
        if ((m.info & 3) == CAN_KIND_STD_REMOTE || (m.info & 3) == CAN_KIND_EXT_REMOTE) return i;
      }
      if (!PopBufQueue(bus->rxq, &m)) return i;
      bus->rx_kind = m.info & 3;
      bus->rx_id = (int)m.id;
      bus->rx_len = m.info >> 4;
      /* A length code above 8 still carries only 8 data bytes. */
      if (bus->rx_len > 8) bus->rx_len = 8;
      bus->rx_pos = 0;
      if (bus->rx_kind == CAN_KIND_STD || bus->rx_kind == CAN_KIND_EXT) {
        memcpy(bus->rx_data, m.data, 8);
      } else {
        bus->rx_pos = bus->rx_len;
        return 0;
      }
    }
    while (bus->rx_pos < bus->rx_len && i < length) dst[i++] = bus->rx_data[bus->rx_pos++];
  } while (i < length);
  return i;
}

uint32_t can_Read(can_bus* bus) {
  uint8_t b;
  return can_Receive(bus, &b, 1) == 1 ? b : 0xFFFF;
}

int can_QueryRxQueue(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_QueryRxQueue", 0);
  return bus->rxq->count;
}

int can_QueryTxQueue(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_QueryTxQueue", 0);
  return bus->txq->count;
}

bool can_RxQueueFull(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_RxQueueFull", false);
  return QueueFull(bus->rxq);
}

bool can_TxQueueFull(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_TxQueueFull", false);
  return QueueFull(bus->txq);
}

bool can_RxQueueEmpty(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_RxQueueEmpty", false);
  return QueueEmpty(bus->rxq);
}

bool can_TxQueueEmpty(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_TxQueueEmpty", false);
  return QueueEmpty(bus->txq);
}

bool can_TxReady(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_TxReady", false);
  return !QueueFull(bus->txq);
}

void can_FlushRxQueue(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_FlushRxQueue", );
  ClearQueue(bus->rxq);
}

void can_FlushTxQueue(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_FlushTxQueue", );
  ClearQueue(bus->txq);
}

void can_FlushWFIFO(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_FlushWFIFO", );
  if (bus->in_use != 1) {
    err_print("%s: CAN bus is not in use.\n", "can_FlushWFIFO");
    return;
  }
  // Bus-off drops what the controller held; what is queued can never leave.
  while (!bus->txq->empty && bus->state != CAN_STATE_BUS_OFF) plat_pause();
  while (bus->state != CAN_STATE_BUS_OFF && (io_In32(bus->handle, bus->req_reg) & CAN_REQ_TX_PENDING)) plat_pause();
}
