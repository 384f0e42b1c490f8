/*
 * Standard I/O of the DOS programs: streams on DOS file handles (stdout 1,
 * stderr 2, files from fopen) and formatted output. Only what the firmware
 * and the example programs use.
 *
 * A program for the board has these functions of the C library and no
 * others (stdio.h, stdlib.h, string.h, ctype.h, and the compiler's own
 * stddef.h, stdint.h, stdarg.h, stdbool.h): a call of any other
 * fails at the link, which names it.
 */
#ifndef QBX_DOS_STDIO_H
#define QBX_DOS_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qbx_file FILE;

#define EOF (-1)
#define BUFSIZ 512

extern FILE qbx_stdout_file;
extern FILE qbx_stderr_file;
/* Address constants, so that a static FILE* may start as one of them. */
#define stdout (&qbx_stdout_file)
#define stderr (&qbx_stderr_file)

FILE* fopen(const char* name, const char* mode);
int fclose(FILE* f);
int fflush(FILE* f); /* NULL flushes every stream */
size_t fwrite(const void* data, size_t size, size_t count, FILE* f);
size_t fread(void* data, size_t size, size_t count, FILE* f);
char* fgets(char* line, int size, FILE* f);
int fputc(int c, FILE* f);
int fputs(const char* s, FILE* f);
int putc(int c, FILE* f);
int putchar(int c);
int puts(const char* s);
int ferror(FILE* f);
int feof(FILE* f);
int remove(const char* name);
int rename(const char* from, const char* to);

int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int fprintf(FILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vprintf(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
int vfprintf(FILE* f, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
int sprintf(char* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char* out, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* out, size_t size, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_STDIO_H */
