// The application's error channel and last-error record.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common.h"
#include "platform.h"

FILE* ERR_outputDevice = stderr;
char ERR_MsgBuf[ERR_MSGBUF_SIZE] = "";
int ERR_Type = 0;

extern "C" {

int zulio_GetErrCode(void) { return ERR_Type; }

char* zulio_GetErrMsg(void) { return ERR_MsgBuf; }

void err_SetMsg(int type, const char* fmt, ...) {
  // vsnprintf cuts a longer message at the buffer's end, NUL included.
  char buf[ERR_MSGBUF_SIZE];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (n < 0) buf[0] = '\0';
  memcpy(ERR_MsgBuf, buf, sizeof ERR_MsgBuf);
  ERR_Type = type;
}

static void write_to_output(const char* fmt, va_list args) {
  if (ERR_outputDevice == NULL) return;
  vfprintf(ERR_outputDevice, fmt, args);
  fflush(ERR_outputDevice);
}

void errmsg(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  write_to_output(fmt, args);
  va_end(args);
}

void errmsg_exit(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  write_to_output(fmt, args);
  va_end(args);
  plat_exit(2);
  // The runtime's exit does not come back; should a platform's do so, the
  // program still must not go on.
  for (;;) plat_pause();
}

void err_CloseLogFile(void) {
  if (ERR_outputDevice != NULL && ERR_outputDevice != stderr) fclose(ERR_outputDevice);
  ERR_outputDevice = stderr;
}

bool err_SetLogFile(const char* name) {
  err_CloseLogFile();
  if (name == NULL) {
    ERR_outputDevice = NULL;
    return true;
  }
  FILE* f = fopen(name, "w");
  if (f == NULL) {
    ERR_outputDevice = stderr;
    return false;
  }
  ERR_outputDevice = f;
  return true;
}

}  // extern "C"
