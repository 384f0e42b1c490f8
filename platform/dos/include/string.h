/*
 * String and memory functions of the DOS programs' runtime.
 *
 * A program for the board has these functions of the C library and no
 * others (stdio.h, stdlib.h, string.h, ctype.h, and the compiler's own
 * stddef.h, stdint.h, stdarg.h, stdbool.h): a call of any other
 * fails at the link, which names it.
 */
#ifndef QBX_DOS_STRING_H
#define QBX_DOS_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);
char* strcat(char* dst, const char* src);
char* strncat(char* dst, const char* src, size_t n);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
int strcasecmp(const char* a, const char* b);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_STRING_H */
