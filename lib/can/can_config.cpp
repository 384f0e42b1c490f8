/* The CAN bus object: creation, start and stop, bit timing, acceptance
 * filter, error-warning limit and status. */
#include <string.h>

#include "can.h"
#include "can_internal.h"
#include "common.h"
#include "irq.h"
#include "kavrin.h"
#include "platform.h"

// Creates, starts, configures and frees the bus object that the data path and the interrupt
// handler share. CreateCANBus finds the controller's resources and allocates the queues; can_Init
// then maps the registers, resets the controller, installs the handler and starts it; can_Close
// undoes this and frees the object itself. Functions that touch registers need a bus between those
// two calls, while the ones that only change fields accept one not yet started. Acceptance filters
// are mirrored in the object so that free slots and matches are found without reading the
// controller.
static_assert(sizeof(can_msg) == 16, "a message is four controller words");

static uint32_t rd(can_bus* bus, uint16_t reg) { return io_In32(bus->handle, reg); }
static void wr(can_bus* bus, uint16_t reg, uint32_t v) { io_Out32(bus->handle, reg, v); }

/* Sets `bits` in global control and waits until the controller has cleared
 * them again (reset, acceptance-table clear). */
static void gctrl_pulse(can_bus* bus, uint32_t bits) {
  // Reading first keeps the other control bits, so a running controller keeps its mode. The wait
  // has no time limit.
  wr(bus, bus->gctrl_reg, rd(bus, bus->gctrl_reg) | bits);
  while (rd(bus, bus->gctrl_reg) & bits) plat_pause();
}

// Every bit of `v` must read back as written: a bit that the controller clears by itself would
// keep this loop going for ever.
static void write_until_reads(can_bus* bus, uint16_t reg, uint32_t v) {
  wr(bus, reg, v);
  while (rd(bus, reg) != v) plat_pause();
}

/* Bit-rate table for the 20 MHz controller clock:
 * rate = 20000000 / ckdiv / (1 + prog + ps1 + ps2). */
static const struct {
  uint32_t rate;
  // Initialisers run ck_flag, bt_flag, ckdiv, sjw, prog, ps1, ps2. For 500000 the divider is 4 and
  // a bit lasts 1 + 1 + 4 + 4 = 10 quanta: 20000000 / 4 / 10 = 500000.
  can_bit_time bt;
} bt_table[] = {
    {1000000, {1, 0, 2, 1, 1, 4, 4}},  {833333, {1, 0, 2, 1, 1, 5, 5}},  {500000, {1, 0, 4, 1, 1, 4, 4}},
    {250000, {1, 0, 8, 1, 1, 4, 4}},   {125000, {1, 0, 16, 1, 1, 4, 4}}, {100000, {1, 0, 20, 1, 1, 4, 4}},
    {83333, {1, 0, 24, 1, 1, 4, 4}},   {50000, {1, 0, 40, 1, 1, 4, 4}},  {20000, {1, 0, 100, 1, 1, 4, 4}},
    {10000, {1, 0, 80, 1, 8, 8, 8}},
};

static void fill_register_offsets(can_bus* bus) {
  // Status registers lie 4 bytes apart, message buffers 16 bytes apart: data_hi of buffer 2 is at
  // CAN_REG_TXBUF0 + 12 + 32.
  for (int i = 0; i < 3; ++i) {
    bus->tx_buf[i].status = (uint16_t)(CAN_REG_TXSTAT0 + 4 * i);
    bus->tx_buf[i].info = (uint16_t)(CAN_REG_TXBUF0 + 16 * i);
    bus->tx_buf[i].id = (uint16_t)(CAN_REG_TXBUF0 + 4 + 16 * i);
    bus->tx_buf[i].data_lo = (uint16_t)(CAN_REG_TXBUF0 + 8 + 16 * i);
    bus->tx_buf[i].data_hi = (uint16_t)(CAN_REG_TXBUF0 + 12 + 16 * i);
  }
  bus->rx_buf.status = CAN_REG_RXSTAT;
  bus->rx_buf.info = CAN_REG_RXBUF;
  bus->rx_buf.id = CAN_REG_RXBUF + 4;
  bus->rx_buf.data_lo = CAN_REG_RXBUF + 8;
  bus->rx_buf.data_hi = CAN_REG_RXBUF + 12;
  bus->gctrl_reg = CAN_REG_GCTRL;
  bus->ckdiv_reg = CAN_REG_CKDIV;
  bus->btime_reg = CAN_REG_BTIME;
  bus->ie_reg = CAN_REG_IE;
  bus->is_reg = CAN_REG_IS;
  bus->req_reg = CAN_REG_REQ;
  bus->rxstat_reg = CAN_REG_RXSTAT;
  bus->ewl_reg = CAN_REG_EWL;
  bus->acc_index_reg = CAN_REG_ACC_INDEX;
  bus->acc_id_reg = CAN_REG_ACC_ID;
  bus->acc_mask_reg = CAN_REG_ACC_MASK;
}

