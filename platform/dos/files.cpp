// The firmware's files are the runtime's streams: a plat_file_t is a FILE.
#include <stdio.h>

#include "platform.h"

namespace {
// Only the pointer's type changes, so a null handle stays null and the stream functions work on
// the very FILE that plat_fopen got.
FILE* stream(plat_file_t* f) { return reinterpret_cast<FILE*>(f); }
}  // namespace

extern "C" {

plat_file_t* plat_fopen(const char* name, const char* mode) {
  return reinterpret_cast<plat_file_t*>(fopen(name, mode));
}
size_t plat_fwrite(const void* data, size_t size, size_t count, plat_file_t* f) {
  return fwrite(data, size, count, stream(f));
}
size_t plat_fread(void* data, size_t size, size_t count, plat_file_t* f) {
  return fread(data, size, count, stream(f));
}
char* plat_fgets(char* line, int size, plat_file_t* f) { return fgets(line, size, stream(f)); }
// NULL is answered with EOF here, because fflush(NULL) would flush every stream instead of one.
int plat_fflush(plat_file_t* f) { return f ? fflush(stream(f)) : EOF; }
int plat_fclose(plat_file_t* f) { return fclose(stream(f)); }
// Callers of the standard names share the platform's own code.
int remove(const char* name) { return plat_remove(name); }
int rename(const char* from, const char* to) { return plat_rename(from, to); }

}  // extern "C"
