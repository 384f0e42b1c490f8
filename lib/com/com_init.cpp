/* Opening and closing COM ports: the record, the USB pin settings and the
 * operation table of each port kind. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "com.h"
#include "io.h"

// Opens a port in three steps: CreateCOMPort checks the number and makes a zeroed record, one of
// the open_ functions creates and starts the driver's device, and the matching fill_ function
// points the record's slots at that driver. Only then does com_Init mark the number in `InUse`, so
// a failed open leaves it free for another try. com_Close undoes this through the record's own
// Close slot. The USB pins are file-wide state that must be set before port 10 is opened.
static void err_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

/* The board's USB pins, given once by com_SetUSBPins for every later
 * com_Init(10). */
static int8_t usb_detect_port, usb_detect_pin, usb_on_off_port, usb_on_off_pin;
// Tells "never set" apart from pins that are really 0, since the statics above start at zero as
// well.
static bool set_usb_pins = false;

/* Ports that are open: a number cannot be opened twice. */
static int InUse[COM_PORT_COUNT];

// Only stores the values; they reach the driver in open_usb. A later call replaces them for the
// next open and does not touch a USB port that is already open.
void com_SetUSBPins(int detect_port, int detect_pin, int onoff_port, int onoff_pin) {
  // Ports and pins are narrowed to 8 bits, so each value must lie within -128 to 127 to arrive
  // unchanged.
  usb_detect_port = (int8_t)detect_port;
  usb_detect_pin = (int8_t)detect_pin;
  usb_on_off_port = (int8_t)onoff_port;
  usb_on_off_pin = (int8_t)onoff_pin;
  set_usb_pins = true;
}

// Reserves nothing: the number is marked in `InUse` by com_Init once the device is running. The
// caller owns the record and frees it with ker_Mfree.
com_port* CreateCOMPort(int number) {
  // The range tests must come before the lookup, as they keep the index within 0 to 11: -1 and 12
  // are refused without reading the array.
  if (number > COM_PORT_CAN || number < 0 || InUse[number] != 0) return NULL;
  com_port* port = (com_port*)ker_Malloc(sizeof(com_port));
  if (port == NULL) return NULL;
  // Makes every slot NULL, which is what the forwarding operations test. Without it, a slot the
  // port's kind never fills would hold a stray address and be called.
  memset(port, 0, sizeof *port);
  port->number = number;
  return port;
}

// The slots take the device as void*; these casts restore the type, so each fill function must be
// paired with the device its open function stored.
#define UART(d) ((serial_port*)(d))
#define USB(d) ((usb_device*)(d))
#define CAN(d) ((can_bus*)(d))

// The lambdas capture nothing, which lets them convert to the plain function pointers of com_port.
// The USB and CAN slots stay NULL.
static void fill_uart(com_port* p) {
  p->Close = [](void* d) { uart_Close(UART(d)); };
  p->SetBPS = [](void* d, uint32_t r) { return uart_SetBaud(UART(d), r); };
  p->SetTimeOut = [](void* d, int32_t ms) { uart_SetTimeOut(UART(d), ms); };
  p->Read = [](void* d) { return (int)uart_Read(UART(d)); };
  p->Receive = [](void* d, uint8_t* b, int n) { return uart_Receive(UART(d), b, n); };
  p->QueryRxQueue = [](void* d) { return uart_QueryRxQueue(UART(d)); };
  p->RxQueueFull = [](void* d) { return uart_RxQueueFull(UART(d)); };
  p->RxQueueEmpty = [](void* d) { return uart_RxQueueEmpty(UART(d)); };
  p->FlushRxQueue = [](void* d) { uart_FlushRxQueue(UART(d)); };
  p->Write = [](void* d, uint8_t v) { return uart_Write(UART(d), v); };
  p->Send = [](void* d, const char* b, int n) { return uart_Send(UART(d), b, n); };
  p->QueryTxQueue = [](void* d) { return uart_QueryTxQueue(UART(d)); };
  p->TxQueueFull = [](void* d) { return uart_TxQueueFull(UART(d)); };
  p->TxQueueEmpty = [](void* d) { return uart_TxQueueEmpty(UART(d)); };
  p->FlushTxQueue = [](void* d) { uart_FlushTxQueue(UART(d)); };
  p->TxReady = [](void* d) { return uart_TxReady(UART(d)); };
  p->FlushWFIFO = [](void* d) { uart_FlushWFIFO(UART(d)); };
  p->SetFormat = [](void* d, uint8_t f) { uart_SetFormat(UART(d), f); };
  p->SetFlowControl = [](void* d, int m) { uart_SetFlowControl(UART(d), m); };
  p->EnableFIFO = [](void* d, int v) { uart_SetHWFIFO(UART(d), v); };
  p->SetWFIFOSize = [](void* d, int v) { return uart_SetWFIFOSize(UART(d), v); };
  p->ClearRFIFO = [](void* d) { uart_ClearRFIFO(UART(d)); };
  p->ClearWFIFO = [](void* d) { uart_ClearWFIFO(UART(d)); };
  p->SetLSRHandler = [](void* d, uart_status_handler_t h) { uart_SetLSRHandler(UART(d), h); };
  p->SetMSRHandler = [](void* d, uart_status_handler_t h) { uart_SetMSRHandler(UART(d), h); };
  p->GetLSR = [](void* d) { return uart_GetLSR(UART(d)); };
  p->GetMSR = [](void* d) { return uart_GetMSR(UART(d)); };
}

