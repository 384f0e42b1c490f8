/*
 * Character classes of the "C" locale, ASCII only.
 *
 * A program for the board has these functions of the C library and no
 * others (stdio.h, stdlib.h, string.h, ctype.h, and the compiler's own
 * stddef.h, stdint.h, stdarg.h, stdbool.h): a call of any other
 * fails at the link, which names it.
 */
#ifndef QBX_DOS_CTYPE_H
#define QBX_DOS_CTYPE_H

#ifdef __cplusplus
extern "C" {
#endif

int isdigit(int c);
int isxdigit(int c);
int isalpha(int c);
int isalnum(int c);
int isupper(int c);
int islower(int c);
int isspace(int c);
int isprint(int c);
int iscntrl(int c);
int ispunct(int c);
int isgraph(int c);
int toupper(int c);
int tolower(int c);

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_CTYPE_H */
