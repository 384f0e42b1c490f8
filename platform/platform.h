/*
 * The one way down from the firmware (lib/ and boot/) to the machine.
 *
 * Everything a 32-bit protected-mode DOS program gets from the processor,
 * DOS, its runtime library and the DPMI host is declared here, and nothing
 * else. A port of the firmware to a real DOS toolchain replaces the
 * implementation (platform/hosted/ on the virtual board) and nothing above.
 *
 * Every call is an interrupt point: a pending, unmasked interrupt is taken
 * on the way in whenever the interrupt flag is set.
 *
 * Widths are those of the board: 32-bit offsets and physical addresses,
 * 16-bit ports and selectors. Linear addresses are plat_linear_t. A pointer
 * is an offset in the program's data segment (PLAT_OFFSET); its linear
 * address (PLAT_LINEAR) is the segment's base plus that offset. On the board
 * the base is where the DPMI host put the program; on the virtual board it
 * is 0, so that a pointer is its own linear address there.
 *
 * Formatted output, strings and stdio streams for diagnostics come from the
 * C standard library directly; files of the boot drive go through here.
 */
#ifndef QBX_PLATFORM_H
#define QBX_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- processor: port I/O (IN/OUT of each width) ---------------------- */
uint8_t  plat_inb(uint16_t port);
uint16_t plat_inw(uint16_t port);
uint32_t plat_inl(uint16_t port);
void plat_outb(uint16_t port, uint8_t value);
void plat_outw(uint16_t port, uint16_t value);
void plat_outl(uint16_t port, uint32_t value);

/* ---- processor: interrupt flag, wait loops, clocks, FPU -------------- */
void plat_cli(void);              /* CLI */
void plat_sti(void);              /* STI: pending interrupts are taken here */
int  plat_interrupts_enabled(void); /* IF of EFLAGS: 1 set, 0 clear */
void plat_pause(void);            /* PAUSE of a wait loop: lets time and interrupts in */
uint64_t plat_rdtsc(void);        /* time-stamp counter */

#define PLAT_FPU_STATE_SIZE 108   /* FNSAVE area in 32-bit protected mode */
void plat_fnsave(void* area);     /* FNSAVE (also re-initialises the FPU) */
void plat_frstor(const void* area); /* FRSTOR */

/* ---- runtime library: clock, heap, standard error -------------------- */
typedef int64_t plat_uclock_t;
#define PLAT_UCLOCKS_PER_SEC 1193180 /* the 8254's input clock */
plat_uclock_t plat_uclock(void);

void* plat_malloc(size_t size);   /* NULL when the board's memory is exhausted */
void  plat_free(void* block);

/* ---- DOS: files on the current (boot) drive ---------------------------- */
/* Names are DOS names ("_zembrio.exe", "A:\\X.TXT"); a name that does not
 * denote a file of the drive is refused as a missing file. Modes are the
 * runtime library's: "rb", "wb", "r" (text: CR LF reads as LF), "w". */
typedef struct plat_file plat_file_t;
plat_file_t* plat_fopen(const char* name, const char* mode);
size_t plat_fwrite(const void* data, size_t size, size_t count, plat_file_t* f);
size_t plat_fread(void* data, size_t size, size_t count, plat_file_t* f);
char*  plat_fgets(char* line, int size, plat_file_t* f);
int plat_fflush(plat_file_t* f);
int plat_fclose(plat_file_t* f);
int plat_remove(const char* name);
int plat_rename(const char* from, const char* to);

/* Free space of drive `drive` (1 = A:, 2 = B:, 3 = C:, ...); 0 on success. */
typedef struct plat_diskfree {
  uint32_t avail_clusters;
  uint32_t total_clusters;
  uint32_t bytes_per_sector;
  uint32_t sectors_per_cluster;
} plat_diskfree_t;
int plat_getdiskfree(int drive, plat_diskfree_t* out);

int plat_system(const char* command_line);     /* run a command line */
#define PLAT_P_OVERLAY 3
/* Start a program; in overlay mode it replaces this one, so the call
 * returns only when the start failed (-1). */
int plat_spawnv(int mode, const char* path, char* const argv[]);
void plat_exit(int status);                    /* end the program */

