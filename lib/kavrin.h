/*
 * kavrin: the chip's on-chip peripherals as the drivers need them.
 *
 * Two halves: discovery of the on-chip PCI functions (USB device controller,
 * CAN controller) and configuration of the on-chip UARTs. Every call runs
 * inside an open I/O access system (io_Init).
 */
#ifndef QBX_KAVRIN_H
#define QBX_KAVRIN_H

#include <stdbool.h>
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
/*
 * The UARTs are configured outside the UARTs themselves: in south-bridge
 * configuration registers (models 21-23, 41, 42) or in a block of I/O-mapped
 * configuration words whose base is south-bridge register 0x60 (model 51).
 * UART n is COM(n+1). kvx_uart_Init claims a UART for a driver, saving the
 * chip-level configuration it changes; kvx_uart_Close restores it.
 */
#define KVX_UART_SLOTS 12  /* claim slots; no model has more UARTs */

/* Clock modes of kvx_uart_Init on models 41, 42 and 51, as
 * (SBCLK, CS, HCS) and the rate at divisor 1; on model 23 mode 1 is turbo
 * (1500000) and any other mode 115200. */
#define KVX_UART_CLK_6M    1  /* (1, 1, 1) 6000000 */
#define KVX_UART_CLK_3M    2  /* (1, 1, 0) 3000000 */
#define KVX_UART_CLK_1500K 3  /* (0, 1, 0) 1500000 */
#define KVX_UART_CLK_115K  4  /* (1, 0, 0)  115200 */
#define KVX_UART_CLK_115K0 5  /* (0, 0, 0)  115200 */

/* Claim state, one slot per UART. */
extern int kvx_uart_use[KVX_UART_SLOTS];           /* 1 while UART n is claimed */
extern int kvx_uart_cnt;                           /* UARTs claimed */
extern uint32_t old_kvx_uart_config[KVX_UART_SLOTS]; /* saved configuration word (41, 42, 51) */
extern uint8_t old_rc_ucfg[16];                    /* saved byte register 0x53 for UART 0 (41, 42) */
extern uint8_t old_rb_turbo[16];                   /* saved turbo state (23) */

bool kvx_uart_Init(int n, int clock_mode);
void kvx_uart_Close(int n);
int kvx_uart_UARTsets(void);              /* UARTs of this model, or -1 */
uint16_t kvx_uart_GetBaseAddr(int n);     /* 0 when none */
int kvx_uart_GetIRQ(int n);               /* 0 when none */
uint32_t kvx_uart_MaxBPS(int n);          /* rate at divisor 1; 0 when none */
int kvx_uart_GetSBCLK(void);
void kvx_uart_SetSBCLK(int sbclk);        /* one bit for all UARTs */
int kvx_uart_GetCS(int n);
int kvx_uart_GetHCS(int n);
void kvx_uart_SetCS(int n, int cs);
void kvx_uart_SetHCS(int n, int hcs);
void kvx_uart_SetCLKMode(int n, int sbclk, int cs, int hcs);
void kvx_uart_SetFIFO32(int n);           /* model 51 only */
void kvx_uart_SetFIFO16(int n);
bool kvxrb_IsTurboMode(int n);            /* model 23 */
void kvxrb_EnableTurboMode(int n);
void kvxrb_DisableTurboMode(int n);

#ifdef __cplusplus
}
#endif

#endif /* QBX_KAVRIN_H */