can_bus* CreateCANBus(int space) {
  if (space != 0 && space != 1) return NULL;
  can_bus* bus = (can_bus*)ker_Malloc(sizeof(can_bus));
  if (bus == NULL) {
    err_print("%s: CAN bus malloc error.\n", "CreateCANBus");
    return NULL;
  }
  if (io_Init() != true) {
    err_print("%s: Init IO lib error!!\n", "CreateCANBus");
    ker_Mfree(bus);
    return NULL;
  }
  memset(bus, 0, sizeof *bus);
  bus->space = space;
  bus->io_addr = kvx_GetCANBusIOAddr();
  bus->mmio_addr = kvx_GetCANBusMMIOAddr();
  bus->irq = kvx_GetCANBusIRQ();
  // An interrupt number or base address of 0 counts as no controller; only the base of the chosen
  // space has to be present.
  if (bus->irq == 0 || (space == 0 && bus->io_addr == 0) || (space == 1 && bus->mmio_addr == 0)) {
    io_Close();
    ker_Mfree(bus);
    return NULL;
  }
  bus->timeout = -1;
  bus->bit_time = bt_table[0].bt; /* 1000000 bit/s */
  bus->ewl = 96;
  // Each queue is created only if the one before it was, so testing txq alone covers all three.
  bus->errq = CreateQueue(512);
  bus->rxq = bus->errq ? CreateBufQueue(512, sizeof(can_msg)) : NULL;
  bus->txq = bus->rxq ? CreateBufQueue(256, sizeof(can_msg)) : NULL;
  if (bus->txq == NULL) {
    DestoryQueue(bus->rxq);
    DestoryQueue(bus->errq);
    io_Close();
    ker_Mfree(bus);
    return NULL;
  }
  bus->error_handler = NULL;
  bus->busoff_handler = NULL;
  fill_register_offsets(bus);
  return bus;
}

bool can_Init(can_bus* bus, int mode) {
  // Shared by all bus objects: the interrupt path is locked once per program run, not once per
  // can_Init.
  static bool locked = false;
  CAN_NULL_CHECK(bus, "can_Init", false);
  // A second call leaves the running controller alone, and its `mode` is ignored.
  if (bus->in_use == 1) return true;
  if (irq_Init() != 1) {
    err_print("%s: IRQ init fail.\n", "can_Init");
    // Gives back the io_Init made in CreateCANBus. in_use is still 0, so a later can_Close frees
    // the object without calling io_Close again.
    io_Close();
    return false;
  }
  if (!locked) {
    can_lock_interrupt_path();
    locked = true;
  }
  uint32_t base;
  if (bus->space == 0) {
    base = bus->io_addr;
  } else if (bus->space == 1) {
    base = bus->mmio_addr;
  } else {
    err_print("%s: 'space' error.\n", "can_Init");
    irq_Close();
    io_Close();
    return false;
  }
  bus->handle = io_Alloc(bus->space, base, 255);
  if (bus->handle == NULL) {
    err_print("%s: IO alloc error.\n", "can_Init");
    irq_Close();
    io_Close();
    return false;
  }
  // Set before the controller is ready because can_SetBitTime below insists on a bus in use.
  bus->in_use = 1;
  gctrl_pulse(bus, CAN_GCTRL_RESET);
  gctrl_pulse(bus, CAN_GCTRL_CLR_TABLE);
  can_SetBitTime(bus, &bus->bit_time);

  // The controller's interrupts are enabled only after CAN_ISR is installed, and with interrupts
  // off, so none can arrive without a handler to serve it.
  io_DisableINT();
  irq_Setting(bus->irq, IRQ_MASK_LINE);
  bool installed = irq_InstallISR(bus->irq, CAN_ISR, bus) != 0;
  if (installed) wr(bus, bus->ie_reg, CAN_INT_ALL);
  io_RestoreINT();
  if (!installed) {
    // Without its handler nothing would ever be received or sent: undo.
    err_print("%s: install ISR fail.\n", "can_Init");
    gctrl_pulse(bus, CAN_GCTRL_RESET);
    io_Free(bus->handle);
    bus->handle = NULL;
    bus->in_use = 0;
    irq_Close();
    io_Close();
    return false;
  }

  bus->mode = mode;
  // Started last, when timing and handler are in place. Bits 0 and 1 of `mode` each add one mode
  // bit; other bits are only remembered in bus->mode.
  uint32_t v = rd(bus, bus->gctrl_reg);
  if (mode & 1) v |= CAN_GCTRL_MODE0;
  if (mode & 2) v |= CAN_GCTRL_MODE1;
  v |= CAN_GCTRL_START;
  write_until_reads(bus, bus->gctrl_reg, v);
  bus->state = 0;
  return true;
}

