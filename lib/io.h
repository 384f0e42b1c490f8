/*
 * Hardware access: locked memory, the reference-counted I/O access system
 * with its port and memory-mapped region handles, PCI configuration access
 * (mechanism #1), the SoC's bridge registers and model identification, the
 * nesting interrupt-flag control and the two 8259 interrupt controllers.
 *
 * Drivers call io_Init when they start and io_Close when they stop; only the
 * first start and the last stop do work. A NULL IO_BASE_t handle means
 * absolute port numbers.
 */
#ifndef QBX_LIB_IO_H
#define QBX_LIB_IO_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- locked memory ------------------------------------------------------
 * A block from ker_Malloc stays locked against paging while it is
 * allocated; everything an interrupt handler touches comes from it. */
void* ker_Malloc(uint32_t size);   /* NULL when it cannot be had or locked */
void ker_Mfree(void* block);       /* NULL is ignored */

bool dpmi_LockData(void* address, uint32_t length);
bool dpmi_UnlockData(void* address, uint32_t length);
bool dpmi_LockCode(void* address, uint32_t length);
bool dpmi_UnlockCode(void* address, uint32_t length);

/* A routine that runs at interrupt time is followed by an empty marker
 * routine named after it with the suffix _end; its code is locked from its
 * entry to the marker. The compiler is free to place the two in any order,
 * so a distance that is not a plausible routine length (the marker before
 * the routine, or farther than DPMI_CODE_LENGTH_MAX) gives 0 and locks
 * nothing. */
#define DPMI_CODE_LENGTH_MAX 0x10000u
uint32_t dpmi_CodeLength(const void* routine, const void* marker);
/* False when the length is not plausible (nothing locked) or the host
 * refused the lock. */
bool dpmi_LockCodeRange(const void* routine, const void* marker);
#define DPMI_LOCK_CODE(fn) dpmi_LockCodeRange((const void*)(fn), (const void*)(fn##_end))

/* ---- I/O access system -------------------------------------------------- */
#define IO_USE_PORTIO 0
#define IO_USE_MMIO 1

/* One register region. io_type -1 marks a free pool slot. */
typedef struct IO_BASE_t {
  int32_t io_type;   /* IO_USE_PORTIO, IO_USE_MMIO, or -1 (free) */
  int32_t mmio_sel;  /* MMIO: data selector of the mapped region; < 0 none */
  uint32_t addr;     /* first port, or linear address of the mapping */
  uint32_t size;     /* length in ports or bytes */
} IO_BASE_t;

#define IO_POOL_SIZE 32

bool io_Init(void);
bool io_Close(void);

/* base: first port (IO_USE_PORTIO) or physical address (IO_USE_MMIO). */
IO_BASE_t* io_Alloc(int io_type, uint32_t base, uint32_t size);
bool io_Free(IO_BASE_t* handle);

/* No range check against the region's size: the offset is the caller's. */
void io_Out32(IO_BASE_t* handle, uint32_t offset, uint32_t value);
void io_Out16(IO_BASE_t* handle, uint32_t offset, uint16_t value);
void io_Out8(IO_BASE_t* handle, uint32_t offset, uint8_t value);
uint32_t io_In32(IO_BASE_t* handle, uint32_t offset);
uint16_t io_In16(IO_BASE_t* handle, uint32_t offset);
uint8_t io_In8(IO_BASE_t* handle, uint32_t offset);

/* ---- PCI configuration access (ports 0xCF8/0xCFC) ------------------------ */
#define PCI_CONFIG_ADDRESS 0xCF8
#define PCI_CONFIG_DATA 0xCFC
#define PCI_POOL_SIZE 32

/* One PCI function. cfg_addr is the configuration address of register 0
 * with the enable bit set; -1 marks a free pool slot. */
typedef struct PCI_BASE_t {
  uint8_t bus;
  uint8_t dev;
  uint8_t fun;
  int32_t cfg_addr;
} PCI_BASE_t;

PCI_BASE_t* pci_Alloc(uint8_t bus, uint8_t dev, uint8_t fun);
PCI_BASE_t* pci_Find(uint16_t vendor, uint16_t device);
bool pci_Free(PCI_BASE_t* handle);

