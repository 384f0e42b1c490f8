/*
 * The boot loader: start-up decision, upload session and the start of the
 * user program.
 *
 * qbxboot_main is the program's entry. The board's own build maps the
 * runtime's main onto it (dos_main.cpp); the virtual board calls it
 * directly.
 */
#ifndef QBX_BOOT_QBXBOOT_H
#define QBX_BOOT_QBXBOOT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Files of the boot drive. */
#define QBX_USER_PROGRAM "_zembrio.exe"
#define QBX_BOOT_LOADER "_qbxboot.exe"
#define QBX_TEMP_FILE "___zbtmp.$$$"
#define QBX_BIOS_VERSION_FILE "_bver.qbx"
#define QBX_FLASH_TOOL "rombex.exe"
#define QBX_BIOS_IMAGE "coreboot.rom"
#define QBX_FLASH_COMMAND "rombex.exe w coreboot.rom"

/* The boot loader's version record in its image: this tag, then the text
 * it answers a boot loader version query with (NUL-ended, at most 31
 * characters). Only a boot loader holds it: qbxload tells a boot loader
 * image from a user program by it. */
#define QBX_LOADER_RECORD_TAG "QBXBOOT-LOADER-VERSION:"

/* Request header: command byte, then the 32-bit body length. */
#define QBX_HEADER_SIZE 5
#define QBX_LENGTH_MASK 0x0FFFFFFFu
#define QBX_CMD_RAW_USER 0x01
#define QBX_CMD_RAW_LOADER 0x02
#define QBX_CMD_FRAMED_ACK 0xFF    /* framed packet, acknowledged with "H" */

/* Framed body: 2-byte type ... more_follows, checksum. */
#define QBX_TYPE_BIOS_VERSION 16
#define QBX_TYPE_LOADER_VERSION 17
#define QBX_TYPE_LOADER 18
#define QBX_TYPE_FLASH_BIOS 19
#define QBX_TYPE_USER_PROGRAM 20
#define QBX_TYPE_NAMED_FILE 21
#define QBX_MIN_FRAMED_BODY 4      /* type, more_follows, checksum */
#define QBX_MORE_FOLLOWS 2         /* keeps the session open */

/* File packets: name, size and data behind the type. */
#define QBX_NAME_SIZE 32
#define QBX_FILE_NAME_OFFSET 2
#define QBX_FILE_SIZE_OFFSET (QBX_FILE_NAME_OFFSET + QBX_NAME_SIZE)
#define QBX_FILE_DATA_OFFSET (QBX_FILE_SIZE_OFFSET + 4)
/* The least a file packet holds besides its data: the fields in front and
 * the trailer (more_follows, checksum). */
#define QBX_FILE_PACKET_OVERHEAD (QBX_FILE_DATA_OFFSET + 2)

/* Single-byte answers. */
#define QBX_ACK_HEADER 'H'
#define QBX_ACK_CHUNK 'z'
#define QBX_ACK_STORED '1'
#define QBX_CHUNK_SIZE 8192

#define QBX_QUIET_WINDOW_MS 8000u

/* Session states. 87 and 89 have no action. */
enum {
  ST_WAIT_HEADER = 80,
  ST_RECEIVE = 81,
  ST_PARSE_TYPE = 82,
  ST_VERIFY = 83,
  ST_FILE_NAME = 84,
  ST_FILE_SIZE = 85,
  ST_STORE = 86,
  ST_STATUS_REPLY = 88,
  ST_VERSION_LOOKUP = 90,
  ST_VERSION_REPLY = 91,
  ST_FLASH_BIOS = 92
};

/* Error bits of the status and version packets; only ever ORed. */
enum {
  ERR_NO_SPACE = 0x0001,   /* the body does not fit in memory or on the drive */
  ERR_BAD_TYPE = 0x0002,   /* framed type outside 16..21 */
  ERR_BAD_NAME = 0x0004,   /* the name field holds no NUL, or not a name DOS can create */
  ERR_FILE_OPEN = 0x0010,  /* a file cannot be created or put in place, or a flash file is missing */
  ERR_FILE_WRITE = 0x0020, /* a write to the temporary file fell short */
  ERR_CHECKSUM = 0x0080    /* checksum wrong, or the body inconsistent with what it announces */
};

/* Replies. Every field is little-endian; the checksum covers the bytes
 * behind the length field. */
typedef struct qbx_status_packet {
  uint8_t length[4];  /* bytes behind this field */
  uint8_t type[2];
  uint8_t err_flags[2];
  uint8_t checksum;
} qbx_status_packet;

typedef struct qbx_version_packet {
  uint8_t length[4];
  uint8_t type[2];
  char version[32];
  uint8_t err_flags[2];
  uint8_t checksum;
} qbx_version_packet;

/* The complement of the 8-bit sum of the first len - 1 bytes; the last byte
 * (where the checksum goes) is not read. */
unsigned char Cal_checksum(unsigned char* data, uint32_t len);

int qbxboot_main(void);

#ifdef __cplusplus
}
#endif

#endif /* QBX_BOOT_QBXBOOT_H */
