// Status and version packets, the version lookup and the BIOS flash step.
#include <string.h>

#include "common.h"
#include "io.h"
#include "platform.h"
#include "session.h"

namespace {

// Tag and version text as one array, so the image holds them side by side.
const char loader_record[] = QBX_LOADER_RECORD_TAG "Tarnel 1.0";
const char* const bootloader_ver = loader_record + sizeof QBX_LOADER_RECORD_TAG - 1;
const char* const bios_ver = "Beta 0.9";

// Text of the last version query.
char version[32];

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, (uint16_t)v);
  put_le16(p + 2, (uint16_t)(v >> 16));
}

void copy_text(char* dst, const char* text) {
  strncpy(dst, text, sizeof version - 1);
  dst[sizeof version - 1] = '\0';
}

// Ends the session after an error or a last packet; otherwise waits for
// the next request in a fresh quiet window.
void after_reply(qbx_session* s) {
  if (s->err_flags != 0 || s->more_follows != QBX_MORE_FOLLOWS) {
    s->ended = true;
    return;
  }
  s->last_activity = timer_nowtime();
  s->state = ST_WAIT_HEADER;
}

}  // namespace

void qbx_send_status(qbx_session* s) {
  qbx_release_body(s);
  qbx_status_packet* p = (qbx_status_packet*)ker_Malloc(sizeof(qbx_status_packet));
  qbx_status_packet local;
  if (!p) p = &local;  // the reply still goes out when memory is short
  uint32_t length = (uint32_t)(sizeof *p - sizeof p->length);
  put_le32(p->length, length);
  put_le16(p->type, s->type);
  put_le16(p->err_flags, s->err_flags);
  p->checksum = Cal_checksum((unsigned char*)p + sizeof p->length, length);
  qbx_reply(s, p, (int)sizeof *p);
  if (p != &local) ker_Mfree(p);
  after_reply(s);
}

void qbx_lookup_version(qbx_session* s) {
  if (s->type == QBX_TYPE_LOADER_VERSION) {
    copy_text(version, bootloader_ver);
  } else {
    plat_file_t* f = plat_fopen(QBX_BIOS_VERSION_FILE, "r");
    if (f) {
      // The first line, its newline kept when it fits; an empty file gives
      // an empty text rather than whatever an earlier query left.
      version[0] = '\0';
      if (!plat_fgets(version, (int)sizeof version, f)) version[0] = '\0';
      plat_fclose(f);
    } else {
      copy_text(version, bios_ver);
    }
  }
  s->state = ST_VERSION_REPLY;
}

void qbx_send_version(qbx_session* s) {
  qbx_release_body(s);
  qbx_version_packet* p = (qbx_version_packet*)ker_Malloc(sizeof(qbx_version_packet));
  qbx_version_packet local;
  if (!p) p = &local;
  uint32_t length = (uint32_t)(sizeof *p - sizeof p->length);
  put_le32(p->length, length);
  put_le16(p->type, s->type);
  memcpy(p->version, version, sizeof p->version);
  put_le16(p->err_flags, s->err_flags);
  p->checksum = Cal_checksum((unsigned char*)p + sizeof p->length, length);
  qbx_reply(s, p, (int)sizeof *p);
  if (p != &local) ker_Mfree(p);
  after_reply(s);
}

// Both files must be on the drive; the tool's own result is not looked at,
// and both files go once it has run.
void qbx_flash_bios(qbx_session* s) {
  qbx_release_body(s);
  if (!qbx_file_exists(QBX_FLASH_TOOL) || !qbx_file_exists(QBX_BIOS_IMAGE)) {
    s->err_flags = (uint16_t)(s->err_flags | ERR_FILE_OPEN);
  } else {
    plat_system(QBX_FLASH_COMMAND);
    plat_remove(QBX_FLASH_TOOL);
    plat_remove(QBX_BIOS_IMAGE);
  }
  s->state = ST_STATUS_REPLY;
}
