/*
 * Whether a name given to a file call denotes a file at all. DOS sends the
 * names of its character devices (CON, AUX, PRN, NUL, CLOCK$, COM1-9,
 * LPT1-9) to the device, in any folder and with any extension, so a name
 * that came from outside (an upload's file name) could write to the
 * console or a serial port; such names are refused like a missing file, as
 * are names with characters no DOS file name holds, network names, and
 * empty parts.
 */
#ifndef QBX_DOS_NAME_H
#define QBX_DOS_NAME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when `name` (NUL-terminated, shorter than `max`) may name a file. */
int qbx_dos_file_name_ok(const char* name, size_t max);

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_NAME_H */
