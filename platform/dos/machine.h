/*
 * Inside the DOS platform: the image header the stub filled in, the DPMI
 * call (INT 31h), DOS calls in real mode through DPMI 0x0300 with the
 * transfer buffer in conventional memory, and copies through a selector.
 * Nothing here is seen by the firmware.
 */
#ifndef QBX_DOS_MACHINE_H
#define QBX_DOS_MACHINE_H

#include <stddef.h>
#include <stdint.h>

#include "image_format.h"
#include "runtime/dos_io.h"

#ifdef __cplusplus
extern "C" {
#endif

/* At offset 0 of the program's segments (runtime/crt0.S). */
extern qbx_image_header_t qbx_image_header;

/* The interrupt-time alias of the data selector, read through CS by the
 * interrupt entry. */
extern uint16_t qbx_ds_alias;

/* ---- DPMI ------------------------------------------------------------ */
typedef struct qbx_dpmi_regs {
  uint32_t eax, ebx, ecx, edx, esi, edi;
} qbx_dpmi_regs_t;

/* INT 31h with the registers in and out; true when the host cleared CF. */
static inline int qbx_dpmi(qbx_dpmi_regs_t* r) {
  int failed;
  __asm__ __volatile__("int $0x31"
                       : "=@ccc"(failed), "+a"(r->eax), "+b"(r->ebx), "+c"(r->ecx), "+d"(r->edx),
                         "+S"(r->esi), "+D"(r->edi)
                       :
                       : "memory");
  return !failed;
}

/* ---- real mode through DPMI 0x0300 ------------------------------------ */
/* The real-mode call structure of DPMI 0x0300 (50 bytes). */
typedef struct __attribute__((packed)) qbx_rm_regs {
  uint32_t edi, esi, ebp, reserved, ebx, edx, ecx, eax;
  uint16_t flags, es, ds, fs, gs, ip, cs, sp, ss;
} qbx_rm_regs_t;

#define QBX_RM_CARRY 0x0001

/* INT 21h in real mode with `r` (SS:SP 0: the host's stack). 0 when DOS
 * cleared the carry; -1 when it set it (the error code in r->eax) or the
 * host refused the call. */
int qbx_dos_int21(qbx_rm_regs_t* r);

/* The transfer buffer: conventional memory for the data of DOS calls. */
#define QBX_TB_SIZE 16384u
#define QBX_TB_NAME_MAX 128u /* a DOS name with its NUL; two fit at 0 and 128 */
extern uint16_t qbx_tb_segment;
extern uint16_t qbx_tb_selector;

/* Copies between the program and a segment through its selector. */
static inline void qbx_far_put(uint16_t selector, uint32_t offset, const void* src, size_t n) {
  __asm__ __volatile__("pushl %%es\n\tmovw %w3, %%es\n\trep movsb\n\tpopl %%es"
                       : "+D"(offset), "+S"(src), "+c"(n)
                       : "r"(selector)
                       : "memory");
}
static inline void qbx_far_get(uint16_t selector, uint32_t offset, void* dst, size_t n) {
  __asm__ __volatile__("movw %w3, %%fs\n\trep movsb %%fs:(%%esi), %%es:(%%edi)"
                       : "+D"(dst), "+S"(offset), "+c"(n)
                       : "r"(selector)
                       : "memory");
}

/* Puts a file name into the transfer buffer at `offset`; -1 when it does
 * not fit QBX_TB_NAME_MAX, is NULL, or names no file (a device, a network
 * name, a character no DOS file name holds: runtime/dos_name.h). */
int qbx_tb_put_name(uint32_t offset, const char* name);

/* The selector of the first MiB (base 0), for conventional memory and the
 * BIOS data area. */
extern uint16_t qbx_low_selector;

/* Start-up of the platform (transfer buffer, first-MiB selector, heap);
 * -1 with the reason in *why when the machine cannot run the program. */
int qbx_platform_init(const char** why);

/* ---- DOS handles (runtime/dos_io.h), and the end of the program ---------- */
void qbx_dos_write_psp_message(const char* text);     /* start-up failures, before the buffer exists */
void qbx_dos_terminate(int status) __attribute__((noreturn)); /* INT 21h 4Ch */

/* The environment block, copied at start-up (NULL when there is none). */
extern const char* qbx_environment;
extern size_t qbx_environment_size;

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_MACHINE_H */
