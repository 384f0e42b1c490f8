/*
 * The few general utilities of the DOS programs' runtime.
 *
 * A program for the board has these functions of the C library and no
 * others (stdio.h, stdlib.h, string.h, ctype.h, and the compiler's own
 * stddef.h, stdint.h, stdarg.h, stdbool.h): a call of any other
 * fails at the link, which names it.
 */
#ifndef QBX_DOS_STDLIB_H
#define QBX_DOS_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void free(void* block);
void exit(int status) __attribute__((noreturn));
void abort(void) __attribute__((noreturn));
int abs(int v);
long labs(long v);
int atoi(const char* s);
long strtol(const char* s, char** end, int base);
unsigned long strtoul(const char* s, char** end, int base);

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_STDLIB_H */
