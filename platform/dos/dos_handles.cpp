// File handles of DOS (INT 21h 3Ch, 3Dh, 3Fh, 40h, 3Eh, 68h). Data
// passes through the transfer buffer a chunk at a time, so a call may move
// any number of bytes.
#include "machine.h"

extern "C" {

int qbx_dos_open(const char* name, int writing) {
  if (qbx_tb_put_name(0, name) != 0) return -1;
  qbx_rm_regs_t r = {};
  // 3Ch creates or truncates; 3Dh AL=0 opens for reading.
  r.eax = writing ? 0x3C00 : 0x3D00;
  r.ecx = 0;  // attributes of a new file: none
  r.ds = qbx_tb_segment;
  r.edx = 0;
  if (qbx_dos_int21(&r) != 0) return -1;
  return (int)(r.eax & 0xFFFF);
}

long qbx_dos_read(int handle, void* dst, size_t n) {
  unsigned char* out = (unsigned char*)dst;
  size_t done = 0;
  while (done < n) {
    size_t chunk = n - done < QBX_TB_SIZE ? n - done : QBX_TB_SIZE;
    qbx_rm_regs_t r = {};
    r.eax = 0x3F00;
    r.ebx = (uint32_t)handle;
    r.ecx = (uint32_t)chunk;
    r.ds = qbx_tb_segment;
    r.edx = 0;
    if (qbx_dos_int21(&r) != 0) return done ? (long)done : -1;
    size_t got = r.eax & 0xFFFF;
    if (got > chunk) got = chunk;  // never more than was asked for
    qbx_far_get(qbx_tb_selector, 0, out + done, got);
    done += got;
    if (got < chunk) break;  // end of file (or of a device's line)
  }
  return (long)done;
}

long qbx_dos_write(int handle, const void* src, size_t n) {
  const unsigned char* in = (const unsigned char*)src;
  size_t done = 0;
  // A count of 0 would truncate the file at its position: never asked.
  while (done < n) {
    size_t chunk = n - done < QBX_TB_SIZE ? n - done : QBX_TB_SIZE;
    qbx_far_put(qbx_tb_selector, 0, in + done, chunk);
    qbx_rm_regs_t r = {};
    r.eax = 0x4000;
    r.ebx = (uint32_t)handle;
    r.ecx = (uint32_t)chunk;
    r.ds = qbx_tb_segment;
    r.edx = 0;
    if (qbx_dos_int21(&r) != 0) return done ? (long)done : -1;
    size_t put = r.eax & 0xFFFF;
    if (put > chunk) put = chunk;
    done += put;
    if (put < chunk) break;  // the disk is full
  }
  return (long)done;
}

int qbx_dos_close(int handle) {
  qbx_rm_regs_t r = {};
  r.eax = 0x3E00;
  r.ebx = (uint32_t)handle;
  return qbx_dos_int21(&r);
}

int qbx_dos_commit(int handle) {
  qbx_rm_regs_t r = {};
  r.eax = 0x6800;
  r.ebx = (uint32_t)handle;
  if (qbx_dos_int21(&r) == 0) return 0;
  // DOS before 3.3 has no commit (error 1, invalid function): its writes
  // reach the disk when the buffers are flushed at close.
  return (r.eax & 0xFFFF) == 1 ? 0 : -1;
}

}  // extern "C"
