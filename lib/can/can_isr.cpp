/* The CAN interrupt handler and the transmit round-robin. Both run in
 * interrupt context and are locked in memory together with `round`. */
#include "can.h"
#include "can_regs.h"

/* The transmit buffer that takes the next message; shared by every bus. */
static int32_t round = 0;

static uint32_t rd(can_bus* bus, uint16_t reg) { return io_In32(bus->handle, reg); }
static void wr(can_bus* bus, uint16_t reg, uint32_t v) { io_Out32(bus->handle, reg, v); }

static void record_error(can_bus* bus, uint8_t code) {
  bus->last_error = code;
  if (bus->store_error) PushQueue(bus->errq, code);
  if (bus->error_handler) bus->error_handler(bus);
}

extern "C" int CAN_ISR(int irq, void* data) {
  can_bus* bus = (can_bus*)data;
  uint32_t s = rd(bus, bus->is_reg);
  if ((s & CAN_INT_ALL) == 0) return 0;

  if (s & CAN_INT_RX) {
    io_DisableINT();
    bus->rx_msg.info = (uint8_t)rd(bus, bus->rx_buf.info);
    bus->rx_msg.id = rd(bus, bus->rx_buf.id);
    uint32_t hi = rd(bus, bus->rx_buf.data_hi);
    uint32_t lo = rd(bus, bus->rx_buf.data_lo);
    for (int i = 0; i < 4; ++i) {
      bus->rx_msg.data[i] = (uint8_t)(lo >> (8 * i));
      bus->rx_msg.data[4 + i] = (uint8_t)(hi >> (8 * i));
    }
    PushBufQueue(bus->rxq, &bus->rx_msg); /* lost when the queue is full */
    io_RestoreINT();
    wr(bus, bus->req_reg, CAN_REQ_RX_RELEASE);
    wr(bus, bus->is_reg, CAN_INT_RX);
  }

  for (int i = 0; i < 3; ++i) {
    uint32_t bit = (uint32_t)CAN_INT_TX0 << i;
    if (!(s & bit)) continue;
    uint32_t st = rd(bus, bus->tx_buf[i].status);
    if (st & CAN_TXST_ERROR) record_error(bus, (uint8_t)(((st >> 16) & 7) | (CAN_ERR_TXBUF0 * (i + 1))));
    if ((st & CAN_TXST_CODE_MASK) == CAN_TXST_SENT) can_RoundRobin(bus);
    wr(bus, bus->is_reg, bit);
  }

  /* Error warning, error passive, bus off: the highest seen stays. */
  for (int i = 0; i < 3; ++i) {
    uint32_t bit = (uint32_t)CAN_INT_WARNING << i;
    if (!(s & bit)) continue;
    bus->state = i + 1;
    wr(bus, bus->is_reg, bit);
  }
  if (s & CAN_INT_BUSOFF) {
    // The controller dropped its pending buffers; what is queued behind
    // them can never be sent either.
    ClearQueue(bus->txq);
    if (bus->busoff_handler) bus->busoff_handler(bus);
  }

  if (s & CAN_INT_SRC7) wr(bus, bus->is_reg, CAN_INT_SRC7);

  if (s & CAN_INT_RX_ERROR) {
    uint32_t st = rd(bus, bus->rx_buf.status);
    record_error(bus, (uint8_t)((st >> 4) & 7));
    wr(bus, bus->is_reg, CAN_INT_RX_ERROR);
  }

  if (s & CAN_INT_SRC9) wr(bus, bus->is_reg, CAN_INT_SRC9);
  if (s & CAN_INT_SRC10) wr(bus, bus->is_reg, CAN_INT_SRC10);
  return 1;
}
extern "C" void CAN_ISR_end(void) {}

extern "C" void can_RoundRobin(can_bus* bus) {
  if (QueueEmpty(bus->txq)) return;
  io_DisableINT();
  uint32_t r = rd(bus, bus->req_reg);
  if (!(r & (1u << (2 * round)))) {
    if (PopBufQueue(bus->txq, &bus->tx_msg)) {
      const can_buf_regs* b = &bus->tx_buf[round];
      const uint8_t* d = bus->tx_msg.data;
      wr(bus, b->info, bus->tx_msg.info);
      wr(bus, b->id, bus->tx_msg.id);
      wr(bus, b->data_lo, (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 | (uint32_t)d[3] << 24);
      wr(bus, b->data_hi, (uint32_t)d[4] | (uint32_t)d[5] << 8 | (uint32_t)d[6] << 16 | (uint32_t)d[7] << 24);
      wr(bus, bus->req_reg, rd(bus, bus->req_reg) | (1u << (2 * round)));
      round = round == 2 ? 0 : round + 1;
    }
  }
  io_RestoreINT();
}
extern "C" void can_RoundRobin_end(void) {}

void can_lock_interrupt_path(void) {
  DPMI_LOCK_CODE(CAN_ISR);
  DPMI_LOCK_CODE(can_RoundRobin);
  dpmi_LockData(&round, sizeof round);
}
