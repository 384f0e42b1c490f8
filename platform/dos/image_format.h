/*
 * Layout of a DOS executable of this project, shared by the build (which
 * writes it), the real-mode stub (which loads it) and any loader outside DOS
 * that starts the same file.
 *
 *   file offset 0           the MZ program: header and the 16-bit real-mode
 *                           stub. Its MZ header's size fields (pages and bytes
 *                           in the last page) cover the stub only.
 *   stub_end (*)            the 32-bit image: `load_size` bytes, which begin
 *                           with the image header below. The stub reads all
 *                           of them into offset 0 of one DPMI memory block.
 *
 *   (*) stub_end = e_cp * 512 - (e_cblp ? 512 - e_cblp : 0), the end of what
 *       DOS itself loads.
 *
 * Memory at hand-over (one block from DPMI 0x0501, size = load_size +
 * bss_size + stack_size rounded up to a page):
 *
 *   0                        image header (hand-over fields filled in)
 *   .. load_size             code and initialised data, as linked at offset 0
 *   .. + bss_size            BSS (not yet cleared: the runtime clears it)
 *   .. + stack_size          the initial stack; ESP starts at its top
 *
 * Selectors at hand-over (all at the client's privilege level):
 *   CS       32-bit code, base = block linear, limit = block size - 1
 *   DS ES SS 32-bit data, base = block linear, limit 0xFFFFFFFF (page
 *            granular), so that memory the runtime allocates later from the
 *            host (at any linear address) is reached as linear - base,
 *            modulo 2^32
 *   FS GS    0
 *   ESP      block size, rounded down to 16
 *   EFLAGS   IF set, DF clear
 *   other general registers: undefined
 *
 * All fields are little-endian; the hand-over fields are 0 in the file.
 */
#ifndef QBX_DOS_IMAGE_FORMAT_H
#define QBX_DOS_IMAGE_FORMAT_H

#include <stdint.h>

#define QBX_IMAGE_MAGIC "QBXIMAGE"  /* 8 bytes, no terminator in the file */
#define QBX_IMAGE_VERSION 1
#define QBX_IMAGE_HEADER_SIZE 64

typedef struct qbx_image_header {
  /* ---- written by the build ---- */
  char     magic[8];         /* 0x00 "QBXIMAGE" */
  uint32_t header_size;      /* 0x08 QBX_IMAGE_HEADER_SIZE */
  uint32_t version;          /* 0x0C QBX_IMAGE_VERSION */
  uint32_t load_size;        /* 0x10 bytes in the file from the header on */
  uint32_t bss_size;         /* 0x14 zero-initialised bytes after them */
  uint32_t stack_size;       /* 0x18 bytes of initial stack after the BSS */
  uint32_t entry;            /* 0x1C offset of the 32-bit entry point */
  uint32_t crc32;            /* 0x20 CRC-32 (IEEE 802.3, as zlib's) of the
                                load_size bytes with this field read as 0 */
  /* ---- filled in memory by the stub before it jumps to `entry` ---- */
  uint16_t psp_selector;     /* 0x24 selector of the PSP (256 bytes) */
  uint16_t env_selector;     /* 0x26 selector of the environment block */
  uint16_t psp_segment;      /* 0x28 real-mode segment of the PSP */
  uint16_t code_selector;    /* 0x2A CS */
  uint16_t data_selector;    /* 0x2C DS = ES = SS */
  uint16_t ds_alias;         /* 0x2E interrupt-time alias of DS (DPMI 0x000A) */
  uint32_t block_linear;     /* 0x30 linear base of the block = segment base */
  uint32_t block_handle;     /* 0x34 DPMI handle of the block (SI:DI) */
  uint32_t block_size;       /* 0x38 bytes of the block */
  uint16_t dpmi_version;     /* 0x3C host's version from INT 2Fh 1687h (DX) */
  uint16_t dpmi_flags;       /* 0x3E host's flags from INT 2Fh 1687h (BX) */
} qbx_image_header_t;

#ifdef __cplusplus
static_assert(sizeof(qbx_image_header_t) == QBX_IMAGE_HEADER_SIZE, "image header layout");
#else
_Static_assert(sizeof(qbx_image_header_t) == QBX_IMAGE_HEADER_SIZE, "image header layout");
#endif

#endif /* QBX_DOS_IMAGE_FORMAT_H */
