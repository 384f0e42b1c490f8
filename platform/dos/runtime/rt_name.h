/*
 * The runtime's C library names. The host's unit tests build the runtime's
 * pure parts (formatting, strings, command tail, heap bookkeeping, 64-bit
 * division) under a prefix, QBX_RT_PREFIXED, so that they sit beside the
 * host's own C library; the DOS image uses the plain names.
 */
#ifndef QBX_DOS_RT_NAME_H
#define QBX_DOS_RT_NAME_H

#ifdef QBX_RT_PREFIXED
#define QBX_RT(name) qbx_rt_##name
#else
#define QBX_RT(name) name
#endif

#endif /* QBX_DOS_RT_NAME_H */
