// Start-up and end of a DOS program. crt0.S has cleared the BSS; here the
// platform is set up, the arguments and the environment are read, the
// static constructors run; crt0.S then calls main and exit.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command_tail.h"
#include "machine.h"
#include "platform.h"

#define ENV_MAX 32768u   /* the most of the environment block that is kept */
#define ATEXIT_MAX 32

extern "C" {
typedef void (*qbx_ctor_t)(void);
extern qbx_ctor_t __init_array_start[];
extern qbx_ctor_t __init_array_end[];

int qbx_argc = 0;
char** qbx_argv = NULL;
const char* qbx_environment = NULL;
size_t qbx_environment_size = 0;
}

namespace {

char tail_storage[QBX_TAIL_STORAGE];
char* arg_words[QBX_TAIL_MAX_WORDS + 2];

struct ExitCall {
  void (*fn)(void*);
  void* arg;
};
ExitCall exit_calls[ATEXIT_MAX];
int exit_count = 0;

// The limit of a selector's segment (LSL); 0 when it is not valid for us.
uint32_t segment_size(uint16_t selector) {
  uint32_t limit = 0;
  uint8_t ok = 0;
  __asm__("lsll %k2, %0\n\tsetz %b1" : "=r"(limit), "=q"(ok) : "r"((uint32_t)selector), "0"(0u) : "cc");
  return ok ? limit + 1 : 0;
}

void read_environment() {
  uint16_t sel = qbx_image_header.env_selector;
  uint32_t size = sel ? segment_size(sel) : 0;
  if (size == 0) return;
  if (size > ENV_MAX) size = ENV_MAX;
  char* env = (char*)malloc(size);
  if (!env) return;
  qbx_far_get(sel, 0, env, size);
  qbx_environment = env;
  qbx_environment_size = size;
}

void read_arguments() {
  unsigned char tail[QBX_TAIL_SIZE];
  qbx_far_get(qbx_image_header.psp_selector, 0x80, tail, sizeof tail);
  const char* path = qbx_program_path(qbx_environment, qbx_environment_size);
  arg_words[0] = (char*)(path ? path : "");
  int n = qbx_split_command_tail(tail, tail_storage, arg_words + 1);
  arg_words[n + 1] = NULL;
  qbx_argc = n + 1;
  qbx_argv = arg_words;
}

// The interrupt entry reads the alias through CS before any data selector
// is valid, so its page must never be paged out: a fault there would be a
// fault inside an interrupt. A host that refuses the lock is no reason to
// stop a program that may install no handler at all; the library's own
// locks, which every handler needs, report such a host.
void lock_interrupt_entry_data() {
  plat_linear_t base = 0;
  if (dpmi_get_segment_base(qbx_ds_alias, &base) != 0) return;
  (void)dpmi_lock_linear_region(base + PLAT_OFFSET(&qbx_ds_alias), sizeof qbx_ds_alias);
}

[[noreturn]] void fail(const char* why) {
  char line[128];
  snprintf(line, sizeof line, "runtime: %s\r\n", why);
  qbx_dos_write_psp_message(line);
  qbx_dos_terminate(255);
}

}  // namespace

extern "C" {

// Called by crt0.S with the BSS cleared and the stack in place.
void qbx_runtime_init(void) {
  qbx_ds_alias = qbx_image_header.ds_alias ? qbx_image_header.ds_alias : qbx_image_header.data_selector;
  const char* why = NULL;
  if (qbx_platform_init(&why) != 0) fail(why);
  lock_interrupt_entry_data();
  read_environment();
  read_arguments();
  for (qbx_ctor_t* c = __init_array_start; c < __init_array_end; ++c) (*c)();
}

// Static objects with destructors register here; they run at exit.
void* __dso_handle = &__dso_handle;
int __cxa_atexit(void (*fn)(void*), void* arg, void*) {
  if (exit_count >= ATEXIT_MAX) return -1;
  exit_calls[exit_count++] = ExitCall{fn, arg};
  return 0;
}
void __cxa_pure_virtual(void) { abort(); }

void plat_exit(int status) {
  while (exit_count > 0) {
    ExitCall c = exit_calls[--exit_count];
    c.fn(c.arg);
  }
  (void)fflush(NULL);
  qbx_dos_terminate(status);
}

void exit(int status) {
  plat_exit(status);
  __builtin_unreachable();  // plat_exit ends the program
}

void abort(void) {
  fputs("abnormal program termination\n", stderr);
  qbx_dos_terminate(3);
}

}  // extern "C"
