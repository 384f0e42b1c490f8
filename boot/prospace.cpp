// The space check of an upload: the body must fit both in memory (it is
// held whole before it is checked) and on the drive (it is stored).
#include <stddef.h>

#include "board.h"
#include "io.h"
#include "platform.h"

namespace {

const uint32_t kProbeStart = 100000;

// Free bytes of a drive, saturated: a drive with 4 GiB or more free is
// never the limit of a 32-bit upload. 0 when the drive does not answer.
uint32_t free_bytes(int drive, uint32_t* clusters) {
  plat_diskfree_t df = {0, 0, 0, 0};
  if (plat_getdiskfree(drive, &df) != 0) df.avail_clusters = 0;
  *clusters = df.avail_clusters;
  uint64_t bytes = (uint64_t)df.avail_clusters * df.bytes_per_sector * df.sectors_per_cluster;
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)bytes;
}

}  // namespace

extern "C" void* get_prospace(int32_t size) {
  uint32_t a_clusters = 0, c_clusters = 0;
  uint32_t disk_a = free_bytes(1, &a_clusters);
  uint32_t disk = free_bytes(3, &c_clusters);
  if (c_clusters == 0) disk = disk_a;

  // Doubling probe: 100000, 200000, 400000, ... until one fails. The probe
  // stops before the size would leave 32 bits.
  uint32_t largest = 0;
  for (uint32_t p = kProbeStart;; p *= 2) {
    void* block = ker_Malloc(p);
    if (!block) break;
    ker_Mfree(block);
    largest = p;
    if (p > 0xFFFFFFFFu / 2) break;
  }
  if (largest == 0) return NULL;

  uint32_t limit = disk > largest ? largest : disk;
  if ((uint32_t)size > limit) return NULL;
  return ker_Malloc((uint32_t)size);
}