/* Each access is one address/data pair with interrupts disabled; writes
 * narrower than a dword read, modify and write back the whole dword. */
uint8_t pci_In8(PCI_BASE_t* handle, uint8_t offset);
uint16_t pci_In16(PCI_BASE_t* handle, uint8_t offset);
uint32_t pci_In32(PCI_BASE_t* handle, uint8_t offset);
void pci_Out8(PCI_BASE_t* handle, uint8_t offset, uint8_t value);
void pci_Out16(PCI_BASE_t* handle, uint8_t offset, uint16_t value);
void pci_Out32(PCI_BASE_t* handle, uint8_t offset, uint32_t value);

/* ---- SoC bridge registers and model identification ---------------------- */
#define KVX_NB 0     /* north bridge: bus 0, device 0, function 0 */
#define KVX_NB1 1    /* bus 0, device 0, function 1 (not on model 11) */
#define KVX_SB 2     /* south bridge: bus 0, device 7, function 0 */
#define KVX_SB1 3    /* bus 0, device 7, function 1 (models 41, 42, 51) */
#define KVX_DEV12 4  /* bus 0, device 12, function 0 */
#define KVX_DEV_COUNT 5

/* 11, 20-23, 31, 32, 41, 42 or 51; 0 while the system is down. */
int kvx_CpuID(void);

/* Through a function that is not open, reads give all ones of their width
 * and writes are dropped. */
uint32_t kvx_NBSB_Read(int index, uint8_t offset);
uint16_t kvx_NBSB_Read16(int index, uint8_t offset);
uint8_t kvx_NBSB_Read8(int index, uint8_t offset);
void kvx_NBSB_Write(int index, uint8_t offset, uint32_t value);
void kvx_NBSB_Write16(int index, uint8_t offset, uint16_t value);
void kvx_NBSB_Write8(int index, uint8_t offset, uint8_t value);

uint32_t nb_Read(uint8_t offset);
uint8_t nb_Read8(uint8_t offset);
/* Also the south-bridge byte read of the SoC configuration code. */
uint8_t sb_Read8(uint8_t offset);

/* Steps of io_Init / io_Close. */
bool init_kvx(void);
bool close_kvx(void);

/* ---- interrupt flag and the 8259 pair ------------------------------------
 * io_DisableINT / io_RestoreINT bracket every critical section; they nest,
 * and only the outermost pair changes the processor's interrupt flag. */
void io_DisableINT(void);
void io_RestoreINT(void);
void io_EnableINT(void);       /* ends all open sections at once */
void io_SetCSCNT(int count);   /* the flag is not touched */

#define I8259_MASTER_CMD 0x20
#define I8259_MASTER_DATA 0x21 /* mask register (OCW1) */
#define I8259_SLAVE_CMD 0xA0
#define I8259_SLAVE_DATA 0xA1
#define I8259_EOI 0x20         /* OCW2: non-specific end of interrupt */

/* IRQ 0-7 on the master, 8-15 on the slave. These do not disable
 * interrupts: a mask update that a handler could also make is bracketed by
 * the caller. */
void i8259_DisableIRQ(int irq);
void i8259_EnableIRQ(int irq);
bool i8259_IsIRQEnabled(int irq);
void i8259_SendEOI(int irq);
int i8259_GetINTVEC(int irq);
void i8259_outb(uint16_t port, uint8_t value);
uint8_t i8259_inb(uint16_t port);

/* Steps of io_Init / io_Close: lock what the routines above touch. */
bool init_irqsystem(void);
bool close_irqsystem(void);

/* Markers that end the locked routines' code. */
void io_SetCSCNT_end(void);
void io_DisableINT_end(void);
void io_RestoreINT_end(void);
void io_EnableINT_end(void);
void i8259_outb_end(void);
void i8259_inb_end(void);
void i8259_DisableIRQ_end(void);
void i8259_EnableIRQ_end(void);
void i8259_IsIRQEnabled_end(void);
void i8259_SendEOI_end(void);
void i8259_GetINTVEC_end(void);

#ifdef __cplusplus
}
#endif

#endif /* QBX_LIB_IO_H */
