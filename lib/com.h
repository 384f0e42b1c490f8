/*
 * COM port facade: one calling surface over the chip's UARTs (ports 0..9,
 * COM1..COM10), the USB CDC-ACM device (port 10) and the CAN bus (port 11).
 *
 * com_Init opens a port by number and fills a table of operation slots for
 * its kind; each com_ operation forwards to the driver operation of the same
 * meaning. An operation the kind does not have leaves its slot empty:
 * calling it prints "<name>: function pointer is null." and returns a fixed
 * value.
 */
#ifndef QBX_LIB_COM_H
#define QBX_LIB_COM_H

#include <stdbool.h>
#include <stdint.h>

#include "can.h"
#include "uart.h"
#include "usb.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COM_PORT_UART_LAST 9
#define COM_PORT_USB 10
#define COM_PORT_CAN 11
#define COM_PORT_COUNT 12

/* The port record: the number, the driver's record and one slot per
 * operation, in this order. */
typedef struct com_port {
  int number;
  void* device; /* serial_port*, usb_device* or can_bus* */

  void (*Close)(void* dev);
  bool (*SetBPS)(void* dev, uint32_t rate);
  void (*SetTimeOut)(void* dev, int32_t ms);
  int (*Read)(void* dev);
  int (*Receive)(void* dev, uint8_t* buffer, int length);
  int (*QueryRxQueue)(void* dev);
  bool (*RxQueueFull)(void* dev);
  bool (*RxQueueEmpty)(void* dev);
  void (*FlushRxQueue)(void* dev);
  bool (*Write)(void* dev, uint8_t value);
  int (*Send)(void* dev, const char* buffer, int length);
  int (*QueryTxQueue)(void* dev);
  bool (*TxQueueFull)(void* dev);
  bool (*TxQueueEmpty)(void* dev);
  void (*FlushTxQueue)(void* dev);
  bool (*TxReady)(void* dev);
  void (*FlushWFIFO)(void* dev);
  void (*SetFormat)(void* dev, uint8_t format);
  void (*SetFlowControl)(void* dev, int mode);
  void (*EnableFIFO)(void* dev, int value);
  bool (*SetWFIFOSize)(void* dev, int value);
  void (*ClearRFIFO)(void* dev);
  void (*ClearWFIFO)(void* dev);
  void (*SetLSRHandler)(void* dev, uart_status_handler_t handler);
  void (*SetMSRHandler)(void* dev, uart_status_handler_t handler);
  uint8_t (*GetLSR)(void* dev);
  uint8_t (*GetMSR)(void* dev);
  bool (*Ready)(void* dev);
  void (*SetSerialState)(void* dev, uint16_t state);
  usb_line_coding* (*GetLineCoding)(void* dev);
  uint16_t (*GetControlLineState)(void* dev);
  bool (*SetBitTime)(void* dev, can_bit_time* bt);
  bool (*SetEWLimit)(void* dev, int limit);
  bool (*AddIDFilter)(void* dev, uint8_t ext, uint32_t filter, uint32_t mask);
  bool (*DelIDFilter)(void* dev, uint8_t ext, uint32_t filter, uint32_t mask);
  void (*ClearIDTable)(void* dev);
  void (*SetCANErrorHandler)(void* dev, can_handler_t handler);
  void (*SetCANBusOfHandler)(void* dev, can_handler_t handler);
  uint8_t (*GetSTAT)(void* dev);
  uint8_t (*GetERROR)(void* dev);
  void (*EnableBypass)(void* dev);
  void (*DisableBypass)(void* dev);
  void (*EnableStoreERROR)(void* dev);
  void (*DisableStoreERROR)(void* dev);
  void (*SetTxControl)(void* dev, uint32_t kind, int id);
  bool (*GetRxControl)(void* dev, int* kind, int* id, int* len);
} com_port;

