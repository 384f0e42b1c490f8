/*
 * The program's arguments from DOS: the words of the PSP's command tail
 * (PSP offset 0x80: a length byte, the text, a CR) and the program's own
 * path behind the environment block's strings (DOS 3 and later).
 */
#ifndef QBX_DOS_COMMAND_TAIL_H
#define QBX_DOS_COMMAND_TAIL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QBX_TAIL_SIZE 128        /* bytes of the tail in the PSP */
#define QBX_TAIL_STORAGE 256     /* room the words of any tail need, NULs included */
#define QBX_TAIL_MAX_WORDS 64    /* a tail holds at most 64 words */

/* Splits `tail` (QBX_TAIL_SIZE bytes as in the PSP) into words at spaces
 * and tabs; double quotes group a word and are dropped. The words are
 * stored one after the other in `storage` (QBX_TAIL_STORAGE bytes) and
 * listed in words[] (room for QBX_TAIL_MAX_WORDS); returns their number.
 * The text ends at its length byte (at most 126) or at a CR or NUL. */
int qbx_split_command_tail(const unsigned char* tail, char* storage, char** words);

/* The program's path in an environment block of `size` bytes (its strings,
 * an empty string, a word count, then the path); NULL when the block has
 * none or it is cut short. The result points into the block. */
const char* qbx_program_path(const char* env, size_t size);

/* The value of variable `name` in the environment block, or NULL. */
const char* qbx_env_lookup(const char* env, size_t size, const char* name);

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_COMMAND_TAIL_H */
