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

// Gives the temporary file of `size` bytes with CRC-32 `crc` its final
// name. The commit record spans the moment in which the old file is gone
// and the new one not yet named; when it cannot be written the old file is
// not touched and the upload fails.
qbx_placed put_in_place(qbx_session* s, uint32_t size, uint32_t crc) {
  const char* target = s->type == QBX_TYPE_LOADER         ? QBX_BOOT_LOADER
                       : s->type == QBX_TYPE_USER_PROGRAM ? QBX_USER_PROGRAM
                                                          : s->file_name;
  const bool replace_old = s->type == QBX_TYPE_LOADER         ? true
                           : s->type == QBX_TYPE_USER_PROGRAM ? !s->no_user_program
                                                              : qbx_file_exists(s->file_name);
  // Without a record nothing may leave the final name: only a file that
  // replaces none goes on without one (a drive filled by the upload).
  if (!qbx_commit_begin(target, size, crc) &&
      (s->type == QBX_TYPE_LOADER ? qbx_file_exists(QBX_BOOT_LOADER) : replace_old))
    return QBX_OLD_KEPT;
  qbx_placed placed = qbx_commit_place(target, replace_old);
  if (placed != QBX_PLACED) return placed;
  // The old boot loader's second name goes before the record, so that a
  // cut in between leaves the record to clear it at the next start.
  if (s->type == QBX_TYPE_LOADER) plat_remove(QBX_LOADER_BACKUP);
  qbx_commit_end();
  if (s->type == QBX_TYPE_LOADER && !qbx_file_exists(QBX_USER_PROGRAM)) s->reboot_after = true;
  return QBX_PLACED;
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
    qbx_reply_byte(s, QBX_ACK_CHUNK);
    s->file_size -= chunk;
    s->cursor += chunk;
  }
  if (plat_fclose(f) != 0) {
    fail_store(s, ERR_FILE_WRITE);
    return;
  }
  switch (put_in_place(s, size, crc)) {
    case QBX_PLACED: break;
    case QBX_OLD_KEPT: fail_store(s, ERR_FILE_OPEN); return;
    case QBX_NEW_PENDING:
      // Never remove the only good copy: answered as a failure, finished
      // at the next start.
      qbx_release_body(s);
      s->err_flags = (uint16_t)(s->err_flags | ERR_FILE_OPEN);
      s->state = ST_STATUS_REPLY;
      return;
  }
  s->last_activity = timer_nowtime();
  qbx_release_body(s);
  qbx_reply_byte(s, QBX_ACK_STORED);
  if (s->raw_mode)
    s->ended = true;  // a raw upload has no status packet
  else
    s->state = ST_STATUS_REPLY;
}