/* Set-up. com_SetUSBPins must precede com_Init(10). */
void com_SetUSBPins(int detect_port, int detect_pin, int onoff_port, int onoff_pin);
com_port* com_Init(int number);
void com_Close(com_port* port);

/* Forwarding operations; the value after "empty:" is what an empty slot
 * gives. */
bool com_SetBPS(com_port* port, uint32_t rate);                 /* empty: true */
void com_SetTimeOut(com_port* port, int32_t ms);
int com_Read(com_port* port);                                   /* empty: 0xFFFF */
int com_Receive(com_port* port, uint8_t* buffer, int length);   /* empty: 0 */
int com_QueryRxQueue(com_port* port);                           /* empty: 0 */
bool com_RxQueueFull(com_port* port);                           /* empty: false */
bool com_RxQueueEmpty(com_port* port);                          /* empty: false */
void com_FlushRxQueue(com_port* port);
bool com_Write(com_port* port, uint8_t value);                  /* empty: false */
int com_Send(com_port* port, const char* buffer, int length);   /* empty: 0 */
int com_QueryTxQueue(com_port* port);                           /* empty: 0 */
bool com_TxQueueFull(com_port* port);                           /* empty: false */
bool com_TxQueueEmpty(com_port* port);                          /* empty: false */
void com_FlushTxQueue(com_port* port);
bool com_TxReady(com_port* port);                               /* empty: false */
void com_FlushWFIFO(com_port* port);
void com_SetFormat(com_port* port, uint8_t format);
void com_SetFlowControl(com_port* port, int mode);
void com_EnableFIFO(com_port* port, int value);
bool com_SetWFIFOSize(com_port* port, int value);               /* empty: false */
void com_ClearRFIFO(com_port* port);
void com_ClearWFIFO(com_port* port);
void com_SetLSRHandler(com_port* port, uart_status_handler_t handler);
void com_SetMSRHandler(com_port* port, uart_status_handler_t handler);
uint8_t com_GetLSR(com_port* port);                             /* empty: 0 */
uint8_t com_GetMSR(com_port* port);                             /* empty: 0 */
bool com_Ready(com_port* port);                                 /* empty: false */
void com_SetSerialState(com_port* port, uint16_t state);
usb_line_coding* com_GetLineCoding(com_port* port);             /* empty: NULL */
uint16_t com_GetControlLineState(com_port* port);               /* empty: 0xFFFF */
bool com_SetBitTime(com_port* port, can_bit_time* bt);          /* empty: false */
bool com_SetEWLimit(com_port* port, int limit);                 /* empty: false */
bool com_AddIDFilter(com_port* port, uint8_t ext, uint32_t filter, uint32_t mask); /* empty: false */
bool com_DelIDFilter(com_port* port, uint8_t ext, uint32_t filter, uint32_t mask); /* empty: false */
void com_ClearIDTable(com_port* port);
void com_SetCANErrorHandler(com_port* port, can_handler_t handler);
void com_SetCANBusOfHandler(com_port* port, can_handler_t handler);
uint8_t com_GetSTAT(com_port* port);                            /* empty: 0 */
uint8_t com_GetERROR(com_port* port);                           /* empty: 0 */
void com_EnableBypass(com_port* port);
void com_DisableBypass(com_port* port);
void com_EnableStoreERROR(com_port* port);
void com_DisableStoreERROR(com_port* port);
void com_SetTxControl(com_port* port, uint32_t kind, int id);
bool com_GetRxControl(com_port* port, int* kind, int* id, int* len); /* empty: false */

/* COM port 10 only: a host that sets 1200 bit/s and drops DTR restarts the
 * board into its boot loader for an upload (usb_EnableBootRequest). */
bool com_EnableBootRequest(com_port* port);

#ifdef __cplusplus
}
#endif

/* Internal: a new zeroed record for `number`, or NULL (out of range, in use,
 * no memory). Not an external C name. */
com_port* CreateCOMPort(int number);

#endif /* QBX_LIB_COM_H */
