// Upload-request input of the ring-indicator board variant: the RI line of
// the serial port at 0x2E8.
#include "board.h"

extern "C" int GetBootLoaderMode(void) { return (io_inpb(BOARD_RI_MSR) & BOARD_MSR_RI) ? 1 : 0; }
