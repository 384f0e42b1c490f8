/*
 * DOS file handles as the runtime's streams use them (the platform's
 * dos_handles.cpp; the host's tests give a fake of their own).
 */
#ifndef QBX_DOS_IO_H
#define QBX_DOS_IO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int qbx_dos_open(const char* name, int writing);           /* handle or -1; writing creates/truncates */
long qbx_dos_read(int handle, void* dst, size_t n);        /* bytes read, -1 on error */
long qbx_dos_write(int handle, const void* src, size_t n); /* bytes written, -1 on error */
int qbx_dos_close(int handle);
int qbx_dos_commit(int handle);

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_IO_H */
