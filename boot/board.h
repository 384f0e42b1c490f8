/*
 * Board hooks of the boot loader: the start-up set-up of the pin crossbar
 * and the GPIO ports, the upload-request input, the status LED and the
 * space check that hands out the upload buffer.
 *
 * All ports are absolute I/O ports reached through the I/O system's NULL
 * handle. The two board variants differ only in GetBootLoaderMode, which
 * lives in request_ri.cpp or request_gp.cpp; the build links one of them.
 */
#ifndef QBX_BOOT_BOARD_H
#define QBX_BOOT_BOARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Crossbar and GPIO configuration bases, programmed into the south bridge. */
#define BOARD_SB_CROSSBAR_BASE_REG 0x64   /* 16-bit: crossbar I/O base | enable */
#define BOARD_SB_GPIO_BASE_REG 0x62       /* 16-bit: GPIO block I/O base | enable */
#define BOARD_CROSSBAR_BASE 0x0A00
#define BOARD_GPIO_CONFIG_BASE 0xF100
#define BOARD_GPIO_PORTS 9                 /* GPIO ports 0..8 */
#define BOARD_GPIO_ENABLE_ALL 0x1FF
#define BOARD_GPIO_DATA(i) (0xF200 + 4 * (i))
#define BOARD_GPIO_DIR(i) (0xF202 + 4 * (i))

/* Crossbar values of a pin: 1 while the boot loader drives or reads it. */
#define BOARD_XBAR_IN_USE 1
#define BOARD_XBAR_RELEASED 8

/* Status LED: GPIO port 3 bit 1, active low. */
#define BOARD_LED_DATA BOARD_GPIO_DATA(3)   /* 0xF20C */
#define BOARD_LED_DIR BOARD_GPIO_DIR(3)     /* 0xF20E */
#define BOARD_LED_BIT 0x02
#define BOARD_LED_XBAR 0x0AA9

/* Upload request of the GPIO variant: GPIO port 8 pin 0, active low. */
#define BOARD_REQ_DATA BOARD_GPIO_DATA(8)   /* 0xF220 */
#define BOARD_REQ_DIR BOARD_GPIO_DIR(8)     /* 0xF222 */
#define BOARD_REQ_BIT 0x01
#define BOARD_REQ_XBAR 0x0A88

/* Upload request of the ring-indicator variant: modem status register of
 * the serial port at 0x2E8. */
#define BOARD_RI_MSR 0x2EE
#define BOARD_MSR_RI 0x40                  /* ring indicator */

/* The mailbox: direction register of GPIO port 6. */
#define BOARD_MAILBOX_PORT BOARD_GPIO_DIR(6) /* 0xF21A */
#define BOARD_MAILBOX_UPLOAD 0x5A

/* Keyboard controller: the pulse-reset command restarts the machine. */
#define BOARD_KBC_COMMAND_PORT 0x64
#define BOARD_KBC_PULSE_RESET 0xFE

unsigned char io_inpb(unsigned short port);
void io_outpb(unsigned short port, unsigned char value);
void io_outpdw(unsigned short port, uint32_t value);
void sb_Write16(unsigned char reg, unsigned short value);

void init(void);
int GetBootLoaderMode(void);

extern uint16_t LLEDPulse;
void L_LED_ON(void);
void L_LED_OFF(void);
void LEDPulse(void);
void EnableLLED(void);
void DisableLLED(void);

void* get_prospace(int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* QBX_BOOT_BOARD_H */
