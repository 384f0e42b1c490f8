// Start-up set-up of the board's pin crossbar and GPIO ports, and the thin
// port wrappers the boot loader uses. Everything is an absolute I/O port
// (the I/O system's NULL handle).
#include <stdio.h>

#include "board.h"
#include "io.h"

extern "C" {

unsigned char io_inpb(unsigned short port) { return (unsigned char)io_In8(NULL, port); }

void io_outpb(unsigned short port, unsigned char value) { io_Out8(NULL, port, value); }

void io_outpdw(unsigned short port, uint32_t value) { io_Out32(NULL, port, value); }

// South bridge, PCI bus 0 device 7 function 0.
void sb_Write16(unsigned char reg, unsigned short value) { kvx_NBSB_Write16(KVX_SB, reg, value); }

void init(void) {
  // The I/O system stays open for the rest of the program.
  if (!io_Init()) {
    fprintf(stderr, "Init fail\n");
    fflush(stderr);
    return;
  }
  sb_Write16(BOARD_SB_CROSSBAR_BASE_REG, BOARD_CROSSBAR_BASE | 0x01);
  sb_Write16(BOARD_SB_GPIO_BASE_REG, BOARD_GPIO_CONFIG_BASE | 0x01);
  io_outpdw(BOARD_GPIO_CONFIG_BASE, BOARD_GPIO_ENABLE_ALL);
  // Each port's address word: data register low, direction register high.
  for (uint32_t i = 0; i < BOARD_GPIO_PORTS; ++i)
    io_outpdw((unsigned short)(BOARD_GPIO_CONFIG_BASE + 4 + 4 * i),
              ((uint32_t)BOARD_GPIO_DIR(i) << 16) | (uint32_t)BOARD_GPIO_DATA(i));
}

}  // extern "C"
