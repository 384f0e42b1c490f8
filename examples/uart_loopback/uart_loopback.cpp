/*
 * uart_loopback: COM1 and COM2 joined by a null-modem cable (TX to RX, RTS
 * to CTS, both ways). COM1 sends a message larger than COM2's receive
 * queue while nobody reads COM2: RTS/CTS flow control stops COM1 before
 * anything is lost. Then COM2 is read, COM1 goes on, the whole message
 * arrives intact, and COM2 answers with a short reply.
 */
#include <stdio.h>
#include <string.h>

#include "com.h"
#include "common.h"

#define LINE_RATE 115200
#define MESSAGE_SIZE 8192 /* twice COM2's receive queue */
#define STALL_MS 200      /* no progress for this long: the sender is held off */
#define IDLE_MS 2000      /* no progress for this long: give up */

static char message[MESSAGE_SIZE];
static char received[MESSAGE_SIZE];

typedef struct transfer {
  int sent;      /* bytes COM-from took */
  int held_at;   /* bytes sent when flow control stopped the sender; -1 if never */
  int held_rx;   /* bytes waiting at the receiver then */
  int received;  /* bytes that arrived */
} transfer;

static com_port* open_port(int number) {
  com_port* p = com_Init(number);
  if (p == NULL) return NULL;
  com_SetBPS(p, LINE_RATE);
  com_SetFlowControl(p, UART_FLOW_RTSCTS);
  com_SetTimeOut(p, 0); /* sends and reads take what there is, never wait */
  return p;
}

/* Sends while `to` is not read, until everything is sent or the sender has
 * made no progress for STALL_MS; then reads `to` while sending the rest. */
static void move(com_port* from, com_port* to, const char* data, char* into, int length, transfer* t) {
  t->sent = 0;
  t->held_at = -1;
  t->held_rx = 0;
  t->received = 0;
  uint32_t progress = timer_nowtime();
  while (t->sent < length && timer_nowtime() - progress < STALL_MS) {
    int n = com_Send(from, data + t->sent, length - t->sent);
    if (n > 0) {
      t->sent += n;
      progress = timer_nowtime();
    }
    delay_ms(1);
  }
  if (t->sent < length) {
    t->held_at = t->sent;
    t->held_rx = com_QueryRxQueue(to);
  }
  progress = timer_nowtime();
  while (t->received < length && timer_nowtime() - progress < IDLE_MS) {
    int n = 0;
    if (t->sent < length) {
      int s = com_Send(from, data + t->sent, length - t->sent);
      t->sent += s;
      n += s;
    }
    int r = com_Receive(to, (uint8_t*)into + t->received, length - t->received);
    t->received += r;
    n += r;
    if (n > 0) progress = timer_nowtime();
    delay_ms(1);
  }
}

/* Index of the first byte that differs, or -1. */
static int first_difference(const char* a, const char* b, int length) {
  for (int i = 0; i < length; ++i)
    if (a[i] != b[i]) return i;
  return -1;
}

static bool report(const char* route, const char* data, const char* got, int length, const transfer* t) {
  if (t->held_at >= 0)
    printf("uart_loopback: %s: sender held off by RTS/CTS after %d bytes, receiver holding %d\n", route,
           t->held_at, t->held_rx);
  int diff = first_difference(data, got, t->received);
  bool ok = t->received == length && diff < 0;
  if (ok)
    printf("uart_loopback: %s: %d of %d bytes intact\n", route, t->received, length);
  else if (diff >= 0)
    printf("uart_loopback: %s: %d of %d bytes, first difference at byte %d\n", route, t->received, length, diff);
  else
    printf("uart_loopback: %s: only %d of %d bytes arrived\n", route, t->received, length);
  fflush(stdout);
  return ok;
}

extern "C" int qbx_user_main(int argc, char** argv) {
  com_port* com1 = open_port(0);
  com_port* com2 = com1 ? open_port(1) : NULL;
  if (com2 == NULL) {
    printf("uart_loopback: cannot open COM1 and COM2\n");
    com_Close(com1);
    return 1;
  }

  /* Numbered lines, so that a lost or doubled byte shows where it went. */
  int at = 0;
  for (int line = 0; at < MESSAGE_SIZE; ++line) {
    char text[64];
    int n = snprintf(text, sizeof text, "%04d the quick brown fox jumps over the lazy dog\n", line);
    for (int i = 0; i < n && at < MESSAGE_SIZE; ++i) message[at++] = text[i];
  }

  transfer there;
  move(com1, com2, message, received, MESSAGE_SIZE, &there);
  bool ok = report("COM1 -> COM2", message, received, MESSAGE_SIZE, &there);
  if (ok && there.held_at < 0) {
    printf("uart_loopback: COM1 -> COM2: the sender was never held off\n");
    ok = false;
  }

  char reply[64], reply_got[64];
  int reply_length = snprintf(reply, sizeof reply, "COM2 got %d bytes\n", there.received);
  transfer back;
  move(com2, com1, reply, reply_got, reply_length, &back);
  ok = report("COM2 -> COM1", reply, reply_got, reply_length, &back) && ok;

  com_Close(com2);
  com_Close(com1);
  printf("uart_loopback: %s\n", ok ? "ok" : "failed");
  fflush(stdout);
  return ok ? 0 : 1;
}
