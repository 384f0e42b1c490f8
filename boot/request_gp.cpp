// Upload-request input of the GPIO board variant: GPIO port 8 pin 0,
// active low, reached through the crossbar.
#include "board.h"

extern "C" int GetBootLoaderMode(void) {
  io_outpb(BOARD_REQ_XBAR, BOARD_XBAR_IN_USE);
  io_outpb(BOARD_REQ_DIR, (unsigned char)(io_inpb(BOARD_REQ_DIR) & ~BOARD_REQ_BIT));  // input
  unsigned level = io_inpb(BOARD_REQ_DATA) & BOARD_REQ_BIT;
  io_outpb(BOARD_REQ_XBAR, BOARD_XBAR_RELEASED);
  return level == 0 ? 1 : 0;
}
