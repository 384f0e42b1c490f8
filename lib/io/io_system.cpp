// The I/O access system: its reference-counted start and stop, and the pool
// of region handles with their accessors.
#include <stdarg.h>
#include <stdio.h>

#include "io_internal.h"

static void err_print(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fflush(stderr);
}

#define IO_SLOT_FREE (-1)
#define IO_PORT_LAST 0xFFFFu

static IO_BASE_t IO_basePool[IO_POOL_SIZE];
// The region behind a NULL handle: the whole port space, so that offsets
// are absolute port numbers.
static IO_BASE_t IO_defaultBase = {IO_USE_PORTIO, -1, 0, 0x10000};
static int32_t IO_inUse = 0;

bool init_iosystem(void) {
  for (int i = 0; i < IO_POOL_SIZE; ++i) IO_basePool[i].io_type = IO_SLOT_FREE;
  IO_defaultBase.io_type = IO_USE_PORTIO;
  IO_defaultBase.mmio_sel = -1;
  IO_defaultBase.addr = 0;
  IO_defaultBase.size = 0x10000;
  return true;
}

bool close_iosystem(void) { return true; }

IO_BASE_t* get_io_base(void) {
  IO_BASE_t* found = NULL;
  io_DisableINT();
  for (int i = 0; i < IO_POOL_SIZE; ++i) {
    if (IO_basePool[i].io_type == IO_SLOT_FREE) {
      IO_basePool[i].io_type = IO_USE_PORTIO;  // reserved
      found = &IO_basePool[i];
      break;
    }
  }
  io_RestoreINT();
  return found;
}

void free_io_base(IO_BASE_t* handle) {
  if (handle == NULL) return;
  io_DisableINT();
  handle->io_type = IO_SLOT_FREE;
  io_RestoreINT();
}

