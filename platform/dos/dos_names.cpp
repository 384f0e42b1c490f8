// Operations of DOS on names and drives: delete (41h), rename (56h) and
// free space (36h).
#include "machine.h"
#include "platform.h"

extern "C" {

int plat_remove(const char* name) {
  if (qbx_tb_put_name(0, name) != 0) return -1;
  qbx_rm_regs_t r = {};
  r.eax = 0x4100;
  r.ds = qbx_tb_segment;
  r.edx = 0;
  return qbx_dos_int21(&r);
}

int plat_rename(const char* from, const char* to) {
  // DOS refuses the rename when `to` exists, as the firmware expects.
  if (qbx_tb_put_name(0, from) != 0 || qbx_tb_put_name(QBX_TB_NAME_MAX, to) != 0) return -1;
  qbx_rm_regs_t r = {};
  r.eax = 0x5600;
  r.ds = qbx_tb_segment;
  r.edx = 0;
  r.es = qbx_tb_segment;
  r.edi = QBX_TB_NAME_MAX;
  return qbx_dos_int21(&r);
}

int plat_getdiskfree(int drive, plat_diskfree_t* out) {
  if (!out || drive < 1 || drive > 26) return -1;
  qbx_rm_regs_t r = {};
  r.eax = 0x3600;
  r.edx = (uint32_t)drive;  // DL: 1 = A:
  // 36h reports an invalid drive with AX = FFFFh rather than the carry.
  if (qbx_dos_int21(&r) != 0 || (r.eax & 0xFFFF) == 0xFFFF) return -1;
  out->sectors_per_cluster = r.eax & 0xFFFF;
  out->avail_clusters = r.ebx & 0xFFFF;
  out->bytes_per_sector = r.ecx & 0xFFFF;
  out->total_clusters = r.edx & 0xFFFF;
  return 0;
}

}  // extern "C"