void can_Close(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_Close", );
  if (bus->in_use) {
    // The reset silences the controller before its handler goes, and the register region is freed
    // only after that, since the handler works through it. Messages still queued are dropped; call
    // can_FlushWFIFO first if they must leave.
    io_DisableINT();
    gctrl_pulse(bus, CAN_GCTRL_RESET);
    gctrl_pulse(bus, CAN_GCTRL_CLR_TABLE);
    irq_UninstallISR(bus->irq, bus);
    io_RestoreINT();
    io_Free(bus->handle);
    bus->handle = NULL;
    irq_Close();
    if (io_Close() != true) err_print("%s: Close IO lib error!!\n", "can_Close");
    bus->state = 0;
    bus->last_error = 0;
    bus->in_use = 0;
  }
  DestoryQueue(bus->errq);
  DestoryQueue(bus->rxq);
  DestoryQueue(bus->txq);
  ker_Mfree(bus);
}

// Only rates listed in the table are accepted, with no rounding to the nearest: 800000 gives false
// and leaves the timing as it was.
bool can_SetBPS(can_bus* bus, uint32_t rate) {
  for (size_t i = 0; i < sizeof bt_table / sizeof bt_table[0]; ++i) {
    if (bt_table[i].rate == rate) {
      can_bit_time bt = bt_table[i].bt;
      return can_SetBitTime(bus, &bt);
    }
  }
  return false;
}

bool can_SetBitTime(can_bus* bus, can_bit_time* bt) {
  CAN_IN_USE_CHECK(bus, "can_SetBitTime", false);
  if (bt == NULL) return false; /* nothing to take the timing from */
  if (bt->ckdiv > 128 || bt->ckdiv < 2 || (bt->ckdiv & 1)) {
    err_print("%s: 'ckdiv' error.\n", "can_SetBitTime");
    return false;
  }
  if (bt->sjw < 0 || bt->sjw > 4) {
    err_print("%s: 'sjw' error.\n", "can_SetBitTime");
    return false;
  }
  if (bt->prog < 0 || bt->prog > 8) {
    err_print("%s: 'prog' error.\n", "can_SetBitTime");
    return false;
  }
  if (bt->ps1 < 0 || bt->ps1 > 8) {
    err_print("%s: 'ps1' error.\n", "can_SetBitTime");
    return false;
  }
  if (bt->ps2 < 0 || bt->ps2 > 8) {
    err_print("%s: 'ps2' error.\n", "can_SetBitTime");
    return false;
  }
  // can_Init passes the object's own timing, which needs no copy.
  if (bt != &bus->bit_time) bus->bit_time = *bt;
  // The timing is changed with the controller stopped. Writing `g` back restores the earlier run
  // state, so the call from can_Init does not start the controller early.
  uint32_t g = rd(bus, bus->gctrl_reg);
  wr(bus, bus->gctrl_reg, g & ~CAN_GCTRL_RUN);
  while (rd(bus, bus->gctrl_reg) & CAN_GCTRL_RUN) plat_pause();
  // The registers hold values less one, the divider halved first. The 500000 bit/s row gives ckdiv
  // 4 / 2 - 1 = 1 and, with sjw 1, ps2 4, ps1 4 and prog 1, a timing word of 0x330 before the
  // flag.
  wr(bus, bus->ckdiv_reg, (bt->ck_flag ? CAN_CKDIV_FLAG : 0) | ((uint32_t)(bt->ckdiv / 2 - 1) & 0x3F));
  uint32_t b = (bt->bt_flag ? CAN_BTIME_FLAG : 0) | ((uint32_t)(bt->sjw - 1) & 3) << 12 |
               ((uint32_t)(bt->ps2 - 1) & 7) << 8 | ((uint32_t)(bt->ps1 - 1) & 7) << 4 |
               ((uint32_t)(bt->prog - 1) & 7);
  write_until_reads(bus, bus->btime_reg, b);
  write_until_reads(bus, bus->gctrl_reg, g);
  return true;
}

