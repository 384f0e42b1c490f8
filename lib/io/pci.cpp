// PCI configuration access through mechanism #1: the configuration address
// goes to port 0xCF8, the data moves through port 0xCFC.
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

// Can't collide with a real address: those have bit 31 set, but even bus 255, dev 31, fun 7 gives
// only 0x80FFFF00, far below 0xFFFFFFFF (-1).
#define PCI_SLOT_FREE (-1)
#define PCI_ENABLE 0x80000000u
#define PCI_REG_ID 0x00          /* device ID << 16 | vendor ID */
#define PCI_REG_HEADER_TYPE 0x0E
#define PCI_HEADER_MULTIFUNCTION 0x80
#define PCI_NO_DEVICE 0xFFFFFFFFu

// Handles point straight into this static array. Until init_pcisystem has run, cfg_addr is 0 in
// each slot, which doesn't count as free, so get_pci_base finds nothing.
static PCI_BASE_t PCI_basePool[PCI_POOL_SIZE];

// The sums act as bit fields as long as dev is at most 31 and fun at most 7: bus 1, dev 2, fun 3
// gives 0x80000000 + 0x10000 + 0x1000 + 0x300 = 0x80011300. The low byte stays 0 for the register
// offset.
static uint32_t config_address(uint8_t bus, uint8_t dev, uint8_t fun) {
  return PCI_ENABLE + (uint32_t)bus * 0x10000u + (uint32_t)dev * 0x800u + (uint32_t)fun * 0x100u;
}

// ---- configuration cycles -------------------------------------------------
// The data port always moves a whole dword; the narrower forms pick their
// bytes out of it, and the narrower writes put the other bytes back with
// the values just read.

void pci_outdw(uint32_t addr, uint32_t value) {
  portio_outpdw(PCI_CONFIG_ADDRESS, addr);
  portio_outpdw(PCI_CONFIG_DATA, value);
}

uint32_t pci_indw(uint32_t addr) {
  portio_outpdw(PCI_CONFIG_ADDRESS, addr);
  return portio_inpdw(PCI_CONFIG_DATA);
}

// A byte write to offset 0x0E selects the dword at 0x0C with shift 16 and mask 0x00FF0000, so bits
// 16 to 23 take the new value. A 16-bit write at byte 3 of a dword reaches that one byte and
// doesn't spill into the next dword.
static void write_part(uint32_t addr, uint32_t value, uint32_t width_mask) {
  unsigned shift = (addr & 3u) * 8u;
  portio_outpdw(PCI_CONFIG_ADDRESS, addr & ~3u);
  uint32_t dword = portio_inpdw(PCI_CONFIG_DATA);
  uint32_t mask = width_mask << shift;  // bits beyond bit 31 fall away
  dword = (dword & ~mask) | ((value << shift) & mask);
  // The address port still selects the dword just read, so the write needs no second address
  // cycle.
  portio_outpdw(PCI_CONFIG_DATA, dword);
}

static uint32_t read_part(uint32_t addr) {
  portio_outpdw(PCI_CONFIG_ADDRESS, addr & ~3u);
  return portio_inpdw(PCI_CONFIG_DATA) >> ((addr & 3u) * 8u);
}

void pci_outw(uint32_t addr, uint16_t value) { write_part(addr, value, 0xFFFFu); }
void pci_outb(uint32_t addr, uint8_t value) { write_part(addr, value, 0xFFu); }
uint16_t pci_inw(uint32_t addr) { return (uint16_t)read_part(addr); }
uint8_t pci_inb(uint32_t addr) { return (uint8_t)read_part(addr); }

// ---- pool -----------------------------------------------------------------

bool init_pcisystem(void) {
  for (int i = 0; i < PCI_POOL_SIZE; ++i) PCI_basePool[i].cfg_addr = PCI_SLOT_FREE;
  return true;
}

bool close_pcisystem(void) { return true; }

// Search and claim happen with interrupts off, so an interrupt handler can't be given the same
// slot. Returns NULL when the pool is full.
PCI_BASE_t* get_pci_base(void) {
  PCI_BASE_t* found = NULL;
  io_DisableINT();
  for (int i = 0; i < PCI_POOL_SIZE; ++i) {
    if (PCI_basePool[i].cfg_addr == PCI_SLOT_FREE) {
      // Neither the free mark nor a value config_address can return; the slot stays taken while
      // alloc_pci fills it in.
      PCI_basePool[i].cfg_addr = 0;  // reserved
      found = &PCI_basePool[i];
      break;
    }
  }
  io_RestoreINT();
  return found;
}

void free_pci_base(PCI_BASE_t* handle) {
  if (handle == NULL) return;
  io_DisableINT();
  handle->cfg_addr = PCI_SLOT_FREE;
  io_RestoreINT();
}

