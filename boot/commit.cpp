// The commit record of an upload: written before the old file goes, read
// back at start-up to finish a replacement that a power cut interrupted.
#include "commit.h"

#include <stddef.h>
#include <string.h>

#include "dos_name.h"
#include "platform.h"
#include "session.h"

namespace {

const uint8_t kMagic[4] = {'Q', 'B', 'X', 'C'};

void put_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

uint32_t get_le32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint8_t record_checksum(const qbx_commit_record* r) {
  // The sum of every byte before the checksum, as the packets' own.
  return Cal_checksum((unsigned char*)r, offsetof(qbx_commit_record, checksum) + 1);
}

// The record as it lies on the drive, or false when it is torn (a power
// cut while it was written).
bool read_record(plat_file_t* f, qbx_commit_record* r) {
  size_t got = plat_fread(r, 1, sizeof *r, f);
  uint8_t extra;
  size_t more = plat_fread(&extra, 1, 1, f);
  plat_fclose(f);
  return got == sizeof *r && more == 0 && memcmp(r->magic, kMagic, sizeof kMagic) == 0 &&
         memchr(r->target, 0, sizeof r->target) != NULL && r->target[0] != 0 && r->checksum == record_checksum(r);
}

// Whether the temporary file holds exactly the data the record describes.
bool temp_matches(const qbx_commit_record* r) {
  plat_file_t* f = plat_fopen(QBX_TEMP_FILE, "rb");
  if (!f) return false;
  uint8_t buf[512];
  uint32_t size = 0, crc = 0;
  for (;;) {
    size_t n = plat_fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    crc = qbx_crc32(crc, buf, (uint32_t)n);
    size += (uint32_t)n;
    if (size > get_le32(r->size)) break;  // longer than recorded: not it
  }
  plat_fclose(f);
  return size == get_le32(r->size) && crc == get_le32(r->crc);
}

}  // namespace

// Four bytes a step ("slicing by four"): table[k][b] is the CRC register
// after byte b followed by k zero bytes, so one word of input costs four
// lookups instead of four dependent byte steps. Every upload pays this once
// per byte.
uint32_t qbx_crc32(uint32_t crc, const uint8_t* data, uint32_t len) {
  static uint32_t table[4][256];
  static bool made = false;
  if (!made) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      table[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int k = 1; k < 4; ++k) table[k][i] = (table[k - 1][i] >> 8) ^ table[0][table[k - 1][i] & 0xFF];
    made = true;
  }
  crc = ~crc;
  const uint8_t* p = data;
  const uint8_t* const words_end = data + (len & ~3u);
  const uint8_t* const end = data + len;
  for (; p != words_end; p += 4) {
    crc ^= (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    crc = table[3][crc & 0xFF] ^ table[2][(crc >> 8) & 0xFF] ^ table[1][(crc >> 16) & 0xFF] ^ table[0][crc >> 24];
  }
  for (; p != end; ++p) crc = table[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

bool qbx_commit_begin(const char* target, uint32_t size, uint32_t crc) {
  qbx_commit_record r;
  memset(&r, 0, sizeof r);
  size_t len = strlen(target);
  if (len == 0 || len >= sizeof r.target) return false;
  memcpy(r.magic, kMagic, sizeof kMagic);
  memcpy(r.target, target, len);
  put_le32(r.size, size);
  put_le32(r.crc, crc);
  r.checksum = record_checksum(&r);
  plat_file_t* f = plat_fopen(QBX_COMMIT_FILE, "wb");
  if (!f) return false;
  bool ok = plat_fwrite(&r, 1, sizeof r, f) == sizeof r;
  ok = plat_fflush(f) == 0 && ok;
  ok = plat_fclose(f) == 0 && ok;
  if (!ok) plat_remove(QBX_COMMIT_FILE);  // a torn record would only be ignored, but leave none
  return ok;
}

void qbx_commit_end(void) { plat_remove(QBX_COMMIT_FILE); }

qbx_placed qbx_commit_place(const char* target, bool replace_old) {
  const bool loader = qbx_same_name(target, QBX_BOOT_LOADER);
  bool moved = false;  // the old file has left the final name
  if (loader) {
    // A second name left by an earlier cut goes first (the running copy
    // is in place); then the old copy moves aside. Should that fail, it is
    // still where DOS looks for it.
    plat_remove(QBX_LOADER_BACKUP);
    moved = plat_rename(QBX_BOOT_LOADER, QBX_LOADER_BACKUP) == 0;
    if (!moved && qbx_file_exists(QBX_BOOT_LOADER)) return QBX_OLD_KEPT;
  } else if (replace_old) {
    moved = plat_remove(target) == 0;  // a failure shows in the rename below
  }
  if (plat_rename(QBX_TEMP_FILE, target) == 0) return QBX_PLACED;
  // Nothing was taken away (the old file stays, or there was none, or the
  // name is a folder or lies in a missing one): the drive is as it was.
  if (!moved || qbx_file_exists(target)) return QBX_OLD_KEPT;
  // The old boot loader goes back under its name: the upload failed and
  // the board keeps what it had.
  if (loader && plat_rename(QBX_LOADER_BACKUP, QBX_BOOT_LOADER) == 0) return QBX_OLD_KEPT;
  return QBX_NEW_PENDING;
}

void qbx_commit_recover(void) {
  plat_file_t* f = plat_fopen(QBX_COMMIT_FILE, "rb");
  if (!f) return;  // the last upload finished, or there was none
  qbx_commit_record r;
  if (!read_record(f, &r)) {
    // Either nothing to do, or the cut came while the record was written:
    // the old file was not touched yet.
    plat_remove(QBX_COMMIT_FILE);
    return;
  }
  // The new file is whole: finish what the session began. Each step is
  // safe to repeat should the power go again; anything short of the new
  // file in place keeps the record, to try again at the next start.
  if (temp_matches(&r) && qbx_commit_place(r.target, qbx_file_exists(r.target)) != QBX_PLACED) return;
  // The old boot loader's second name is not needed once the new one (or
  // the old one again) has the real name.
  if (qbx_same_name(r.target, QBX_BOOT_LOADER) && qbx_file_exists(QBX_BOOT_LOADER)) plat_remove(QBX_LOADER_BACKUP);
  plat_remove(QBX_COMMIT_FILE);
}