bool can_SetEWLimit(can_bus* bus, int limit) {
  CAN_IN_USE_CHECK(bus, "can_SetEWLimit", false);
  if (limit < 0 || limit > 255) {
    err_print("%s: 'ewl' error.\n", "can_SetEWLimit");
    return false;
  }
  bus->ewl = limit;
  // The limit is written while RUN is clear; afterwards RUN is set whatever it was before.
  wr(bus, bus->gctrl_reg, rd(bus, bus->gctrl_reg) & ~CAN_GCTRL_RUN);
  wr(bus, bus->ewl_reg, (uint32_t)limit);
  wr(bus, bus->gctrl_reg, rd(bus, bus->gctrl_reg) | CAN_GCTRL_RUN);
  return true;
}

/* The range tests shared by adding and deleting a filter. */
static bool filter_args_ok(const char* name, uint8_t k, uint32_t filter, uint32_t mask) {
  // 29 bits for `k` 1 and 11 bits for 0; any other value passes every filter and mask.
  uint32_t limit = k == 1 ? 0x1FFFFFFF : k == 0 ? 2047 : 0xFFFFFFFF;
  if (filter > limit) {
    err_print("%s: 'filter' error.\n", name);
    return false;
  }
  if (mask > limit) {
    err_print("%s: 'mask' error.\n", name);
    return false;
  }
  return true;
}

// Takes the first free slot and returns false when all 32 are used. Duplicates are not looked for:
// adding the same filter twice uses two slots.
bool can_AddIDFilter(can_bus* bus, int ext, uint32_t filter, uint32_t mask) {
  CAN_IN_USE_CHECK(bus, "can_AddIDFilter", false);
  uint8_t k = (uint8_t)(ext & 0xFF);
  if (!filter_args_ok("can_AddIDFilter", k, filter, mask)) return false;
  for (int slot = 0; slot < 32; ++slot) {
    can_filter* f = &bus->filter[slot];
    if (f->used == 1) continue;
    f->ext = k;
    f->filter = filter;
    f->mask = mask;
    f->enabled = 1;
    io_DisableINT();
    // Identifier and mask go first, because the index write with CAN_ACC_WRITE is what stores them
    // in the slot.
    wr(bus, bus->acc_id_reg, (k ? CAN_ACC_VALID | CAN_ACC_EXT : CAN_ACC_VALID) | filter);
    wr(bus, bus->acc_mask_reg, mask);
    wr(bus, bus->acc_index_reg, (uint32_t)slot | CAN_ACC_WRITE);
    io_RestoreINT();
    f->used = 1;
    return true;
  }
  return false;
}

// Kind, filter and mask must all equal those given to can_AddIDFilter. Every matching slot is
// freed, duplicates included; false means that none matched.
bool can_DelIDFilter(can_bus* bus, int ext, uint32_t filter, uint32_t mask) {
  CAN_IN_USE_CHECK(bus, "can_DelIDFilter", false);
  uint8_t k = (uint8_t)(ext & 0xFF);
  if (!filter_args_ok("can_DelIDFilter", k, filter, mask)) return false;
  bool removed = false;
  for (int slot = 0; slot < 32; ++slot) {
    can_filter* f = &bus->filter[slot];
    if (f->used != 1 || f->ext != k || f->filter != filter || f->mask != mask) continue;
    io_DisableINT();
    // Without CAN_ACC_WRITE the index selects the slot for reading; its entry is then written back
    // with the valid bit cleared.
    wr(bus, bus->acc_index_reg, (uint32_t)slot);
    uint32_t id = rd(bus, bus->acc_id_reg);
    wr(bus, bus->acc_id_reg, id & ~CAN_ACC_VALID);
    wr(bus, bus->acc_index_reg, (uint32_t)slot | CAN_ACC_WRITE);
    io_RestoreINT();
    f->enabled = 0;
    f->used = 0;
    removed = true;
  }
  return removed;
}

