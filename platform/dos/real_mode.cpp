// DOS is reached in real mode: DPMI 0x0300 runs INT 21h with a register
// structure, and every buffer a call names lies in the transfer buffer, a
// block of conventional memory taken from the host at start-up.
#include "machine.h"
#include "runtime/dos_name.h"
#include "runtime/rt_string.h"

uint16_t qbx_tb_segment = 0;
uint16_t qbx_tb_selector = 0;
uint16_t qbx_low_selector = 0;

extern "C" {

int qbx_dos_int21(qbx_rm_regs_t* r) {
  r->ss = 0;  // the host supplies a real-mode stack
  r->sp = 0;
  r->reserved = 0;
  qbx_dpmi_regs_t d = {};
  d.eax = 0x0300;
  d.ebx = 0x21;  // BL interrupt, BH flags 0
  d.ecx = 0;     // no words copied from our stack
  d.edi = (uint32_t)(uintptr_t)r;  // ES:EDI, ES being our data selector
  if (!qbx_dpmi(&d)) return -1;
  return (r->flags & QBX_RM_CARRY) ? -1 : 0;
}

int qbx_tb_put_name(uint32_t offset, const char* name) {
  if (!qbx_dos_file_name_ok(name, QBX_TB_NAME_MAX)) return -1;
  size_t n = strnlen(name, QBX_TB_NAME_MAX);
  qbx_far_put(qbx_tb_selector, offset, name, n + 1);
  return 0;
}

// A failure before the transfer buffer exists: the text goes through the
// PSP's command-tail area (conventional memory; the tail is parsed by then).
void qbx_dos_write_psp_message(const char* text) {
  size_t n = strnlen(text, 127);
  qbx_far_put(qbx_image_header.psp_selector, 0x80, text, n);
  qbx_rm_regs_t r = {};
  r.eax = 0x4000;
  r.ebx = 2;  // standard error
  r.ecx = (uint32_t)n;
  r.ds = qbx_image_header.psp_segment;
  r.edx = 0x80;
  (void)qbx_dos_int21(&r);
}

void qbx_dos_terminate(int status) {
  // In protected mode, so that the host ends its client and frees what the
  // client held; the status goes to the parent in AL.
  uint32_t ax = 0x4C00u | ((uint32_t)status & 0xFFu);
  for (;;) __asm__ __volatile__("int $0x21" : : "a"(ax) : "memory");
}

// A selector for the first MiB: base 0, limit 1 MiB - 1.
static int make_low_selector(void) {
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0000;
  r.ecx = 1;
  if (!qbx_dpmi(&r)) return -1;
  uint16_t sel = (uint16_t)r.eax;
  qbx_dpmi_regs_t b = {};
  b.eax = 0x0007;
  b.ebx = sel;
  qbx_dpmi_regs_t l = {};
  l.eax = 0x0008;
  l.ebx = sel;
  l.ecx = 0x000F;  // CX:DX = 0x000FFFFF
  l.edx = 0xFFFF;
  if (!qbx_dpmi(&b) || !qbx_dpmi(&l)) {
    qbx_dpmi_regs_t f = {};
    f.eax = 0x0001;
    f.ebx = sel;
    (void)qbx_dpmi(&f);
    return -1;
  }
  qbx_low_selector = sel;
  return 0;
}

int qbx_platform_init(const char** why) {
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0100;
  r.ebx = QBX_TB_SIZE / 16;
  if (!qbx_dpmi(&r)) {
    *why = "no conventional memory for the DOS transfer buffer";
    return -1;
  }
  qbx_tb_segment = (uint16_t)r.eax;
  qbx_tb_selector = (uint16_t)r.edx;
  if (make_low_selector() != 0) {
    *why = "the DPMI host gives no selector for the first megabyte";
    return -1;
  }
  return 0;
}

}  // extern "C"
