// String and memory functions, byte by byte: the firmware's copies are small
// (packets, names, records) and the compiler must not turn these loops back
// into calls of themselves (built with -fno-tree-loop-distribute-patterns).
#include "rt_string.h"

#include <stdint.h>

// A word that may alias any object, for the word-wide loops.
typedef uint32_t __attribute__((may_alias)) qbx_word_t;

extern "C" {

// Copies upwards, and memmove relies on that when dst lies below an overlapping src. The word loop
// keeps this correct: pointers aligned alike differ by a multiple of 4, so a word is read before
// any store reaches it.
void* QBX_RT(memcpy)(void* dst, const void* src, size_t n) {
  unsigned char* d = (unsigned char*)dst;
  const unsigned char* s = (const unsigned char*)src;
  // Whole words while both sides are aligned alike.
  if ((((uintptr_t)d ^ (uintptr_t)s) & 3) == 0) {
    // Up to three single bytes bring d to a word boundary, and s arrives with it. For d = 0x1003
    // and s = 0x2007 one byte is enough.
    while (n && ((uintptr_t)d & 3)) { *d++ = *s++; --n; }
    for (; n >= 4; n -= 4, d += 4, s += 4) *(qbx_word_t*)(void*)d = *(const qbx_word_t*)(const void*)s;
  }
  while (n--) *d++ = *s++;
  return dst;
}

void* QBX_RT(memmove)(void* dst, const void* src, size_t n) {
  unsigned char* d = (unsigned char*)dst;
  const unsigned char* s = (const unsigned char*)src;
  if (d == s || n == 0) return dst;
  // The unsigned difference wraps to a huge value when d is below s, so one test covers both
  // cases. With s = 0x100, d = 0x104 and n = 8 it is 4, less than n, and the copy must run from
  // the end, or the first bytes stored would overwrite source bytes not yet read.
  if ((uintptr_t)d - (uintptr_t)s >= n) return QBX_RT(memcpy)(dst, src, n);  // no overlap from behind
  while (n--) d[n] = s[n];
  return dst;
}

void* QBX_RT(memset)(void* dst, int c, size_t n) {
  unsigned char* d = (unsigned char*)dst;
  unsigned char v = (unsigned char)c;
  while (n && ((uintptr_t)d & 3)) { *d++ = v; --n; }
  // Repeats the byte in all four places of the word: 0xAB gives 0xABABABAB.
  uint32_t w = v * 0x01010101u;
  for (; n >= 4; n -= 4, d += 4) *(qbx_word_t*)(void*)d = w;
  while (n--) *d++ = v;
  return dst;
}

int QBX_RT(memcmp)(const void* a, const void* b, size_t n) {
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}

void* QBX_RT(memchr)(const void* s, int c, size_t n) {
  const unsigned char* p = (const unsigned char*)s;
  for (; n; --n, ++p)
    if (*p == (unsigned char)c) return (void*)p;
  return NULL;
}

size_t QBX_RT(strlen)(const char* s) {
  const char* p = s;
  while (*p) ++p;
  return (size_t)(p - s);
}

// The bound is tested before the byte is read, so s needs no NUL within max and s[max] is not
// touched.
size_t QBX_RT(strnlen)(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

char* QBX_RT(strcpy)(char* dst, const char* src) {
  char* d = dst;
  while ((*d++ = *src++) != '\0') {}
  return dst;
}

// Writes exactly n bytes: a short src is padded with NULs, a long one is cut with no NUL added.
char* QBX_RT(strncpy)(char* dst, const char* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = '\0';
  return dst;
}

char* QBX_RT(strcat)(char* dst, const char* src) {
  QBX_RT(strcpy)(dst + QBX_RT(strlen)(dst), src);
  return dst;
}

// n limits what is taken from src, not the size of dst; up to n + 1 bytes are written after the
// old text, as the NUL comes on top.
char* QBX_RT(strncat)(char* dst, const char* src, size_t n) {
  char* d = dst + QBX_RT(strlen)(dst);
  for (; n && *src; --n) *d++ = *src++;
  *d = '\0';
  return dst;
}

int QBX_RT(strcmp)(const char* a, const char* b) {
  // Testing *a alone is enough: if b ends first, its NUL differs from *a and stops the loop.
  for (; *a && *a == *b; ++a, ++b) {}
  unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
  return x == y ? 0 : (x < y ? -1 : 1);
}

int QBX_RT(strncmp)(const char* a, const char* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
    if (x != y) return x < y ? -1 : 1;
    // Both strings end here, so what follows the NUL is not compared.
    if (x == '\0') break;
  }
  return 0;
}

int QBX_RT(strcasecmp)(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // Both sides are folded to lower case before ordering, so "A" sorts after "_": 97 against 95.
    int x = QBX_RT(tolower)((unsigned char)*a), y = QBX_RT(tolower)((unsigned char)*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == '\0') return 0;
  }
}

char* QBX_RT(strchr)(const char* s, int c) {
  for (;; ++s) {
    // The match is tested before the end, so searching for NUL returns the terminator's address;
    // strrchr keeps the same order.
    if (*s == (char)c) return (char*)s;
    if (*s == '\0') return NULL;
  }
}

char* QBX_RT(strrchr)(const char* s, int c) {
  const char* last = NULL;
  for (;; ++s) {
    if (*s == (char)c) last = s;
    if (*s == '\0') return (char*)last;
  }
}

char* QBX_RT(strstr)(const char* haystack, const char* needle) {
  size_t n = QBX_RT(strlen)(needle);
  if (n == 0) return (char*)haystack;
  // The first-byte test spares most calls of strncmp, which stops at the haystack's NUL and so
  // does not read past a short remainder.
  for (; *haystack; ++haystack)
    if (*haystack == *needle && QBX_RT(strncmp)(haystack, needle, n) == 0) return (char*)haystack;
  return NULL;
}

// ---- character classes of the "C" locale; EOF and bytes above 0x7F are in none
int QBX_RT(isdigit)(int c) { return c >= '0' && c <= '9'; }
int QBX_RT(isupper)(int c) { return c >= 'A' && c <= 'Z'; }
int QBX_RT(islower)(int c) { return c >= 'a' && c <= 'z'; }
int QBX_RT(isalpha)(int c) { return QBX_RT(isupper)(c) || QBX_RT(islower)(c); }
int QBX_RT(isalnum)(int c) { return QBX_RT(isalpha)(c) || QBX_RT(isdigit)(c); }
int QBX_RT(isxdigit)(int c) { return QBX_RT(isdigit)(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The range runs from 9 to 13: tab, LF, VT, FF and CR.
int QBX_RT(isspace)(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int QBX_RT(isprint)(int c) { return c >= 0x20 && c < 0x7F; }
int QBX_RT(isgraph)(int c) { return c > 0x20 && c < 0x7F; }
int QBX_RT(iscntrl)(int c) { return (c >= 0 && c < 0x20) || c == 0x7F; }
int QBX_RT(ispunct)(int c) { return QBX_RT(isgraph)(c) && !QBX_RT(isalnum)(c); }
int QBX_RT(toupper)(int c) { return QBX_RT(islower)(c) ? c - 'a' + 'A' : c; }
int QBX_RT(tolower)(int c) { return QBX_RT(isupper)(c) ? c - 'A' + 'a' : c; }

}  // extern "C"