// SetBPS, SetFormat and the FIFO and line-status slots stay NULL for USB.
static void fill_usb(com_port* p) {
  p->Close = [](void* d) { usb_Close(USB(d)); };
  p->SetTimeOut = [](void* d, int32_t ms) { usb_SetTimeOut(USB(d), ms); };
  p->Read = [](void* d) { return usb_Read(USB(d)); };
  p->Receive = [](void* d, uint8_t* b, int n) { return usb_Receive(USB(d), b, n); };
  p->QueryRxQueue = [](void* d) { return usb_QueryRxQueue(USB(d)); };
  p->RxQueueFull = [](void* d) { return usb_RxQueueFull(USB(d)); };
  p->RxQueueEmpty = [](void* d) { return usb_RxQueueEmpty(USB(d)); };
  p->FlushRxQueue = [](void* d) { usb_FlushRxQueue(USB(d)); };
  p->Write = [](void* d, uint8_t v) { return usb_Write(USB(d), v); };
  p->Send = [](void* d, const char* b, int n) { return usb_Send(USB(d), b, n); };
  p->QueryTxQueue = [](void* d) { return usb_QueryTxQueue(USB(d)); };
  p->TxQueueFull = [](void* d) { return usb_TxQueueFull(USB(d)); };
  p->TxQueueEmpty = [](void* d) { return usb_TxQueueEmpty(USB(d)); };
  p->FlushTxQueue = [](void* d) { usb_FlushTxQueue(USB(d)); };
  p->TxReady = [](void* d) { return usb_TxReady(USB(d)); };
  p->FlushWFIFO = [](void* d) { usb_FlushWFIFO(USB(d)); };
  p->Ready = [](void* d) { return usb_Ready(USB(d)); };
  p->SetSerialState = [](void* d, uint16_t s) { usb_SetSerialState(USB(d), s); };
  p->GetLineCoding = [](void* d) { return usb_GetLineCoding(USB(d)); };
  p->GetControlLineState = [](void* d) { return usb_GetControlLineState(USB(d)); };
}

