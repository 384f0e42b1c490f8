// The port and memory-mapped primitives under the region accessors: one
// IN/OUT instruction, or one far load/store through the region's selector,
// of each width.
#include "io_internal.h"
#include "platform.h"

void portio_outpdw(uint16_t port, uint32_t value) { plat_outl(port, value); }
uint32_t portio_inpdw(uint16_t port) { return plat_inl(port); }
void portio_outpw(uint16_t port, uint16_t value) { plat_outw(port, value); }
uint16_t portio_inpw(uint16_t port) { return plat_inw(port); }
void portio_outpb(uint16_t port, uint8_t value) { plat_outb(port, value); }
uint8_t portio_inpb(uint16_t port) { return plat_inb(port); }

// Only the low 16 bits of mmio_sel are loaded as a selector.
static uint16_t selector_of(const IO_BASE_t* handle) { return (uint16_t)handle->mmio_sel; }

void mmio_outpdw(IO_BASE_t* handle, uint32_t offset, uint32_t value) {
  plat_farpokel(selector_of(handle), offset, value);
}
uint32_t mmio_inpdw(IO_BASE_t* handle, uint32_t offset) { return plat_farpeekl(selector_of(handle), offset); }
void mmio_outpw(IO_BASE_t* handle, uint32_t offset, uint16_t value) {
  plat_farpokew(selector_of(handle), offset, value);
}
uint16_t mmio_inpw(IO_BASE_t* handle, uint32_t offset) { return plat_farpeekw(selector_of(handle), offset); }
void mmio_outpb(IO_BASE_t* handle, uint32_t offset, uint8_t value) {
  plat_farpokeb(selector_of(handle), offset, value);
}
uint8_t mmio_inpb(IO_BASE_t* handle, uint32_t offset) { return plat_farpeekb(selector_of(handle), offset); }
