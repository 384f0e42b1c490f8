// The check of a DOS file name, component by component.
#include "dos_name.h"

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

bool forbidden(unsigned char c) {
  if (c < 0x20) return true;
  const char* bad = "<>\"|?*:";
  for (const char* p = bad; *p; ++p)
    if (c == (unsigned char)*p) return true;
  return false;
}

bool same(const char* base, size_t n, const char* word) {
  size_t i = 0;
  for (; i < n && word[i]; ++i)
    if (upper(base[i]) != word[i]) return false;
  return i == n && word[i] == '\0';
}

// A component's base name (before the first dot, trailing blanks dropped)
// names a character device.
bool device(const char* c, size_t len) {
  size_t n = 0;
  while (n < len && c[n] != '.') ++n;
  while (n > 0 && c[n - 1] == ' ') --n;
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
  for (const char* d : kDevices)
    if (same(c, n, d)) return true;
  if (n == 4 && (same(c, 3, "COM") || same(c, 3, "LPT")) && c[3] >= '1' && c[3] <= '9') return true;
  return false;
}

}  // namespace

extern "C" int qbx_dos_file_name_ok(const char* name, size_t max) {
  if (!name) return 0;
  size_t len = 0;
  while (len < max && name[len]) ++len;
  if (len == 0 || len >= max) return 0;
  size_t i = 0;
  if (len >= 2 && name[1] == ':') {
    char d = upper(name[0]);
    if (d < 'A' || d > 'Z') return 0;
    i = 2;
  }
  bool sep0 = i < len && (name[i] == '\\' || name[i] == '/');
  bool sep1 = i + 1 < len && (name[i + 1] == '\\' || name[i + 1] == '/');
  if (sep0 && sep1) return 0;  // a network name
  if (sep0) ++i;               // from the drive's root
  if (i >= len) return 0;      // a drive or its root, no file
  while (i <= len) {
    size_t start = i;
    while (i < len && name[i] != '\\' && name[i] != '/') ++i;
    size_t n = i - start;
    if (n == 0) return 0;  // "X\\", "A\\\\B"
    for (size_t k = start; k < i; ++k)
      if (forbidden((unsigned char)name[k])) return 0;
    if (device(name + start, n)) return 0;
    ++i;  // past the separator (or the end)
  }
  return 1;
}