static void fill_can(com_port* p) {
  p->Close = [](void* d) { can_Close(CAN(d)); };
  p->SetBPS = [](void* d, uint32_t r) { return can_SetBPS(CAN(d), r); };
  p->SetTimeOut = [](void* d, int32_t ms) { can_SetTimeOut(CAN(d), ms); };
  p->Read = [](void* d) { return (int)can_Read(CAN(d)); };
  p->Receive = [](void* d, uint8_t* b, int n) { return can_Receive(CAN(d), b, n); };
  p->QueryRxQueue = [](void* d) { return can_QueryRxQueue(CAN(d)); };
  p->RxQueueFull = [](void* d) { return can_RxQueueFull(CAN(d)); };
  p->RxQueueEmpty = [](void* d) { return can_RxQueueEmpty(CAN(d)); };
  p->FlushRxQueue = [](void* d) { can_FlushRxQueue(CAN(d)); };
  p->Write = [](void* d, uint8_t v) { return can_Write(CAN(d), v); };
  p->Send = [](void* d, const char* b, int n) { return can_Send(CAN(d), b, n); };
  p->QueryTxQueue = [](void* d) { return can_QueryTxQueue(CAN(d)); };
  p->TxQueueFull = [](void* d) { return can_TxQueueFull(CAN(d)); };
  p->TxQueueEmpty = [](void* d) { return can_TxQueueEmpty(CAN(d)); };
  p->FlushTxQueue = [](void* d) { can_FlushTxQueue(CAN(d)); };
  p->TxReady = [](void* d) { return can_TxReady(CAN(d)); };
  p->FlushWFIFO = [](void* d) { can_FlushWFIFO(CAN(d)); };
  p->SetBitTime = [](void* d, can_bit_time* bt) { return can_SetBitTime(CAN(d), bt); };
  p->SetEWLimit = [](void* d, int l) { return can_SetEWLimit(CAN(d), l); };
  p->AddIDFilter = [](void* d, uint8_t e, uint32_t f, uint32_t m) { return can_AddIDFilter(CAN(d), e, f, m); };
  p->DelIDFilter = [](void* d, uint8_t e, uint32_t f, uint32_t m) { return can_DelIDFilter(CAN(d), e, f, m); };
  p->ClearIDTable = [](void* d) { can_ClearIDTable(CAN(d)); };
  p->SetCANErrorHandler = [](void* d, can_handler_t h) { can_SetCANErrorHandler(CAN(d), h); };
  p->SetCANBusOfHandler = [](void* d, can_handler_t h) { can_SetCANBusOfHandler(CAN(d), h); };
  p->GetSTAT = [](void* d) { return can_GetSTAT(CAN(d)); };
  p->GetERROR = [](void* d) { return can_GetERROR(CAN(d)); };
  p->EnableBypass = [](void* d) { can_EnableBypass(CAN(d)); };
  p->DisableBypass = [](void* d) { can_DisableBypass(CAN(d)); };
  p->EnableStoreERROR = [](void* d) { can_EnableStoreERROR(CAN(d)); };
  p->DisableStoreERROR = [](void* d) { can_DisableStoreERROR(CAN(d)); };
  p->SetTxControl = [](void* d, uint32_t k, int id) { can_SetTxControl(CAN(d), k, id); };
  p->GetRxControl = [](void* d, int* k, int* id, int* len) { return can_GetRxControl(CAN(d), k, id, len); };
}

// Fills the record only after the driver has started. On failure it closes the device itself and
// leaves the record to com_Init.
static bool open_uart(com_port* port) {
  serial_port* dev = CreateUART(port->number);
  if (dev == NULL) return false;
  if (!uart_Init(dev, 1)) {
    uart_Close(dev);
    return false;
  }
  port->device = dev;
  fill_uart(port);
  return true;
}

static bool open_usb(com_port* port) {
  usb_device* dev = CreateUSBDevice();
  if (dev == NULL) return false;
  // The device already exists at this point, so this exit has to close it too.
  if (!set_usb_pins) {
    err_print("%s: no set USB-Device pins.\n", "com_Init");
    usb_Close(dev);
    return false;
  }
  // The || stops at the first failure: usb_Init runs only when the pins were accepted, and either
  // failure ends in the same usb_Close.
  if (!usb_SetUSBPins(dev, usb_detect_port, usb_detect_pin, usb_on_off_port, usb_on_off_pin) || !usb_Init(dev)) {
    usb_Close(dev);
    return false;
  }
  port->device = dev;
  fill_usb(port);
  return true;
}

static bool open_can(com_port* port) {
  can_bus* dev = CreateCANBus(0);
  if (dev == NULL) return false;
  if (!can_Init(dev, 0)) {
    can_Close(dev);
    return false;
  }
  port->device = dev;
  fill_can(port);
  return true;
}

// The caller owns the returned record and gives it back through com_Close; NULL means nothing
// stayed open.
com_port* com_Init(int number) {
  com_port* port = CreateCOMPort(number);
  if (port == NULL) return NULL;
  // CreateCOMPort has already limited the number to 0 to 11, so 3 goes to open_uart, 10 to
  // open_usb, and what is left can only be 11, the CAN bus.
  bool ok = number <= COM_PORT_UART_LAST ? open_uart(port) : number == COM_PORT_USB ? open_usb(port) : open_can(port);
  if (!ok) {
    // The open function has closed its device by now, so only the record remains to be freed.
    ker_Mfree(port);
    return NULL;
  }
  InUse[number] = 1;
  return port;
}

// Accepts NULL. The pointer is invalid afterwards, so each record may be closed only once.
void com_Close(com_port* port) {
  if (port == NULL) return;
  if (port->Close)
    port->Close(port->device);
  else
    err_print("%s: function pointer is null.\n", "com_Close");
  // Must read the number before the record is freed. The range test keeps the write inside the
  // array, and from here the port can be opened again.
  if (port->number >= 0 && port->number < COM_PORT_COUNT) InUse[port->number] = 0;
  ker_Mfree(port);
}
