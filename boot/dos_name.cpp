// The DOS name rules the boot loader checks a named-file upload against.
#include "dos_name.h"

#include <string.h>

#include "commit.h"
#include "qbxboot.h"

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

// Letters, digits, bytes above 0x7F and the punctuation DOS accepts in a
// directory entry; everything else (control characters, space, wildcards,
// separators, "+,;=[]" ...) is refused by DOS.
bool name_char(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
  static const char punctuation[] = "!#$%&'()-@^_`{}~";
  return memchr(punctuation, c, sizeof punctuation - 1) != NULL;
}

// DOS hands these to its character devices, with any extension.
bool device_name(const char* base, unsigned len) {
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
  char b[9];
  for (unsigned i = 0; i < len; ++i) b[i] = upper(base[i]);
  b[len] = 0;
  for (const char* d : devices)
    if (qbx_same_name(b, d)) return true;
  return len == 4 && (memcmp(b, "COM", 3) == 0 || memcmp(b, "LPT", 3) == 0) && b[3] >= '1' && b[3] <= '9';
}

// One 8.3 name of [p, end): 1..8 characters, optionally a dot and 1..3 more.
bool valid_component(const char* p, const char* end) {
  const char* dot = (const char*)memchr(p, '.', (size_t)(end - p));
  const char* base_end = dot ? dot : end;
  unsigned base = (unsigned)(base_end - p);
  if (base == 0 || base > 8) return false;
  if (dot) {
    unsigned ext = (unsigned)(end - dot - 1);
    if (ext == 0 || ext > 3) return false;
  }
  for (const char* q = p; q != end; ++q)
    if (q != dot && !name_char((unsigned char)*q)) return false;
  return !device_name(p, base);
}

}  // namespace

bool qbx_same_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (upper(*a) != upper(*b)) return false;
  return *a == *b;
}

bool qbx_dos_name_valid(const char* name) {
  const char* nul = (const char*)memchr(name, 0, QBX_NAME_SIZE);
  if (!nul || nul == name) return false;
  const size_t len = (size_t)(nul - name);
  const char* p = name;
  const char* const end = name + len;
  for (;;) {
    const char* sep = p;
    while (sep != end && *sep != '\\' && *sep != '/') ++sep;
    if (!valid_component(p, sep)) return false;  // also "", "\x", "x\", "a\\b"
    if (sep == end) return true;
    p = sep + 1;
  }
}

bool qbx_reserved_name(const char* name) {
  return qbx_same_name(name, QBX_TEMP_FILE) || qbx_same_name(name, QBX_COMMIT_FILE) ||
         qbx_same_name(name, QBX_LOADER_BACKUP);
}
