/*
 * CAN bus driver for the chip's on-chip CAN controller: three transmit
 * buffers served in turn from a transmit queue, one receive buffer drained by
 * the interrupt handler into a receive queue, a 32-slot acceptance filter,
 * bit timing, an error-warning limit and error reporting.
 *
 * The controller's registers are reached through I/O ports (space 0) or
 * through its memory-mapped block (space 1); both come from the chip's PCI
 * configuration (kvx_GetCANBus*).
 */
#ifndef QBX_LIB_CAN_H
#define QBX_LIB_CAN_H

#include <stdbool.h>
#include <stdint.h>

#include "io.h"
#include "queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One CAN message as it travels through the queues: its four words map one
 * to one onto the four registers of a controller message buffer. */
typedef struct can_msg {
  uint8_t info;     /* bits 1..0 kind (bit 0: 29-bit id, bit 1: remote), bits 7..4 length */
  uint8_t unused[3]; /* never written to the controller */
  uint32_t id;      /* identifier, passed to and from the controller unchanged */
  uint8_t data[8];  /* data bytes 0..3 (first byte lowest), then 4..7 */
} can_msg;

/* Message kinds of can_msg.info bits 1..0. */
#define CAN_KIND_STD 0        /* 11-bit identifier, data */
#define CAN_KIND_EXT 1        /* 29-bit identifier, data */
#define CAN_KIND_STD_REMOTE 2 /* 11-bit identifier, remote request */
#define CAN_KIND_EXT_REMOTE 3 /* 29-bit identifier, remote request */

typedef struct can_bit_time {
  uint8_t ck_flag; /* nonzero sets bit 31 of the clock divider */
  uint8_t bt_flag; /* nonzero sets bit 15 of the bit timing */
  int ckdiv;       /* clock prescaler: even, 2..128 */
  int sjw;         /* synchronisation jump width, 0..4 quanta */
  int prog;        /* propagation segment, 0..8 */
  int ps1;         /* phase segment 1, 0..8 */
  int ps2;         /* phase segment 2, 0..8 */
} can_bit_time;

/* The five registers of one message buffer. */
typedef struct can_buf_regs {
  uint16_t status, info, id, data_lo, data_hi;
} can_buf_regs;

/* One acceptance-table slot as the driver remembers it. */
typedef struct can_filter {
  uint8_t used;    /* slot occupied */
  uint8_t enabled; /* loaded in the controller */
  uint8_t ext;     /* 1: 29-bit identifier, 0: 11-bit */
  uint32_t filter;
  uint32_t mask;
} can_filter;

struct can_bus;
typedef void (*can_handler_t)(struct can_bus* bus);

typedef struct can_bus {
  IO_BASE_t* handle;  /* register region, allocated by can_Init */
  uint16_t io_addr;   /* I/O port base */
  uint32_t mmio_addr; /* memory-mapped base */
  int space;          /* 0: I/O ports, 1: memory */
  int irq;
  int in_use;         /* 1 between can_Init and can_Close */
  int mode;
  int timeout;        /* ms for blocking send and receive; -1 waits for ever */
  can_bit_time bit_time;
  int state;          /* 0 after start, then 1, 2, 3 as the handler last saw */
  uint8_t last_error; /* last error code recorded by the handler, 0 for none */
  int ewl;            /* error-warning limit */
  int tx_kind;        /* kind of the messages can_Send builds */
  int rx_kind;        /* the message being read byte-wise: kind, id, data */
  int tx_id;
  int rx_id;
  uint8_t rx_data[8];
  int rx_len;
  int rx_pos;
  can_buf_regs tx_buf[3];
  can_buf_regs rx_buf;
  can_filter filter[32];
  can_msg rx_msg;     /* staging area of the handler's receive path */
  can_msg tx_msg;     /* staging area of can_RoundRobin */
  uint8_t store_error;
  QUEUE_t* errq;      /* 512 one-byte error codes */
  QUEUE_t* rxq;       /* 512 can_msg */
  QUEUE_t* txq;       /* 256 can_msg */
  can_handler_t error_handler;
  can_handler_t busoff_handler;
  /* register offsets */
  uint16_t gctrl_reg, ckdiv_reg, btime_reg, ie_reg, is_reg, req_reg, rxstat_reg, ewl_reg;
  uint16_t acc_index_reg, acc_id_reg, acc_mask_reg;
} can_bus;

/* Bus object and configuration. */
can_bus* CreateCANBus(int space);
bool can_Init(can_bus* bus, int mode);
void can_Close(can_bus* bus);
bool can_SetBPS(can_bus* bus, uint32_t rate);
bool can_SetBitTime(can_bus* bus, can_bit_time* bt);
bool can_SetEWLimit(can_bus* bus, int limit);
bool can_AddIDFilter(can_bus* bus, int ext, uint32_t filter, uint32_t mask);
bool can_DelIDFilter(can_bus* bus, int ext, uint32_t filter, uint32_t mask);
void can_ClearIDTable(can_bus* bus);
void can_EnableBypass(can_bus* bus);
void can_DisableBypass(can_bus* bus);
void can_EnableStoreERROR(can_bus* bus);
void can_DisableStoreERROR(can_bus* bus);
void can_SetTimeOut(can_bus* bus, int ms);
uint8_t can_GetSTAT(can_bus* bus);
uint8_t can_GetERROR(can_bus* bus);
void can_SetCANErrorHandler(can_bus* bus, can_handler_t handler);
void can_SetCANBusOfHandler(can_bus* bus, can_handler_t handler);
void can_SetTxControl(can_bus* bus, uint32_t kind, int id);
bool can_GetRxControl(can_bus* bus, int* kind, int* id, int* len);

/* Interrupt handler, send and receive. */
int CAN_ISR(int irq, void* data);
void CAN_ISR_end(void);
void can_RoundRobin(can_bus* bus);
void can_RoundRobin_end(void);
int can_Send(can_bus* bus, const char* buffer, int length);
bool can_Write(can_bus* bus, uint8_t value);
int can_Receive(can_bus* bus, uint8_t* buffer, int length);
uint32_t can_Read(can_bus* bus);
int can_QueryRxQueue(can_bus* bus);
int can_QueryTxQueue(can_bus* bus);
bool can_RxQueueFull(can_bus* bus);
bool can_TxQueueFull(can_bus* bus);
bool can_RxQueueEmpty(can_bus* bus);
bool can_TxQueueEmpty(can_bus* bus);
bool can_TxReady(can_bus* bus);
void can_FlushRxQueue(can_bus* bus);
void can_FlushTxQueue(can_bus* bus);
void can_FlushWFIFO(can_bus* bus);

#ifdef __cplusplus
}
#endif

#endif /* QBX_LIB_CAN_H */
