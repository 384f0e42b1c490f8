// The upload session: a polling loop around a small state machine that
// reads length-prefixed packets from the USB serial byte stream. The loop
// never blocks: it reads only bytes that are already waiting, so the LED
// keeps breathing and the quiet window keeps being checked.
#include <string.h>

#include "board.h"
#include "common.h"
#include "dos_name.h"
#include "io.h"
#include "platform.h"
#include "session.h"

namespace {

uint32_t read_le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint8_t read_byte(qbx_session* s) { return (uint8_t)usb_Read(s->dev); }

void fail(qbx_session* s, uint16_t err) {
  qbx_release_body(s);
  s->err_flags = (uint16_t)(s->err_flags | err);
  s->state = ST_STATUS_REPLY;
}

// 80: a request header once all of its five bytes are waiting.
void wait_header(qbx_session* s) {
  if (usb_QueryRxQueue(s->dev) < QBX_HEADER_SIZE) return;
  s->command = read_byte(s);
  if (s->command == QBX_CMD_FRAMED_ACK) qbx_reply_byte(s, QBX_ACK_HEADER);
  uint8_t len[4];
  for (int i = 0; i < 4; ++i) len[i] = read_byte(s);
  s->body_len = read_le32(len) & QBX_LENGTH_MASK;
  s->remaining = (int32_t)s->body_len;
  s->body = (uint8_t*)get_prospace((int32_t)s->body_len);
  if (!s->body) {
    // The refused body stays in the receive queue; the session ends anyway.
    fail(s, ERR_NO_SPACE);
    return;
  }
  s->cursor = s->body;
  if (s->command == QBX_CMD_RAW_USER || s->command == QBX_CMD_RAW_LOADER) {
    s->type = s->command == QBX_CMD_RAW_USER ? QBX_TYPE_USER_PROGRAM : QBX_TYPE_LOADER;
    s->file_size = (int32_t)s->body_len;
    s->raw_mode = true;
  }
  s->state = ST_RECEIVE;
}

// 81: body bytes as they come; bytes beyond the body stay queued.
void receive(qbx_session* s) {
  if (s->all_received) {
    s->all_received = false;
    s->cursor = s->body;
    s->state = s->raw_mode ? ST_STORE : ST_PARSE_TYPE;
    return;
  }
  int32_t k = usb_QueryRxQueue(s->dev);
  if (k > s->remaining) k = s->remaining;
  // Every waiting byte in one call. Only what really came counts: a bus
  // reset may empty the queue before the bytes are taken.
  int32_t got = usb_Receive(s->dev, s->cursor, (int)k);
  s->cursor += got;
  s->remaining -= got;
  if (s->remaining == 0) s->all_received = true;
}

// 82: the type. A body too short to hold a type, more_follows and the
// checksum cannot be verified and is refused as a bad checksum, before any
// of it is read; the status packet then carries the previous type.
void parse_type(qbx_session* s) {
  if (s->body_len < QBX_MIN_FRAMED_BODY) {
    fail(s, ERR_CHECKSUM);
    return;
  }
  s->type = (uint16_t)(s->body[0] | (s->body[1] << 8));
  s->cursor = s->body;
  s->state = ST_VERIFY;
}

// 83: type range first, then the checksum over everything but its own byte.
void verify(qbx_session* s) {
  if (s->type < QBX_TYPE_BIOS_VERSION || s->type > QBX_TYPE_NAMED_FILE) {
    fail(s, ERR_BAD_TYPE);
    return;
  }
  // parse_type let no empty body through: the last byte is the checksum.
  if (Cal_checksum(s->body, s->body_len) != s->body[s->body_len - 1]) {
    fail(s, ERR_CHECKSUM);
    return;
  }
  s->more_follows = s->body[s->body_len - 2];
  s->cursor = s->body + 2;
  switch (s->type) {
    case QBX_TYPE_BIOS_VERSION:
    case QBX_TYPE_LOADER_VERSION: s->state = ST_VERSION_LOOKUP; break;
    case QBX_TYPE_FLASH_BIOS: s->state = ST_FLASH_BIOS; break;
    default: s->state = ST_FILE_NAME; break;
  }
}

// 84: the 32-byte name, which must hold its NUL. A body too short for the
// name and size fields and the trailer is refused like a body too short
// for its checksum. The target of a named file must be a name DOS creates
// as given, and none the boot loader keeps for itself; it is checked before
// anything is written.
void file_name(qbx_session* s) {
  if (s->body_len < QBX_FILE_PACKET_OVERHEAD) {
    fail(s, ERR_CHECKSUM);
    return;
  }
  memcpy(s->file_name, s->cursor, QBX_NAME_SIZE);
  s->cursor += QBX_NAME_SIZE;
  if (!memchr(s->file_name, 0, QBX_NAME_SIZE) ||
      (s->type == QBX_TYPE_NAMED_FILE && (!qbx_dos_name_valid(s->file_name) || qbx_reserved_name(s->file_name)))) {
    fail(s, ERR_BAD_NAME);
    return;
  }
  s->state = ST_FILE_SIZE;
}

// 85: the file size. Data is taken only from between the size field and
// the trailer: a size that is negative or larger than that is refused.
void file_size(qbx_session* s) {
  s->file_size = (int32_t)read_le32(s->cursor);
  s->cursor += 4;
  if (s->file_size < 0 || (uint32_t)s->file_size > s->body_len - QBX_FILE_PACKET_OVERHEAD) {
    fail(s, ERR_CHECKSUM);
    return;
  }
  s->state = ST_STORE;
}

}  // namespace