extern "C" {

bool io_Init(void) {
  if (IO_inUse != 0) {
    IO_inUse += 1;
    return true;
  }
  io_SetCSCNT(0);
  if (!init_iosystem()) {
    err_print("%s: fail to init I/O access system!\n", "io_Init");
    return false;
  }
  if (!init_pcisystem()) {
    err_print("%s: fail to init PCI-CFG access system!\n", "io_Init");
    close_iosystem();
    return false;
  }
  if (!init_kvx()) {
    err_print("%s: fail to init Kavrin util system!\n", "io_Init");
    close_pcisystem();
    close_iosystem();
    return false;
  }
  if (!init_irqsystem()) {
    err_print("%s: fail to init IRQ util system!\n", "io_Init");
    close_kvx();
    close_pcisystem();
    close_iosystem();
    return false;
  }
  IO_inUse += 1;
  return true;
}

bool io_Close(void) {
  bool result = true;
  if (IO_inUse == 1) {
    // Every step runs, whatever the ones before it reported.
    if (!close_irqsystem()) {
      err_print("%s: fail to close IRQ util system!\n", "io_Close");
      result = false;
    }
    if (!close_kvx()) {
      err_print("%s: fail to close Kavrin util system!\n", "io_Close");
      result = false;
    }
    if (!close_pcisystem()) {
      err_print("%s: fail to close PCI-CFG access system!\n", "io_Close");
      result = false;
    }
    if (!close_iosystem()) {
      err_print("%s: fail to close I/O access system!\n", "io_Close");
      result = false;
    }
  }
  if (IO_inUse > 0) IO_inUse -= 1;
  return result;
}

IO_BASE_t* io_Alloc(int io_type, uint32_t base, uint32_t size) {
  IO_BASE_t* h = get_io_base();
  if (h == NULL) {
    err_print("%s: no free I/O handle!\n", "io_Alloc");
    return NULL;
  }
  h->io_type = io_type;
  h->mmio_sel = -1;
  h->addr = base;
  h->size = size;

  if (io_type == IO_USE_PORTIO) {
    // The last port is at most 0xFFFF; a size of 0 wraps size - 1 and fails.
    if (base <= IO_PORT_LAST && IO_PORT_LAST - base >= size - 1u) return h;
    err_print("%s: infeasible port-I/O region!\n", "io_Alloc");
    free_io_base(h);
    return NULL;
  }

  if (io_type == IO_USE_MMIO) {
    if (~base < size - 1u) {  // the region would run past 0xFFFFFFFF
      err_print("%s: infeasible MMIO region!\n", "io_Alloc");
      free_io_base(h);
      return NULL;
    }
    h->addr = dpmi_LinMapAlloc(base, size);
    if (h->addr != 0) {
      h->mmio_sel = dpmi_SelAlloc(h->addr, size);
      if (h->mmio_sel < 0) dpmi_LinMapFree(h->addr);
    }
    if (h->addr != 0 && h->mmio_sel >= 0) return h;
    err_print("%s: fail to map MMIO region!\n", "io_Alloc");
    free_io_base(h);
    return NULL;
  }

  err_print("%s: unknown io_type!\n", "io_Alloc");
  free_io_base(h);
  return NULL;
}

bool io_Free(IO_BASE_t* handle) {
  if (handle == NULL) return false;
  if (handle->io_type == IO_USE_PORTIO) {
    free_io_base(handle);
    return true;
  }
  if (handle->io_type == IO_USE_MMIO) {
    dpmi_LinMapFree(handle->addr);
    dpmi_SelFree(handle->mmio_sel);
    handle->mmio_sel = -1;
    free_io_base(handle);
    return true;
  }
  err_print("%s: unknown io-type!\n", "io_Free");
  free_io_base(handle);
  return false;
}

// ---- accessors ----------------------------------------------------------
// A port region's port number is base + offset truncated to 16 bits; a
// handle of any other type (a freed slot, say) reads 0 and drops writes.

static IO_BASE_t* region_of(IO_BASE_t* handle) { return handle != NULL ? handle : &IO_defaultBase; }
static uint16_t port_of(const IO_BASE_t* h, uint32_t offset) { return (uint16_t)(h->addr + offset); }

void io_Out32(IO_BASE_t* handle, uint32_t offset, uint32_t value) {
  IO_BASE_t* h = region_of(handle);
  if (h->io_type == IO_USE_PORTIO) portio_outpdw(port_of(h, offset), value);
  else if (h->io_type == IO_USE_MMIO) mmio_outpdw(h, offset, value);
}

void io_Out16(IO_BASE_t* handle, uint32_t offset, uint16_t value) {
  IO_BASE_t* h = region_of(handle);
  if (h->io_type == IO_USE_PORTIO) portio_outpw(port_of(h, offset), value);
  else if (h->io_type == IO_USE_MMIO) mmio_outpw(h, offset, value);
}

void io_Out8(IO_BASE_t* handle, uint32_t offset, uint8_t value) {
  IO_BASE_t* h = region_of(handle);
  if (h->io_type == IO_USE_PORTIO) portio_outpb(port_of(h, offset), value);
  else if (h->io_type == IO_USE_MMIO) mmio_outpb(h, offset, value);
}

uint32_t io_In32(IO_BASE_t* handle, uint32_t offset) {
  IO_BASE_t* h = region_of(handle);
  if (h->io_type == IO_USE_PORTIO) return portio_inpdw(port_of(h, offset));
  if (h->io_type == IO_USE_MMIO) return mmio_inpdw(h, offset);
  return 0;
}

uint16_t io_In16(IO_BASE_t* handle, uint32_t offset) {
  IO_BASE_t* h = region_of(handle);
  if (h->io_type == IO_USE_PORTIO) return portio_inpw(port_of(h, offset));
  if (h->io_type == IO_USE_MMIO) return mmio_inpw(h, offset);
  return 0;
}

uint8_t io_In8(IO_BASE_t* handle, uint32_t offset) {
  IO_BASE_t* h = region_of(handle);
  if (h->io_type == IO_USE_PORTIO) return portio_inpb(port_of(h, offset));
  if (h->io_type == IO_USE_MMIO) return mmio_inpb(h, offset);
  return 0;
}

}  // extern "C"
