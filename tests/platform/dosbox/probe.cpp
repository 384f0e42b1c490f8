/*
 * dosprobe: what the firmware takes from DOS and the DPMI host, tried one
 * service at a time under a real host. Each step prints one line,
 * "probe: STEP ok" or "probe: STEP FAILED (why)"; the run ends with
 * "probe: state ..." (what the host had free when the run began) and, when
 * every step held, the overlay start of this program with the argument
 * "child", which prints "probe: child ran" and ends with status 0. A failed
 * step ends the run with status 1.
 *
 * Runs in a row must see the same state: whatever one run took from the
 * host (memory, descriptors, DOS memory, vectors) must be back when the
 * next one starts.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common.h"
#include "io.h"
#include "irq.h"
#include "machine.h"
#include "platform.h"

static int failures;

static void step(const char* what, bool ok, const char* why) {
  if (ok) {
    printf("probe: %s ok\n", what);
  } else {
    printf("probe: %s FAILED (%s)\n", what, why);
    failures++;
  }
}

/* ---- the host's state as a run finds it --------------------------------- */

struct HostState {
  uint32_t largest_free;   /* 0500h: the largest free block, bytes */
  uint32_t free_pages;     /* 0500h: free pages */
  int first_selector;      /* 0000h: the selector a new descriptor gets */
  uint32_t dos_paragraphs; /* 0100h: the largest DOS block, paragraphs */
};

static HostState host_state(void) {
  HostState s = {};
  static uint8_t info[0x30];
  qbx_dpmi_regs_t r = {};
  r.eax = 0x0500;
  r.edi = (uint32_t)(uintptr_t)info; /* ES:EDI: ES is DS, as compiled code needs */
  if (qbx_dpmi(&r)) {
    memcpy(&s.largest_free, info + 0x00, 4);
    memcpy(&s.free_pages, info + 0x14, 4);
  }
  s.first_selector = dpmi_allocate_ldt_descriptors(1);
  if (s.first_selector > 0) dpmi_free_ldt_descriptor((uint16_t)s.first_selector);
  qbx_dpmi_regs_t d = {};
  d.eax = 0x0100;
  d.ebx = 0xFFFF;  /* more than DOS has: BX comes back as the largest block */
  if (!qbx_dpmi(&d)) s.dos_paragraphs = d.ebx & 0xFFFF;
  return s;
}

/* ---- heap, files, DOS memory, mappings, locking ------------------------- */

static void try_heap(void) {
  void* blocks[64];
  bool ok = true;
  for (int i = 0; i < 64; ++i) {
    blocks[i] = malloc((size_t)(i + 1) * 1024);
    if (!blocks[i]) ok = false;
    else memset(blocks[i], i, (size_t)(i + 1) * 1024);
  }
  for (int i = 0; i < 64 && ok; ++i)
    if (((uint8_t*)blocks[i])[i * 1024] != (uint8_t)i) ok = false;
  for (int i = 0; i < 64; ++i) free(blocks[i]);
  void* big = malloc(1024 * 1024);
  if (!big) ok = false;
  free(big);
  void* locked = ker_Malloc(4096);
  if (!locked) ok = false;
  ker_Mfree(locked);
  step("heap", ok, "an allocation failed or lost its bytes");
}

static void try_files(void) {
  static const char text[] = "line one\nline two\n";
  bool ok = false;
  FILE* f = fopen("PROBE.TMP", "wb");
  if (f) {
    ok = fwrite(text, 1, sizeof text - 1, f) == sizeof text - 1;
    ok = fclose(f) == 0 && ok;
  }
  ok = ok && rename("PROBE.TMP", "PROBE.TXT") == 0;
  char line[32] = "";
  f = ok ? fopen("PROBE.TXT", "r") : NULL;
  if (f) {
    ok = fgets(line, sizeof line, f) != NULL && strcmp(line, "line one\n") == 0;
    fclose(f);
  } else {
    ok = false;
  }
  ok = remove("PROBE.TXT") == 0 && ok;
  ok = ok && fopen("PROBE.TXT", "r") == NULL;
  plat_diskfree_t free_space = {};
  ok = ok && plat_getdiskfree(3, &free_space) == 0 && free_space.bytes_per_sector != 0;
  step("files", ok, "write, rename, read back, remove or free space");
}

static void try_dos_memory(void) {
  int selector = 0;
  int segment = dpmi_allocate_dos_memory(64, &selector); /* 1 KiB */
  bool ok = segment > 0 && selector > 0;
  if (ok) {
    uint8_t out[256], in[256];
    for (int i = 0; i < 256; ++i) out[i] = (uint8_t)(i * 7 + 1);
    plat_dosmemput(out, sizeof out, (uint32_t)segment << 4);
    plat_dosmemget((uint32_t)segment << 4, sizeof in, in);
    ok = memcmp(in, out, sizeof in) == 0 && plat_farpeekb((uint16_t)selector, 255) == out[255];
    ok = dpmi_free_dos_memory((uint16_t)selector) == 0 && ok;
  }
  step("dos memory", ok, "0100h, the copies or 0101h");
}

