/* The forwarding operations: each calls its slot with the port's device,
 * or reports the empty slot and gives the kind's fixed answer. */
#include <stdarg.h>
#include <stdio.h>

#include "com.h"

// Turns every com_ operation into a call through the matching slot of the port record, passing the
// record's `device` as the driver's first argument. Two macros generate the functions, one for
// operations that give a result and one for those that do not, so all of them treat an empty slot
// alike: a message through err_print, then the fixed answer. The code keeps no state; which driver
// runs depends only on what com_Init put in the slots. The record is dereferenced without a NULL
// test, so callers must pass one that com_Init returned and com_Close has not yet freed.
static void err_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The arguments arrive as a va_list, which is why this calls vfprintf: fprintf cannot take a
  // list that is already packed.
  vfprintf(stderr, fmt, ap);
  // Every va_start needs its va_end in the same function before it returns.
  va_end(ap);
  // Pushes the text out at once, so a message is not left in a buffer if the program stops soon
  // after or if the stream has been redirected to a file.
  fflush(stderr);
}

/* An operation with a result: `empty` is what an empty slot gives. */
#define COM_FORWARD(ret, name, slot, empty, params, args)                \
  ret name params {                                                     \
    if (port->slot == NULL) {                                           \
      err_print("%s: function pointer is null.\n", #name);              \
      return empty;                                                     \
    }                                                                   \
    return port->slot args;                                             \
  }

/* An operation without a result. */
#define COM_FORWARD_VOID(name, slot, params, args)                       \
  void name params {                                                    \
    if (port->slot == NULL) {                                           \
      err_print("%s: function pointer is null.\n", #name);              \
      return;                                                           \
    }                                                                   \
    port->slot args;                                                    \
  }

// Each line below defines one function. The parenthesised groups are pasted as they stand, the
// first as the parameter list and the second as the call's arguments; their parentheses keep the
// inner commas from splitting the macro's arguments. On port 10, for example, fill_usb sets no
// SetBPS slot, so com_SetBPS(port, 9600) prints "com_SetBPS: function pointer is null." and
// returns true: true here does not prove that a rate was set. A new operation needs a slot in
// com_port, a prototype in com.h, a line here and an assignment in the fill function of each kind
// that supports it.
COM_FORWARD(bool, com_SetBPS, SetBPS, true, (com_port * port, uint32_t rate), (port->device, rate))
COM_FORWARD_VOID(com_SetTimeOut, SetTimeOut, (com_port * port, int32_t ms), (port->device, ms))
COM_FORWARD(int, com_Read, Read, 0xFFFF, (com_port * port), (port->device))
COM_FORWARD(int, com_Receive, Receive, 0, (com_port * port, uint8_t* buffer, int length), (port->device, buffer, length))
COM_FORWARD(int, com_QueryRxQueue, QueryRxQueue, 0, (com_port * port), (port->device))
COM_FORWARD(bool, com_RxQueueFull, RxQueueFull, false, (com_port * port), (port->device))
COM_FORWARD(bool, com_RxQueueEmpty, RxQueueEmpty, false, (com_port * port), (port->device))
COM_FORWARD_VOID(com_FlushRxQueue, FlushRxQueue, (com_port * port), (port->device))
COM_FORWARD(bool, com_Write, Write, false, (com_port * port, uint8_t value), (port->device, value))
COM_FORWARD(int, com_Send, Send, 0, (com_port * port, const char* buffer, int length), (port->device, buffer, length))
COM_FORWARD(int, com_QueryTxQueue, QueryTxQueue, 0, (com_port * port), (port->device))
COM_FORWARD(bool, com_TxQueueFull, TxQueueFull, false, (com_port * port), (port->device))
COM_FORWARD(bool, com_TxQueueEmpty, TxQueueEmpty, false, (com_port * port), (port->device))
COM_FORWARD_VOID(com_FlushTxQueue, FlushTxQueue, (com_port * port), (port->device))
COM_FORWARD(bool, com_TxReady, TxReady, false, (com_port * port), (port->device))
COM_FORWARD_VOID(com_FlushWFIFO, FlushWFIFO, (com_port * port), (port->device))
COM_FORWARD_VOID(com_SetFormat, SetFormat, (com_port * port, uint8_t format), (port->device, format))
COM_FORWARD_VOID(com_SetFlowControl, SetFlowControl, (com_port * port, int mode), (port->device, mode))
COM_FORWARD_VOID(com_EnableFIFO, EnableFIFO, (com_port * port, int value), (port->device, value))
COM_FORWARD(bool, com_SetWFIFOSize, SetWFIFOSize, false, (com_port * port, int value), (port->device, value))
COM_FORWARD_VOID(com_ClearRFIFO, ClearRFIFO, (com_port * port), (port->device))
COM_FORWARD_VOID(com_ClearWFIFO, ClearWFIFO, (com_port * port), (port->device))
COM_FORWARD_VOID(com_SetLSRHandler, SetLSRHandler, (com_port * port, uart_status_handler_t handler), (port->device, handler))
COM_FORWARD_VOID(com_SetMSRHandler, SetMSRHandler, (com_port * port, uart_status_handler_t handler), (port->device, handler))
COM_FORWARD(uint8_t, com_GetLSR, GetLSR, 0, (com_port * port), (port->device))
COM_FORWARD(uint8_t, com_GetMSR, GetMSR, 0, (com_port * port), (port->device))
COM_FORWARD(bool, com_Ready, Ready, false, (com_port * port), (port->device))
COM_FORWARD_VOID(com_SetSerialState, SetSerialState, (com_port * port, uint16_t state), (port->device, state))
COM_FORWARD(usb_line_coding*, com_GetLineCoding, GetLineCoding, NULL, (com_port * port), (port->device))
COM_FORWARD(uint16_t, com_GetControlLineState, GetControlLineState, 0xFFFF, (com_port * port), (port->device))
COM_FORWARD(bool, com_SetBitTime, SetBitTime, false, (com_port * port, can_bit_time* bt), (port->device, bt))
COM_FORWARD(bool, com_SetEWLimit, SetEWLimit, false, (com_port * port, int limit), (port->device, limit))
COM_FORWARD(bool, com_AddIDFilter, AddIDFilter, false, (com_port * port, uint8_t ext, uint32_t filter, uint32_t mask),
            (port->device, ext, filter, mask))
COM_FORWARD(bool, com_DelIDFilter, DelIDFilter, false, (com_port * port, uint8_t ext, uint32_t filter, uint32_t mask),
            (port->device, ext, filter, mask))
COM_FORWARD_VOID(com_ClearIDTable, ClearIDTable, (com_port * port), (port->device))
COM_FORWARD_VOID(com_SetCANErrorHandler, SetCANErrorHandler, (com_port * port, can_handler_t handler), (port->device, handler))
COM_FORWARD_VOID(com_SetCANBusOfHandler, SetCANBusOfHandler, (com_port * port, can_handler_t handler), (port->device, handler))
COM_FORWARD(uint8_t, com_GetSTAT, GetSTAT, 0, (com_port * port), (port->device))
COM_FORWARD(uint8_t, com_GetERROR, GetERROR, 0, (com_port * port), (port->device))
COM_FORWARD_VOID(com_EnableBypass, EnableBypass, (com_port * port), (port->device))
COM_FORWARD_VOID(com_DisableBypass, DisableBypass, (com_port * port), (port->device))
COM_FORWARD_VOID(com_EnableStoreERROR, EnableStoreERROR, (com_port * port), (port->device))
COM_FORWARD_VOID(com_DisableStoreERROR, DisableStoreERROR, (com_port * port), (port->device))
COM_FORWARD_VOID(com_SetTxControl, SetTxControl, (com_port * port, uint32_t kind, int id), (port->device, kind, id))
COM_FORWARD(bool, com_GetRxControl, GetRxControl, false, (com_port * port, int* kind, int* id, int* len),
            (port->device, kind, id, len))
