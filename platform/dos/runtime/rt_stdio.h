/* The runtime's streams under their QBX_RT names (see rt_name.h); the DOS
 * programs see them through include/stdio.h. */
#ifndef QBX_DOS_RT_STDIO_H
#define QBX_DOS_RT_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#include "rt_name.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Callers hold streams only as pointers to an incomplete struct, so buffer and flags stay with the
   implementation. The standard output and error streams exist from the start, while the others
   come from fopen and go back at fclose. Written bytes may wait in a stream's buffer, so a failed
   write can first show at a later call, fflush or fclose. */
#define QBX_EOF (-1)
#define QBX_BUFSIZ 512
/* The two standard streams are not counted here. */
#define QBX_OPEN_MAX 12 /* streams from fopen at a time */

struct qbx_file;
extern struct qbx_file QBX_RT(qbx_stdout_file);
extern struct qbx_file QBX_RT(qbx_stderr_file);

struct qbx_file* QBX_RT(fopen)(const char* name, const char* mode);
int QBX_RT(fclose)(struct qbx_file* f);
int QBX_RT(fflush)(struct qbx_file* f);
size_t QBX_RT(fwrite)(const void* data, size_t size, size_t count, struct qbx_file* f);
size_t QBX_RT(fread)(void* data, size_t size, size_t count, struct qbx_file* f);
char* QBX_RT(fgets)(char* line, int size, struct qbx_file* f);
int QBX_RT(fputc)(int c, struct qbx_file* f);
int QBX_RT(fputs)(const char* s, struct qbx_file* f);
int QBX_RT(putc)(int c, struct qbx_file* f);
int QBX_RT(putchar)(int c);
int QBX_RT(puts)(const char* s);
int QBX_RT(ferror)(struct qbx_file* f);
int QBX_RT(feof)(struct qbx_file* f);
int QBX_RT(vfprintf)(struct qbx_file* f, const char* fmt, va_list args);
int QBX_RT(fprintf)(struct qbx_file* f, const char* fmt, ...);
int QBX_RT(vprintf)(const char* fmt, va_list args);
int QBX_RT(printf)(const char* fmt, ...);
/* Takes no size: out must hold the whole text and its NUL. */
int QBX_RT(sprintf)(char* out, const char* fmt, ...);

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_RT_STDIO_H */
