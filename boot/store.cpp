// Storing an upload: the file goes to the temporary file in acknowledged
// chunks and takes its final name only once it is whole, so a transfer
// that fails half-way never leaves a broken program behind.
#include <string.h>

#include "commit.h"
#include "common.h"
#include "platform.h"
#include "session.h"

bool qbx_file_exists(const char* name) {
  plat_file_t* f = plat_fopen(name, "rb");
  if (!f) return false;
  plat_fclose(f);
  return true;
}

namespace {

void fail_store(qbx_session* s, uint16_t err) {
  plat_remove(QBX_TEMP_FILE);
  qbx_commit_end();
  qbx_release_body(s);
  s->err_flags = (uint16_t)(s->err_flags | err);
  s->state = ST_STATUS_REPLY;
}

enum placed { PLACED, OLD_KEPT, NEW_PENDING };

// Gives the temporary file of `size` bytes with CRC-32 `crc` its final
// name. The commit record spans the moment in which the old file is gone
// and the new one not yet named. When the rename fails, the old file is
// either still there (its removal failed: OLD_KEPT) or gone, and then the
// temporary file is the only copy left (NEW_PENDING): it stays, with its
// record, so that the next start finishes the replacement.
placed put_in_place(qbx_session* s, uint32_t size, uint32_t crc) {
  const char* target = s->type == QBX_TYPE_LOADER         ? QBX_BOOT_LOADER
                       : s->type == QBX_TYPE_USER_PROGRAM ? QBX_USER_PROGRAM
                                                          : s->file_name;
  qbx_commit_begin(target, size, crc);
  switch (s->type) {
    case QBX_TYPE_LOADER: plat_remove(QBX_BOOT_LOADER); break;
    case QBX_TYPE_USER_PROGRAM:
      if (!s->no_user_program) plat_remove(QBX_USER_PROGRAM);
      break;
    default:  // named file
      if (qbx_file_exists(s->file_name)) plat_remove(s->file_name);
      break;
  }
  if (plat_rename(QBX_TEMP_FILE, target) != 0) return qbx_file_exists(target) ? OLD_KEPT : NEW_PENDING;
  qbx_commit_end();
  if (s->type == QBX_TYPE_LOADER && !qbx_file_exists(QBX_USER_PROGRAM)) s->reboot_after = true;
  return PLACED;
}

}  // namespace

void qbx_store_upload(qbx_session* s) {
  plat_file_t* f = plat_fopen(QBX_TEMP_FILE, "wb");
  if (!f) {
    qbx_release_body(s);
    s->err_flags = (uint16_t)(s->err_flags | ERR_FILE_OPEN);
    s->state = ST_STATUS_REPLY;
    return;
  }
  // Each chunk is on the drive before its "z" goes out, so the host can
  // pace itself on the acknowledgements.
  const uint32_t size = (uint32_t)s->file_size;
  uint32_t crc = 0;
  while (s->file_size > 0) {
    int32_t chunk = s->file_size < QBX_CHUNK_SIZE ? s->file_size : QBX_CHUNK_SIZE;
    crc = qbx_crc32(crc, s->cursor, (uint32_t)chunk);
    size_t written = plat_fwrite(s->cursor, 1, (size_t)chunk, f);
    if (written < (size_t)chunk || plat_fflush(f) != 0) {
      plat_fclose(f);
      fail_store(s, ERR_FILE_WRITE);
      return;
    }
    usb_Write(s->dev, QBX_ACK_CHUNK);
    s->file_size -= chunk;
    s->cursor += chunk;
  }
  if (plat_fclose(f) != 0) {
    fail_store(s, ERR_FILE_WRITE);
    return;
  }
  switch (put_in_place(s, size, crc)) {
    case PLACED: break;
    case OLD_KEPT: fail_store(s, ERR_FILE_OPEN); return;
    case NEW_PENDING:
      // Never remove the only good copy: answered as a failure, finished
      // at the next start.
      qbx_release_body(s);
      s->err_flags = (uint16_t)(s->err_flags | ERR_FILE_OPEN);
      s->state = ST_STATUS_REPLY;
      return;
  }
  s->last_activity = timer_nowtime();
  qbx_release_body(s);
  usb_Write(s->dev, QBX_ACK_STORED);
  if (s->raw_mode)
    s->ended = true;  // a raw upload has no status packet
  else
    s->state = ST_STATUS_REPLY;
}
