/*
 * Internals of the hardware-access module shared between its source files:
 * the start and stop steps, the handle pools, the port and memory-mapped
 * primitives, the DPMI mapping wrappers and the PCI configuration cycles.
 */
#ifndef QBX_LIB_IO_INTERNAL_H
#define QBX_LIB_IO_INTERNAL_H

#include <stdint.h>

#include "io.h"

/* I/O access system: pool of region handles. */
bool init_iosystem(void);
bool close_iosystem(void);
IO_BASE_t* get_io_base(void);
void free_io_base(IO_BASE_t* handle);

/* One IN or OUT instruction of each width. */
void portio_outpdw(uint16_t port, uint32_t value);
uint32_t portio_inpdw(uint16_t port);
void portio_outpw(uint16_t port, uint16_t value);
uint16_t portio_inpw(uint16_t port);
void portio_outpb(uint16_t port, uint8_t value);
uint8_t portio_inpb(uint16_t port);

/* One far load or store through the region's selector. */
void mmio_outpdw(IO_BASE_t* handle, uint32_t offset, uint32_t value);
uint32_t mmio_inpdw(IO_BASE_t* handle, uint32_t offset);
void mmio_outpw(IO_BASE_t* handle, uint32_t offset, uint16_t value);
uint16_t mmio_inpw(IO_BASE_t* handle, uint32_t offset);
void mmio_outpb(IO_BASE_t* handle, uint32_t offset, uint8_t value);
uint8_t mmio_inpb(IO_BASE_t* handle, uint32_t offset);

/* Physical mappings and data selectors for memory-mapped regions. */
#define DPMI_FIRST_MEGABYTE_END 0xFFFFFu
uint32_t dpmi_LinMapAlloc(uint32_t phys, uint32_t size); /* 0 on failure */
void dpmi_LinMapFree(uint32_t linear);
int dpmi_SelAlloc(uint32_t linear, uint32_t size);       /* -1 on failure */
bool dpmi_SelFree(int sel);

/* PCI configuration access: pool and configuration cycles. */
bool init_pcisystem(void);
bool close_pcisystem(void);
PCI_BASE_t* get_pci_base(void);
void free_pci_base(PCI_BASE_t* handle);
PCI_BASE_t* alloc_pci(uint8_t bus, uint8_t dev, uint8_t fun);
void pci_outdw(uint32_t addr, uint32_t value);
uint32_t pci_indw(uint32_t addr);
void pci_outw(uint32_t addr, uint16_t value);
void pci_outb(uint32_t addr, uint8_t value);
uint16_t pci_inw(uint32_t addr);
uint8_t pci_inb(uint32_t addr);

/* Model code from the north bridge's signature; 0 when unknown. */
int get_cpuid(void);

#endif /* QBX_LIB_IO_INTERNAL_H */
