/*
 * printf-style formatting into a sink: the one formatter behind vsnprintf,
 * vfprintf and their relatives. Integer conversions (d i u o x X c s p %
 * with the flags - + space # 0, field width, precision, * for either, and
 * the lengths hh h l ll j z t); a conversion it does not know (floating
 * point among them) is written out as it stands.
 */
#ifndef QBX_DOS_FORMAT_H
#define QBX_DOS_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

#include "rt_name.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the output piece by piece; `n` bytes at `s`, not NUL-terminated. */
typedef void (*qbx_sink_fn)(void* ctx, const char* s, size_t n);

/* The number of bytes produced, or -1 when it would pass INT_MAX. */
int qbx_vformat(qbx_sink_fn sink, void* ctx, const char* fmt, va_list args);

int QBX_RT(vsnprintf)(char* out, size_t size, const char* fmt, va_list args);
int QBX_RT(snprintf)(char* out, size_t size, const char* fmt, ...);

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_FORMAT_H */
