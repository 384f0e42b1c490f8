/*
 * The commit record of an upload.
 *
 * DOS cannot rename a file over an existing one, so putting an upload in
 * place takes two steps (remove the old file, rename the temporary one)
 * with a moment between them in which the final name does not exist. To
 * make that moment survivable, the session writes a small record once the
 * temporary file is complete and closed: the final name, the size and the
 * CRC-32 of the data. The record goes before the old file is removed and
 * is removed once the new file has its name.
 *
 * At every start the boot loader looks for the record first. A record
 * that is whole and a temporary file that matches it finish the job: the
 * temporary file takes the final name (the old file goes if it is still
 * there). Anything else (no record, a torn record, a temporary file that
 * does not match) leaves the drive as it is, which is then either the old
 * file or the new one under the final name. Nothing of this is visible to
 * the host: the record never leaves the board.
 */
#ifndef QBX_BOOT_COMMIT_H
#define QBX_BOOT_COMMIT_H

#include <stdint.h>

#include "qbxboot.h"

#define QBX_COMMIT_FILE "___zbrec.$$$"

/* All fields little-endian byte arrays: the record on the drive has exactly
 * this layout whatever the compiler. */
typedef struct qbx_commit_record {
  uint8_t magic[4];        /* "QBXC" */
  char target[QBX_NAME_SIZE]; /* final name, NUL-terminated */
  uint8_t size[4];         /* bytes of the temporary file */
  uint8_t crc[4];          /* CRC-32 of its data */
  uint8_t checksum;        /* complement of the 8-bit sum of all bytes before */
} qbx_commit_record;

/* CRC-32 (the IEEE polynomial, reflected), continued from `crc`; start
 * with 0. */
uint32_t qbx_crc32(uint32_t crc, const uint8_t* data, uint32_t len);

/* Writes, flushes and closes the record; false when it could not be
 * written whole (the upload then goes on without one). */
bool qbx_commit_begin(const char* target, uint32_t size, uint32_t crc);
/* The new file has its name: the record goes. */
void qbx_commit_end(void);
/* At start-up: finishes an upload that a power cut stopped between the
 * record and the rename. */
void qbx_commit_recover(void);

#endif /* QBX_BOOT_COMMIT_H */