static void try_mapping(void) {
  uint32_t linear = 0;
  bool ok = dpmi_physical_address_mapping(0xFEB00000u, 0x1000, &linear) == 0 && linear != 0;
  if (ok) {
    int sel = dpmi_allocate_ldt_descriptors(1);
    ok = sel > 0 && dpmi_set_segment_base((uint16_t)sel, linear) == 0 &&
         dpmi_set_segment_limit((uint16_t)sel, 0xFFF) == 0;
    plat_linear_t base = 0;
    ok = ok && dpmi_get_segment_base((uint16_t)sel, &base) == 0 && base == linear;
    if (sel > 0) ok = dpmi_free_ldt_descriptor((uint16_t)sel) == 0 && ok;
    ok = dpmi_free_physical_address_mapping(linear) == 0 && ok;
  }
  step("physical mapping", ok, "0800h, a selector over it, or 0801h");
}

static uint8_t lock_buffer[8192];

static void try_locking(void) {
  bool ok = dpmi_LockData(lock_buffer, sizeof lock_buffer) && dpmi_LockCode((void*)try_locking, 256);
  plat_linear_t at = plat_linear_of(lock_buffer);
  ok = ok && dpmi_unlock_linear_region(at, sizeof lock_buffer) == 0;
  step("locking", ok, "0600h or 0601h");
}

/* ---- IRQ 0: both dispatchers and a deferred call ------------------------ */

static volatile int32_t ticks;
static volatile int32_t dpc_runs;
static DPC_t* dpc;

static void count_dpc(void* data) { dpc_runs++; }
static void count_dpc_end(void) {}

static int tick_shared(int irq, void* data) {
  ticks++;
  irq_TriggerDPC(dpc);
  return ISR_HANDLED;
}
static void tick_shared_end(void) {}

static int tick_chained(int irq, void* data) {
  ticks++;
  return ISR_CHAIN_OLD; /* the BIOS keeps its clock */
}
static void tick_chained_end(void) {}

static bool wait_ticks(int32_t n) {
  uint32_t start = timer_nowtime();
  while (ticks < n) {
    if (timer_nowtime() - start > 2000) return false;
    plat_pause();
  }
  return true;
}

static void try_irq0(bool chained) {
  static int record;
  ticks = 0;
  dpc_runs = 0;
  bool ok = irq_Init() != 0;
  if (ok) {
    dpmi_LockData((void*)&ticks, sizeof ticks);
    dpmi_LockData((void*)&dpc_runs, sizeof dpc_runs);
    DPMI_LOCK_CODE(tick_shared);
    DPMI_LOCK_CODE(tick_chained);
    DPMI_LOCK_CODE(count_dpc);
    dpc = chained ? NULL : irq_AllocDPC(count_dpc, NULL, 0);
    io_DisableINT();
    if (chained) irq_Setting(0, IRQ_CHAIN);
    ok = irq_InstallISR(0, chained ? tick_chained : tick_shared, &record) != 0;
    io_RestoreINT();
    ok = ok && wait_ticks(4);
    io_DisableINT();
    ok = irq_UninstallISR(0, &record) != 0 && ok;
    io_RestoreINT();
    if (!chained) {
      ok = ok && dpc_runs > 0;
      irq_FreeDPC(dpc);
    }
    ok = irq_Close() != 0 && ok;
  }
  step(chained ? "irq0 chaining dispatcher" : "irq0 shared dispatcher and deferred call", ok,
       "no ticks, no deferred call, or the handler would not go");
}

/* ---- the clock ---------------------------------------------------------- */

static void try_clock(void) {
  uint32_t t0 = timer_nowtime();
  plat_uclock_t u0 = plat_uclock();
  delay_ms(200);
  uint32_t ms = timer_nowtime() - t0;
  plat_uclock_t du = plat_uclock() - u0;
  /* 200 ms is 238636 units of 1/1193180 s; the clock may run a tick late */
  bool ok = ms >= 190 && ms <= 400 && du >= 226000 && du <= 480000;
  step("clock", ok, "timer_nowtime or uclock disagree with a 200 ms delay");
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "child") == 0) {
    printf("probe: child ran\n");
    return 0;
  }
  HostState s = host_state();
  try_heap();
  try_files();
  try_dos_memory();
  try_mapping();
  try_locking();
  try_irq0(false);
  try_irq0(true);
  try_clock();
  printf("probe: state free=%lu pages=%lu selector=%04X dos=%lu\n", (unsigned long)s.largest_free,
         (unsigned long)s.free_pages, (unsigned)s.first_selector, (unsigned long)s.dos_paragraphs);
  fflush(stdout);
  if (failures) return 1;
  char* child_argv[] = {argv[0], (char*)"child", NULL};
  plat_spawnv(PLAT_P_OVERLAY, argv[0], child_argv);
  printf("probe: overlay FAILED (the start of the child)\n");
  return 1;
}
