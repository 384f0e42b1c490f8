/*
 * kavrin: the chip's on-chip peripherals as the drivers need them.
 *
 * Two halves: discovery of the on-chip PCI functions (USB device controller,
 * CAN controller) and configuration of the on-chip UARTs. Every call runs
 * inside an open I/O access system (io_Init).
 */
#ifndef QBX_KAVRIN_H
#define QBX_KAVRIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ==== On-chip device discovery ========================================= */
/*
 * The USB device controller and the CAN controller of the QM model (model
 * code 51) are PCI functions on bus 0. Each call returns 0 on any other
 * model or when the function cannot be opened; callers take 0 as "no such
 * device".
 */
#define KVX_QM_CPUID       51    /* the only model with these functions */

#define KVX_USBDEV_PCI_DEV 0x0F  /* USB device controller: bus 0, dev 0x0F, fn 0 */
#define KVX_CANBUS_PCI_DEV 0x11  /* CAN controller: bus 0, dev 0x11, fn 0 */

uint16_t kvx_GetUSBDevAddr(void);     /* I/O base; enables I/O decode and bus mastering */
int      kvx_GetUSBDevIRQ(void);      /* interrupt line */
uint32_t kvx_GetCANBusMMIOAddr(void); /* physical base of the memory-mapped registers */
uint16_t kvx_GetCANBusIOAddr(void);   /* I/O base */
int      kvx_GetCANBusIRQ(void);      /* interrupt line */

/* ==== On-chip UART configuration ======================================= */
/* (declared below this line) */

#ifdef __cplusplus
}
#endif

#endif /* QBX_KAVRIN_H */