void can_ClearIDTable(can_bus* bus) {
  CAN_IN_USE_CHECK(bus, "can_ClearIDTable", );
  gctrl_pulse(bus, CAN_GCTRL_CLR_TABLE);
  /* The mirror follows the controller: a cleared table frees every slot. */
  memset(bus->filter, 0, sizeof bus->filter);
}

void can_EnableBypass(can_bus* bus) {
  CAN_IN_USE_CHECK(bus, "can_EnableBypass", );
  // With interrupts off, the handler cannot change global control between the read and the write.
  io_DisableINT();
  wr(bus, bus->gctrl_reg, rd(bus, bus->gctrl_reg) | CAN_GCTRL_BYPASS);
  io_RestoreINT();
}

void can_DisableBypass(can_bus* bus) {
  CAN_IN_USE_CHECK(bus, "can_DisableBypass", );
  io_DisableINT();
  wr(bus, bus->gctrl_reg, rd(bus, bus->gctrl_reg) & ~CAN_GCTRL_BYPASS);
  io_RestoreINT();
}

void can_EnableStoreERROR(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_EnableStoreERROR", );
  // Emptied before storing starts, so that only codes from now on are kept; can_DisableStoreERROR
  // goes the other way round, so that none is left behind.
  ClearQueue(bus->errq);
  bus->store_error = 1;
}

void can_DisableStoreERROR(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_DisableStoreERROR", );
  bus->store_error = 0;
  ClearQueue(bus->errq);
}

// Applies to each wait in can_Send and can_Receive: with 0 they return at once when the queue is
// full or empty.
void can_SetTimeOut(can_bus* bus, int ms) {
  CAN_NULL_CHECK(bus, "can_SetTimeOut", );
  bus->timeout = ms;
}

// A can_Send that finds the bus off restarts the controller and sets the state back to 0, so read
// it before sending again.
uint8_t can_GetSTAT(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_GetSTAT", 0);
  return (uint8_t)(bus->state & 0xFF);
}

// While storing is on, each call takes one code from the queue, and 0 means it is empty. Otherwise
// the last code is fetched and cleared with interrupts off, so that one recorded in between is not
// wiped unseen.
uint8_t can_GetERROR(can_bus* bus) {
  CAN_NULL_CHECK(bus, "can_GetERROR", 0);
  if (bus->store_error == 1) {
    int code = PopQueue(bus->errq);
    return code < 0 ? 0 : (uint8_t)code;
  }
  io_DisableINT();
  uint8_t code = bus->last_error;
  bus->last_error = 0;
  io_RestoreINT();
  return code;
}

void can_SetCANErrorHandler(can_bus* bus, can_handler_t handler) {
  CAN_NULL_CHECK(bus, "can_SetCANErrorHandler", );
  bus->error_handler = handler;
}

void can_SetCANBusOfHandler(can_bus* bus, can_handler_t handler) {
  CAN_NULL_CHECK(bus, "can_SetCANBusOfHandler", );
  bus->busoff_handler = handler;
}

void can_SetTxControl(can_bus* bus, uint32_t kind, int id) {
  CAN_NULL_CHECK(bus, "can_SetTxControl", );
  io_DisableINT();
  // A kind above 3 is ignored and the old one stays, but the identifier is still taken, without a
  // range check.
  if (kind <= 3) bus->tx_kind = (int)kind;
  bus->tx_id = id;
  io_RestoreINT();
}

bool can_GetRxControl(can_bus* bus, int* kind, int* id, int* len) {
  CAN_NULL_CHECK(bus, "can_GetRxControl", false);
  int k = -1, i = 0, n = 0;
  bool found = false;
  can_msg head;
  // A message partly read by can_Receive comes first, with the bytes left: 8 received and 3 read
  // gives 5. Otherwise the head of the queue is only peeked at and stays there. With neither, kind
  // is -1 and the result false.
  if (bus->rx_len - bus->rx_pos > 0) {
    k = bus->rx_kind;
    i = bus->rx_id;
    n = bus->rx_len - bus->rx_pos;
    found = true;
  } else if (!QueueEmpty(bus->rxq) && PeekBufQueue(bus->rxq, &head)) {
    k = head.info & 3;
    i = (int)head.id;
    n = head.info >> 4;
    if (n > 8) n = 8; /* a length code above 8 still means 8 data bytes */
    found = true;
  }
  if (kind) *kind = k;
  if (id) *id = i;
  if (len) *len = n;
  return found;
}