/* ---- DPMI 0.9 host ----------------------------------------------------- */
typedef uintptr_t plat_linear_t;
#ifdef QBX_DOS
plat_linear_t plat_linear_of(const void* p);  /* the data segment's base + p */
#define PLAT_OFFSET(p) ((plat_linear_t)(uint32_t)(uintptr_t)(const void*)(p))
#define PLAT_LINEAR(p) plat_linear_of((const void*)(p))
#else
#define PLAT_OFFSET(p) ((plat_linear_t)(const void*)(p))
#define PLAT_LINEAR(p) ((plat_linear_t)(const void*)(p))
#endif

/* Each returns 0 on success and -1 when the host refuses. */
int dpmi_lock_linear_region(plat_linear_t linear, uint32_t size);    /* 0x0600 */
int dpmi_unlock_linear_region(plat_linear_t linear, uint32_t size);  /* 0x0601 */
int dpmi_get_segment_base(uint16_t selector, plat_linear_t* base);   /* 0x0006 */
int dpmi_allocate_ldt_descriptors(int count);                   /* 0x0000: selector or -1 */
int dpmi_free_ldt_descriptor(uint16_t selector);                /* 0x0001 */
int dpmi_set_segment_base(uint16_t selector, uint32_t base);    /* 0x0007 */
int dpmi_set_segment_limit(uint16_t selector, uint32_t limit);  /* 0x0008 */
int dpmi_physical_address_mapping(uint32_t phys, uint32_t size, uint32_t* linear); /* 0x0800 */
int dpmi_free_physical_address_mapping(uint32_t linear);       /* 0x0801 */
/* 0x0100: DOS memory; returns the real-mode segment (or -1) and the
 * selector of the block through *selector. */
int dpmi_allocate_dos_memory(uint32_t paragraphs, int* selector);
int dpmi_free_dos_memory(uint16_t selector);                    /* 0x0101 */

/* Real-mode interrupt vectors (0x0200, 0x0201): the segment:offset DOS
 * and the BIOS call in real mode. */
int dpmi_get_real_mode_interrupt_vector(int vector, uint16_t* segment, uint16_t* offset);
int dpmi_set_real_mode_interrupt_vector(int vector, uint16_t segment, uint16_t offset);

/* Protected-mode interrupt vectors (0x0204, 0x0205). */
typedef struct plat_far_addr {
  uint32_t offset32;
  uint16_t selector;
} plat_far_addr_t;
int dpmi_get_protected_mode_interrupt_vector(int vector, plat_far_addr_t* addr);
int dpmi_set_protected_mode_interrupt_vector(int vector, const plat_far_addr_t* addr);

/* The program's selectors: code (for vectors) and the interrupt-time alias
 * of its data segment, which has the data segment's base. */
uint16_t plat_my_cs(void);
uint16_t plat_my_ds(void);

/* A code address as an offset in the program's code segment, and back. */
uint32_t plat_code_offset(void (*code)(void));
void (*plat_code_address(uint16_t selector, uint32_t offset32))(void);

/* The interrupt-time alias of the program's data selector, kept by the
 * runtime where the interrupt entry finds it through CS before DS is valid
 * (the entry loads DS, ES and SS from it; on the board FS and GS too). */
extern uint16_t qbx_ds_alias;

/* The code a far jump out of an interrupt entry to `target` reaches. On the
 * board the entry jumps itself (a far return through the far address); the
 * virtual board's hosted CPU runs host code, and its entry returns into the
 * address given here with every register as at the interrupt. A target
 * where there is no code stops the board, as the fault would. */
void (*plat_interrupt_target(const plat_far_addr_t* target))(void);

/* Far accesses through a selector; an offset beyond the limit faults. */
uint8_t  plat_farpeekb(uint16_t selector, uint32_t offset);
uint16_t plat_farpeekw(uint16_t selector, uint32_t offset);
uint32_t plat_farpeekl(uint16_t selector, uint32_t offset);
void plat_farpokeb(uint16_t selector, uint32_t offset, uint8_t value);
void plat_farpokew(uint16_t selector, uint32_t offset, uint16_t value);
void plat_farpokel(uint16_t selector, uint32_t offset, uint32_t value);

/* Copies between the program and conventional memory (linear address below
 * 1 MiB). */
void plat_dosmemget(uint32_t linear, size_t size, void* buffer);
void plat_dosmemput(const void* buffer, size_t size, uint32_t linear);

#ifdef __cplusplus
}
#endif

#endif /* QBX_PLATFORM_H */
