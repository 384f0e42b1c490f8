/*
 * The upload session's variables and the steps the session loop runs.
 * Internal to the boot loader: main owns one qbx_session on its stack.
 */
#ifndef QBX_BOOT_SESSION_H
#define QBX_BOOT_SESSION_H

#include <stdint.h>

#include "qbxboot.h"
#include "usb.h"

typedef struct qbx_session {
  usb_device* dev;
  bool no_user_program;  /* "_zembrio.exe" was missing at start-up */
  bool reboot_after;     /* the boot loader replaced itself with no user program left */
  bool ended;            /* the session is over */
  int state;
  uint32_t last_activity; /* start of the current quiet window, ms */
  int prev_rx_count;
  bool was_ready;         /* usb_Ready in the previous pass */
  bool unanswered;        /* the program that sent the request under way closed the port */
  uint8_t command;
  uint32_t body_len;
  int32_t remaining;
  uint8_t* body;          /* body_len bytes from get_prospace */
  uint8_t* cursor;        /* read position inside body */
  bool all_received;
  bool raw_mode;          /* commands 0x01, 0x02: the body is the file itself */
  uint16_t type;          /* last parsed type */
  uint16_t err_flags;
  uint8_t more_follows;
  char file_name[QBX_NAME_SIZE];
  int32_t file_size;      /* file bytes still to be written */
} qbx_session;

void qbx_session_start(qbx_session* s, usb_device* dev, bool no_user_program);
/* Runs the session until the quiet window passes, a reply ends it or a raw
 * upload has been stored. */
void qbx_session_run(qbx_session* s);
/* One pass of the loop at the clock reading `now`: the LED, the activity
 * check and, while the host has the port open, one state action. */
void qbx_session_pass(qbx_session* s, uint32_t now);
/* One state action. */
void qbx_session_step(qbx_session* s);

/* Replies to the request under way: dropped when the program that sent it
 * has closed the port, even once another program has opened it again. */
void qbx_reply(qbx_session* s, const void* data, int len);
void qbx_reply_byte(qbx_session* s, uint8_t c);

void qbx_release_body(qbx_session* s);
void qbx_store_upload(qbx_session* s);      /* state 86 */
void qbx_send_status(qbx_session* s);       /* state 88 */
void qbx_lookup_version(qbx_session* s);    /* state 90 */
void qbx_send_version(qbx_session* s);      /* state 91 */
void qbx_flash_bios(qbx_session* s);        /* state 92 */
bool qbx_file_exists(const char* name);

#endif /* QBX_BOOT_SESSION_H */
