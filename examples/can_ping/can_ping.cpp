/*
 * can_ping: sends a few data frames on the CAN bus (COM port 11) and prints
 * the answer of the node on the other end, which replies to each frame with
 * the next identifier and the same data.
 */
#include <stdio.h>
#include <string.h>

#include "com.h"
#include "common.h"

#define BUS_RATE 500000  /* bit/s, the rate of every node on the bus */
#define PING_ID 0x120    /* 11-bit identifier of our frames */
#define REPLY_ID (PING_ID + 1)
#define PINGS 5
#define REPLY_TIMEOUT_MS 100

/* Waits for the next frame; false when none came in time. */
static bool wait_frame(com_port* can, uint32_t timeout_ms) {
  uint32_t start = timer_nowtime();
  while (com_QueryRxQueue(can) == 0) {
    if (timer_nowtime() - start >= timeout_ms) return false;
    delay_ms(1);
  }
  return true;
}

extern "C" int qbx_user_main(int argc, char** argv) {
  com_port* can = com_Init(COM_PORT_CAN);
  if (can == NULL) {
    printf("can_ping: cannot open the CAN bus\n");
    return 1;
  }
  if (!com_SetBPS(can, BUS_RATE)) {
    printf("can_ping: cannot set %d bit/s\n", BUS_RATE);
    com_Close(can);
    return 1;
  }
  com_SetTimeOut(can, REPLY_TIMEOUT_MS);
  com_SetTxControl(can, CAN_KIND_STD, PING_ID);
  printf("can_ping: %d pings from id 0x%03X at %d bit/s\n", PINGS, PING_ID, BUS_RATE);
  fflush(stdout);

  int answered = 0;
  for (int i = 0; i < PINGS; ++i) {
    char ping[8];
    int length = snprintf(ping, sizeof ping, "ping %d", i);
    if (com_Send(can, ping, length) != length) {
      /* Refused: the controller went bus-off. The driver restarts it, so
       * the next ping may go out again. */
      printf("can_ping: %s not sent\n", ping);
      fflush(stdout);
      continue;
    }
    if (!wait_frame(can, REPLY_TIMEOUT_MS)) {
      printf("can_ping: no reply to %s\n", ping);
      fflush(stdout);
      continue;
    }
    int kind = 0, id = 0, n = 0;
    com_GetRxControl(can, &kind, &id, &n);
    uint8_t data[8];
    if (n > (int)sizeof data) n = (int)sizeof data; /* a frame carries at most 8 data bytes */
    int got = n > 0 ? com_Receive(can, data, n) : 0;
    bool match = kind == CAN_KIND_STD && id == REPLY_ID && got == length && memcmp(data, ping, (size_t)length) == 0;
    printf("can_ping: reply from id 0x%03X: \"%.*s\"%s\n", (unsigned)id, got, (const char*)data,
           match ? "" : " (not the answer to this ping)");
    fflush(stdout);
    if (match) ++answered;
  }
  /* No flush before closing: without a listener on the bus a frame is
   * never acknowledged and would be retried for ever. */
  com_Close(can);
  printf("can_ping: %d of %d pings answered\n", answered, PINGS);
  fflush(stdout);
  return answered == PINGS ? 0 : 1;
}
