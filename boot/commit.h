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
 *
 * The boot loader itself needs more: DOS starts it at power-on, and it is
 * the program that reads the record, so the drive must never be without a
 * copy that the board's start-up runs. Its old copy is therefore never
 * removed before the new one has its name: it takes a second name
 * ("_qbxboot.old") first, and goes only once the new one is in place. The
 * board's AUTOEXEC.BAT renames the second name back when "_qbxboot.exe"
 * is missing (a power cut between the two renames); the old boot loader
 * then finds the record and finishes the replacement.
 */
#ifndef QBX_BOOT_COMMIT_H
#define QBX_BOOT_COMMIT_H

#include <stdint.h>

#include "qbxboot.h"

#define QBX_COMMIT_FILE "___zbrec.$$$"
#define QBX_LOADER_BACKUP "_qbxboot.old"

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
 * written whole (nothing then protects the moment without the final name:
 * the old file must stay). */
bool qbx_commit_begin(const char* target, uint32_t size, uint32_t crc);

/* How putting the temporary file in place ended. */
typedef enum qbx_placed {
  QBX_PLACED,      /* the new file has the final name */
  QBX_OLD_KEPT,    /* nothing left the final name (the old file, or none, is there) */
  QBX_NEW_PENDING  /* the final name is free and the temporary file is the only copy */
} qbx_placed;
/* Gives "___zbtmp.$$$" the name `target`; `replace_old`: a file of that
 * name is there and goes first (the boot loader's old copy by way of its
 * second name). The record stays whatever the result. */
qbx_placed qbx_commit_place(const char* target, bool replace_old);
/* The new file has its name: the record goes. */
void qbx_commit_end(void);
/* At start-up: finishes an upload that a power cut stopped between the
 * record and the rename. */
void qbx_commit_recover(void);

#endif /* QBX_BOOT_COMMIT_H */
