/* The runtime's string functions under their QBX_RT names (see rt_name.h). */
#ifndef QBX_DOS_RT_STRING_H
#define QBX_DOS_RT_STRING_H

#include <stddef.h>

#include "rt_name.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Plain C memory, string and character functions, working only on what the caller passes: nothing
   is allocated and no state is kept between calls. The copying functions return dst and trust it
   to be large enough. The comparisons order bytes as unsigned values and give -1, 0 or 1. */
void* QBX_RT(memcpy)(void* dst, const void* src, size_t n);
void* QBX_RT(memmove)(void* dst, const void* src, size_t n);
void* QBX_RT(memset)(void* dst, int c, size_t n);
int QBX_RT(memcmp)(const void* a, const void* b, size_t n);
void* QBX_RT(memchr)(const void* s, int c, size_t n);
size_t QBX_RT(strlen)(const char* s);
size_t QBX_RT(strnlen)(const char* s, size_t max);
char* QBX_RT(strcpy)(char* dst, const char* src);
/* Leaves dst without a NUL when src has n or more characters. */
char* QBX_RT(strncpy)(char* dst, const char* src, size_t n);
char* QBX_RT(strcat)(char* dst, const char* src);
char* QBX_RT(strncat)(char* dst, const char* src, size_t n);
int QBX_RT(strcmp)(const char* a, const char* b);
int QBX_RT(strncmp)(const char* a, const char* b, size_t n);
int QBX_RT(strcasecmp)(const char* a, const char* b);
char* QBX_RT(strchr)(const char* s, int c);
char* QBX_RT(strrchr)(const char* s, int c);
char* QBX_RT(strstr)(const char* haystack, const char* needle);

/* The classes take any int: a negative value is in none of them, and toupper and tolower hand it
   back unchanged. */
int QBX_RT(isdigit)(int c);
int QBX_RT(isxdigit)(int c);
int QBX_RT(isalpha)(int c);
int QBX_RT(isalnum)(int c);
int QBX_RT(isupper)(int c);
int QBX_RT(islower)(int c);
int QBX_RT(isspace)(int c);
int QBX_RT(isprint)(int c);
int QBX_RT(iscntrl)(int c);
int QBX_RT(ispunct)(int c);
int QBX_RT(isgraph)(int c);
int QBX_RT(toupper)(int c);
int QBX_RT(tolower)(int c);

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_RT_STRING_H */