void qbx_reply(qbx_session* s, const void* data, int len) {
  if (!s->unanswered) usb_Send(s->dev, data, len);
}

void qbx_reply_byte(qbx_session* s, uint8_t c) { qbx_reply(s, &c, 1); }

void qbx_release_body(qbx_session* s) {
  if (s->body) ker_Mfree(s->body);
  s->body = NULL;
  s->cursor = NULL;
}

void qbx_session_start(qbx_session* s, usb_device* dev, bool no_user_program) {
  memset(s, 0, sizeof *s);
  s->dev = dev;
  s->no_user_program = no_user_program;
  s->more_follows = 1;
  s->last_activity = timer_nowtime();
  s->state = ST_WAIT_HEADER;
  s->prev_rx_count = 0;
}

void qbx_session_step(qbx_session* s) {
  switch (s->state) {
    case ST_WAIT_HEADER: wait_header(s); break;
    case ST_RECEIVE: receive(s); break;
    case ST_PARSE_TYPE: parse_type(s); break;
    case ST_VERIFY: verify(s); break;
    case ST_FILE_NAME: file_name(s); break;
    case ST_FILE_SIZE: file_size(s); break;
    case ST_STORE: qbx_store_upload(s); break;
    case ST_STATUS_REPLY: qbx_send_status(s); break;
    case ST_VERSION_LOOKUP: qbx_lookup_version(s); break;
    case ST_VERSION_REPLY: qbx_send_version(s); break;
    case ST_FLASH_BIOS: qbx_flash_bios(s); break;
    default: break;  // 87, 89 and anything else: no action
  }
}

namespace {

// The half-received body can never be completed: it goes, and with it
// whatever of its transfer is still queued, so the next request starts
// clean.
void drop_body(qbx_session* s, bool with_queue) {
  qbx_release_body(s);
  s->remaining = 0;
  s->all_received = false;
  s->raw_mode = false;
  s->state = ST_WAIT_HEADER;
  if (with_queue) usb_FlushRxQueue(s->dev);
}

// Counts a change of the waiting bytes as activity.
void note_activity(qbx_session* s, uint32_t now) {
  int n = usb_QueryRxQueue(s->dev);
  if (n != s->prev_rx_count) {
    s->last_activity = now;
    s->prev_rx_count = n;
  }
}

}  // namespace

void qbx_session_pass(qbx_session* s, uint32_t now) {
  LEDPulse();
  // Without a user program only the host can end the session.
  if (s->no_user_program) s->last_activity = now;
  bool ready = usb_Ready(s->dev);
  // The host program closed the port (or the bus took it away): whatever
  // still waits for it would reach the next program that opens the port,
  // and so would the rest of the answers to its request.
  if (s->was_ready && !ready) {
    usb_ClearWFIFO(s->dev);
    if (s->state != ST_WAIT_HEADER) s->unanswered = true;
  }
  if (s->state == ST_WAIT_HEADER) s->unanswered = false;
  // The port was opened again while a body was still short: the program
  // that sent it has gone, and its rest can no longer come. What is queued
  // now is the new program's.
  if (ready && !s->was_ready && s->state == ST_RECEIVE && !s->all_received) drop_body(s, false);
  if (ready || s->dev->state == USB_STATE_CONFIGURED) {
    // Open, or closed by the host program: what it wrote before closing
    // may still be arriving behind the close, and a request it wrote whole
    // is handled whole, its replies dropped.
    note_activity(s, now);
    qbx_session_step(s);
  } else if (s->state == ST_RECEIVE && !s->all_received) {
    // Reset, suspended or unplugged: the rest of the body never comes.
    drop_body(s, true);
  } else if (s->state != ST_WAIT_HEADER) {
    // The request is whole: it is handled, unanswered.
    qbx_session_step(s);
  }
  s->was_ready = ready;
}

void qbx_session_run(qbx_session* s) {
  // One clock reading serves the whole pass: the window is checked and
  // restarted against the same "now".
  uint32_t now;
  while (!s->ended && (now = timer_nowtime()) - s->last_activity < QBX_QUIET_WINDOW_MS) {
    qbx_session_pass(s, now);
    plat_pause();
  }
  // A body still held when the window ran out mid-transfer.
  qbx_release_body(s);
}
