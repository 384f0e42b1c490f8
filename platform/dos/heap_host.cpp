// The heap's memory comes from the DPMI host (0x0501 allocate, 0x0502
// free). A block of the host lies at any linear address; the program reaches
// it at linear - base, since its data segment's limit is 4 GiB and offsets
// wrap.
#include <stdlib.h>
#include <string.h>

#include "machine.h"
#include "platform.h"
#include "runtime/heap.h"

namespace {

void* host_alloc(void*, size_t size, uint32_t* handle) {
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0501;
  r.ebx = (uint32_t)size >> 16;  // BX:CX bytes
  r.ecx = (uint32_t)size & 0xFFFF;
  if (!qbx_dpmi(&r)) return NULL;
  uint32_t linear = (r.ebx << 16) | (r.ecx & 0xFFFF);
  *handle = (r.esi << 16) | (r.edi & 0xFFFF);
  uint32_t offset = linear - qbx_image_header.block_linear;
  // A block at our own base would be the null pointer: give it back and
  // report the memory as refused (no host hands out a block twice there).
  if (offset == 0) {
    qbx_dpmi_regs_t f = {};
    f.eax = 0x0502;
    f.esi = *handle >> 16;
    f.edi = *handle & 0xFFFF;
    (void)qbx_dpmi(&f);
    return NULL;
  }
  return (void*)(uintptr_t)offset;
}

void host_release(void*, void*, uint32_t handle) {
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0502;
  r.esi = handle >> 16;  // SI:DI handle
  r.edi = handle & 0xFFFF;
  (void)qbx_dpmi(&r);
}

qbx_heap_t heap;
bool ready = false;

qbx_heap_t* the_heap() {
  if (!ready) {
    qbx_heap_host_t host = {host_alloc, host_release, NULL};
    qbx_heap_init(&heap, &host);
    ready = true;
  }
  return &heap;
}

}  // namespace

extern "C" {

void* plat_malloc(size_t size) { return qbx_heap_alloc(the_heap(), size); }
void plat_free(void* block) { qbx_heap_free(the_heap(), block); }

void* malloc(size_t size) { return plat_malloc(size); }
void free(void* block) { plat_free(block); }
void* calloc(size_t count, size_t size) {
  if (size != 0 && count > (size_t)-1 / size) return NULL;
  void* p = plat_malloc(count * size);
  if (p) memset(p, 0, count * size);
  return p;
}

}  // extern "C"