PCI_BASE_t* alloc_pci(uint8_t bus, uint8_t dev, uint8_t fun) {
  PCI_BASE_t* h = get_pci_base();
  if (h == NULL) {
    err_print("%s: no free pci handle!\n", "alloc_pci");
    return NULL;
  }
  h->bus = bus;
  h->dev = dev;
  h->fun = fun;
  h->cfg_addr = (int32_t)config_address(bus, dev, fun);
  return h;
}

static uint32_t read_id_locked(uint8_t bus, uint8_t dev, uint8_t fun) {
  io_DisableINT();
  uint32_t id = pci_indw(config_address(bus, dev, fun) + PCI_REG_ID);
  io_RestoreINT();
  return id;
}

extern "C" {

// Out-of-range numbers wrap instead of failing: dev 33 becomes 1. For functions 1 to 7 a handle is
// returned even if nothing answers there.
PCI_BASE_t* pci_Alloc(uint8_t bus, uint8_t dev, uint8_t fun) {
  dev &= 0x1F;
  fun &= 0x07;
  // Only function 0 is tested for presence: a multi-function device may
  // leave gaps between its functions.
  if (read_id_locked(bus, dev, fun) == PCI_NO_DEVICE && fun == 0) {
    err_print("%s: invalid PCI device!\n", "pci_Alloc");
    return NULL;
  }
  return alloc_pci(bus, dev, fun);
}

// Scans in bus, device, function order and returns a handle for the first match, to be given back
// through pci_Free. NULL means no match or no free slot.
PCI_BASE_t* pci_Find(uint16_t vendor, uint16_t device) {
  uint32_t key = (uint32_t)device * 0x10000u + vendor;
  // An absent function reads as this same value, so the key would match the first empty position.
  if (key == PCI_NO_DEVICE) return NULL;
  for (unsigned bus = 0; bus <= 255; ++bus) {
    for (unsigned dev = 0; dev <= 31; ++dev) {
      for (unsigned fun = 0; fun <= 7; ++fun) {
        uint32_t id = read_id_locked((uint8_t)bus, (uint8_t)dev, (uint8_t)fun);
        if (id == key) return pci_Alloc((uint8_t)bus, (uint8_t)dev, (uint8_t)fun);
        if (fun != 0) continue;
        if (id == PCI_NO_DEVICE) break;
        io_DisableINT();
        uint8_t header = pci_inb(config_address((uint8_t)bus, (uint8_t)dev, 0) + PCI_REG_HEADER_TYPE);
        io_RestoreINT();
        // Without the multi-function bit, functions 1 to 7 are skipped: a single-function device
        // may answer for them too, as copies of function 0.
        if (!(header & PCI_HEADER_MULTIFUNCTION)) break;
      }
    }
  }
  return NULL;
}

bool pci_Free(PCI_BASE_t* handle) {
  if (handle == NULL) return false;
  free_pci_base(handle);
  return true;
}

// ---- accessors ------------------------------------------------------------
// Each access is one address/data pair that no interrupt handler may split:
// handlers use configuration space too.

static uint32_t reg_address(const PCI_BASE_t* h, uint8_t offset) { return (uint32_t)h->cfg_addr + offset; }

uint8_t pci_In8(PCI_BASE_t* handle, uint8_t offset) {
  io_DisableINT();
  uint8_t v = pci_inb(reg_address(handle, offset));
  io_RestoreINT();
  return v;
}

uint16_t pci_In16(PCI_BASE_t* handle, uint8_t offset) {
  io_DisableINT();
  uint16_t v = pci_inw(reg_address(handle, offset));
  io_RestoreINT();
  return v;
}

uint32_t pci_In32(PCI_BASE_t* handle, uint8_t offset) {
  io_DisableINT();
  uint32_t v = pci_indw(reg_address(handle, offset));
  io_RestoreINT();
  return v;
}

// Interrupts stay off across the whole read-modify-write in write_part. A handler that moved the
// address port in between would send the write to another register.
void pci_Out8(PCI_BASE_t* handle, uint8_t offset, uint8_t value) {
  io_DisableINT();
  pci_outb(reg_address(handle, offset), value);
  io_RestoreINT();
}

void pci_Out16(PCI_BASE_t* handle, uint8_t offset, uint16_t value) {
  io_DisableINT();
  pci_outw(reg_address(handle, offset), value);
  io_RestoreINT();
}

void pci_Out32(PCI_BASE_t* handle, uint8_t offset, uint32_t value) {
  io_DisableINT();
  pci_outdw(reg_address(handle, offset), value);
  io_RestoreINT();
}

}  // extern "C"
