// Splitting the command tail and reading the environment block: both come
// from outside the program and are read strictly within their bounds.
#include "command_tail.h"

#define TAIL_MAX_TEXT 126  /* the length byte, 126 characters and the CR fill 128 bytes */

extern "C" {

int qbx_split_command_tail(const unsigned char* tail, char* storage, char** words) {
  unsigned len = tail[0] > TAIL_MAX_TEXT ? TAIL_MAX_TEXT : tail[0];
  const unsigned char* text = tail + 1;
  unsigned i = 0;
  size_t out = 0;
  int count = 0;
  while (i < len && count < QBX_TAIL_MAX_WORDS) {
    while (i < len && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= len || text[i] == '\r' || text[i] == '\0') break;
    words[count++] = storage + out;
    bool quoted = false;
    for (; i < len && text[i] != '\r' && text[i] != '\0'; ++i) {
      unsigned char c = text[i];
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      storage[out++] = (char)c;
    }
    storage[out++] = '\0';
    if (i < len && (text[i] == '\r' || text[i] == '\0')) break;
  }
  return count;
}

// The end of the variable strings: the first empty string. Returns the
// offset of that empty string's NUL, or size when there is none.
static size_t strings_end(const char* env, size_t size) {
  size_t i = 0;
  while (i < size) {
    if (env[i] == '\0') return i;  // an empty string: the list ends here
    while (i < size && env[i] != '\0') ++i;
    ++i;  // past the string's NUL
  }
  return size;
}

const char* qbx_program_path(const char* env, size_t size) {
  if (!env) return NULL;
  size_t end = strings_end(env, size);
  size_t at = end + 1 + 2;  // the empty string's NUL, then the word count
  if (end >= size || at >= size) return NULL;
  unsigned count = (unsigned char)env[end + 1] | ((unsigned char)env[end + 2] << 8);
  if (count == 0) return NULL;
  for (size_t i = at; i < size; ++i)
    if (env[i] == '\0') return i > at ? env + at : NULL;
  return NULL;  // no NUL inside the block
}

const char* qbx_env_lookup(const char* env, size_t size, const char* name) {
  if (!env || !name) return NULL;
  size_t end = strings_end(env, size);
  size_t i = 0;
  while (i < end) {
    size_t k = 0;
    while (name[k] && i + k < end && env[i + k] == name[k]) ++k;
    bool match = name[k] == '\0' && i + k < end && env[i + k] == '=';
    size_t j = i;
    while (j < end && env[j] != '\0') ++j;
    if (match) return j < end ? env + i + k + 1 : NULL;  // a value without its NUL is none
    i = j + 1;
  }
  return NULL;
}

}  // extern "C"
