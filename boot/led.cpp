// The status LED (GPIO port 3 bit 1, active low) and its breathing: a
// software PWM stepped once per pass of the upload loop.
#include "board.h"

extern "C" {

uint16_t LLEDPulse = 0;

void L_LED_ON(void) { io_outpb(BOARD_LED_DATA, (unsigned char)(io_inpb(BOARD_LED_DATA) & ~BOARD_LED_BIT)); }

void L_LED_OFF(void) { io_outpb(BOARD_LED_DATA, (unsigned char)(io_inpb(BOARD_LED_DATA) | BOARD_LED_BIT)); }

void EnableLLED(void) {
  io_outpb(BOARD_LED_DIR, (unsigned char)(io_inpb(BOARD_LED_DIR) | BOARD_LED_BIT));
  io_outpb(BOARD_LED_XBAR, BOARD_XBAR_IN_USE);
}

void DisableLLED(void) {
  io_outpb(BOARD_LED_DIR, (unsigned char)(io_inpb(BOARD_LED_DIR) & ~BOARD_LED_BIT));
  io_outpb(BOARD_LED_XBAR, BOARD_XBAR_RELEASED);
}

// The high byte of the counter sets the duty: it climbs while the high
// byte runs 0..127 and falls while it runs 128..254 (255 stays lit).
void LEDPulse(void) {
  LLEDPulse = (uint16_t)(LLEDPulse + 1);
  unsigned h = (unsigned)(LLEDPulse >> 8);
  if (h >= 128) h = (254u - h) & 0xFFu;
  unsigned d = (2u * h) & 0xFFu;
  if ((unsigned)(LLEDPulse & 0xFF) > d)
    L_LED_OFF();
  else
    L_LED_ON();
}

}  // extern "C"
