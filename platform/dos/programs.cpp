// Outside programs: a program started through DOS 4B00h with a parameter
// block in the transfer buffer (the command line through COMSPEC /C for
// plat_system), and the end of this one.
#include <stdio.h>
#include <string.h>

#include "machine.h"
#include "platform.h"
#include "runtime/command_tail.h"

// Where the pieces of a start lie in the transfer buffer.
#define TB_PATH 0
#define TB_TAIL 128      /* length byte, up to 126 characters, CR */
#define TB_FCB1 256
#define TB_FCB2 272
#define TB_PARAMS 288
#define TAIL_TEXT_MAX 126

namespace {

struct __attribute__((packed)) ExecParams {
  uint16_t environment;  // 0: the child gets a copy of ours
  uint16_t tail_offset, tail_segment;
  uint16_t fcb1_offset, fcb1_segment;
  uint16_t fcb2_offset, fcb2_segment;
};

// The tail of a start: the words behind one space each, a word with a
// blank in quotes. -1 when they do not fit a DOS command tail.
int build_tail(char* const argv[], unsigned char tail[TAIL_TEXT_MAX + 2]) {
  size_t n = 0;
  auto add = [&](const char* s, size_t len) {
    if (n + len > TAIL_TEXT_MAX) return false;
    memcpy(tail + 1 + n, s, len);
    n += len;
    return true;
  };
  for (int i = 1; argv && argv[i]; ++i) {
    const char* a = argv[i];
    bool quote = a[0] == '\0' || strchr(a, ' ') || strchr(a, '\t');
    if (strchr(a, '\r') || strchr(a, '"')) return -1;  // no way to pass these through DOS
    if (!add(" ", 1) || (quote && !add("\"", 1)) || !add(a, strlen(a)) || (quote && !add("\"", 1))) return -1;
  }
  tail[0] = (unsigned char)n;
  tail[1 + n] = '\r';
  return 0;
}

// Runs `path` with the tail and waits for it: its exit code, or -1 when
// DOS cannot start it.
int run(const char* path, const unsigned char* tail) {
  if (qbx_tb_put_name(TB_PATH, path) != 0) return -1;
  (void)fflush(NULL);  // the child writes to the same console and files
  qbx_far_put(qbx_tb_selector, TB_TAIL, tail, (size_t)tail[0] + 2);
  // Blank FCBs: the default drive and a name of spaces.
  unsigned char fcb[16];
  memset(fcb, ' ', sizeof fcb);
  fcb[0] = 0;
  memset(fcb + 12, 0, 4);
  qbx_far_put(qbx_tb_selector, TB_FCB1, fcb, sizeof fcb);
  qbx_far_put(qbx_tb_selector, TB_FCB2, fcb, sizeof fcb);
  ExecParams p = {0, TB_TAIL, qbx_tb_segment, TB_FCB1, qbx_tb_segment, TB_FCB2, qbx_tb_segment};
  qbx_far_put(qbx_tb_selector, TB_PARAMS, &p, sizeof p);

  qbx_rm_regs_t r = {};
  r.eax = 0x4B00;
  r.ds = qbx_tb_segment;
  r.edx = TB_PATH;
  r.es = qbx_tb_segment;
  r.ebx = TB_PARAMS;
  if (qbx_dos_int21(&r) != 0) return -1;
  qbx_rm_regs_t code = {};
  code.eax = 0x4D00;  // the child's return code in AL
  if (qbx_dos_int21(&code) != 0) return -1;
  return (int)(code.eax & 0xFF);
}

}  // namespace

extern "C" {

int plat_spawnv(int mode, const char* path, char* const argv[]) {
  // Overlay only. DOS has no start in place, so the program runs as a child
  // and this one ends with its code; a start that fails returns -1.
  if (mode != PLAT_P_OVERLAY || !path) return -1;
  unsigned char tail[TAIL_TEXT_MAX + 2];
  if (build_tail(argv, tail) != 0) return -1;
  int status = run(path, tail);
  if (status < 0) return -1;
  plat_exit(status);
  return -1;
}

int plat_system(const char* command_line) {
  if (!command_line) return -1;
  const char* shell = qbx_env_lookup(qbx_environment, qbx_environment_size, "COMSPEC");
  if (!shell || !*shell) return -1;
  unsigned char tail[TAIL_TEXT_MAX + 2];
  // The line goes to the shell as it stands, behind /C.
  size_t len = strlen(command_line);
  if (len + 4 > TAIL_TEXT_MAX || strchr(command_line, '\r')) return -1;
  tail[0] = (unsigned char)(len + 4);
  memcpy(tail + 1, " /C ", 4);
  memcpy(tail + 5, command_line, len);
  tail[5 + len] = '\r';
  return run(shell, tail);
}

}  // extern "C"
