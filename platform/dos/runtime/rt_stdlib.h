/* The runtime's number conversions under their QBX_RT names (see rt_name.h). */
#ifndef QBX_DOS_RT_STDLIB_H
#define QBX_DOS_RT_STDLIB_H

#include "rt_name.h"

#ifdef __cplusplus
extern "C" {
#endif

int QBX_RT(abs)(int v);
long QBX_RT(labs)(long v);
int QBX_RT(atoi)(const char* s);
long QBX_RT(strtol)(const char* s, char** end, int base);
unsigned long QBX_RT(strtoul)(const char* s, char** end, int base);

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_RT_STDLIB_H */
