// DOS and its runtime library as the firmware calls them; the work is done
// by sim::Dos of the board. Every call is an interrupt point.
#include "platform.h"
#include "sim/board/board.h"
#include "sim/dos/dos.h"

namespace {
// Forwards the firmware's file, disk and process calls to the DOS model of the current board. Each
// use of this accessor first charges the cost of a call at an interrupt point, so a pending
// interrupt can be taken before the DOS work begins. The board is looked up anew each time, and no
// state is kept here.
sim::Dos& dos() {
  sim::Machine& m = sim::Machine::current();
  m.interrupt_point(m.costs().call);
  return sim::Board::current().dos();
}
// plat_file_t is only a disguise for the simulator's own file type; the pointer is converted,
// never followed here.
sim::DosFile* file(plat_file_t* f) { return reinterpret_cast<sim::DosFile*>(f); }
}  // namespace

extern "C" {

plat_file_t* plat_fopen(const char* name, const char* mode) {
  return reinterpret_cast<plat_file_t*>(dos().open(name, mode));
}
size_t plat_fwrite(const void* data, size_t size, size_t count, plat_file_t* f) {
  return dos().write(file(f), data, size, count);
}
size_t plat_fread(void* data, size_t size, size_t count, plat_file_t* f) {
  return dos().read(file(f), data, size, count);
}
char* plat_fgets(char* line, int size, plat_file_t* f) { return dos().gets(line, size, file(f)); }
int plat_fflush(plat_file_t* f) { return dos().flush(file(f)); }
int plat_fclose(plat_file_t* f) { return dos().close(file(f)); }
int plat_remove(const char* name) { return dos().remove(name); }
int plat_rename(const char* from, const char* to) { return dos().rename(from, to); }

int plat_getdiskfree(int drive, plat_diskfree_t* out) {
  sim::DiskFree d{};
  // A null out is refused before DOS is asked. On failure *out keeps its old contents.
  if (!out || dos().disk_free(drive, &d) != 0) return -1;
  out->avail_clusters = d.avail_clusters;
  out->total_clusters = d.total_clusters;
  out->bytes_per_sector = d.bytes_per_sector;
  out->sectors_per_cluster = d.sectors_per_cluster;
  return 0;
}

int plat_system(const char* command_line) { return dos().system(command_line); }
int plat_spawnv(int mode, const char* path, char* const argv[]) { return dos().spawn(mode, path, argv); }
void plat_exit(int status) { dos().exit(status); }

}  // extern "C"
