// Streams on DOS handles. Text streams write LF as CR LF and read CR LF as
// LF, as DOS programs do; stdout is flushed at each line, stderr at the end
// of each call; files are flushed when the buffer fills, at fflush (which
// also commits them to the disk) and at fclose.
#include "rt_stdio.h"

#include <stdint.h>

#include "dos_io.h"
#include "format.h"
#include "rt_string.h"

#define EOF QBX_EOF
#define stdout (&QBX_RT(qbx_stdout_file))
#define stderr (&QBX_RT(qbx_stderr_file))
#define strcmp QBX_RT(strcmp)
#define strlen QBX_RT(strlen)
#define memcpy QBX_RT(memcpy)
#define vsnprintf QBX_RT(vsnprintf)
typedef struct qbx_file FILE;

namespace {
enum : unsigned {
  kRead = 1u,
  kWrite = 2u,
  kText = 4u,
  kUnbuffered = 8u,  // flushed at the end of every call
  kLine = 16u,       // flushed at every LF
  kError = 32u,
  kEof = 64u,
  kDiskFile = 128u,  // opened by fopen: fflush commits it
  kOpen = 256u,
};
constexpr int kOpenMax = QBX_OPEN_MAX;
}  // namespace

struct qbx_file {
  int handle;
  unsigned flags;
  size_t pos;  // writing: bytes waiting in buf; reading: next byte of buf
  size_t len;  // reading: bytes in buf
  unsigned char buf[QBX_BUFSIZ];
};

FILE QBX_RT(qbx_stdout_file) = {1, kOpen | kWrite | kText | kLine, 0, 0, {}};
FILE QBX_RT(qbx_stderr_file) = {2, kOpen | kWrite | kText | kUnbuffered, 0, 0, {}};
static FILE qbx_files[kOpenMax];

namespace {

// Only the standard streams and open streams of the pool are used; any
// other pointer is refused.
bool valid(const FILE* f) {
  if (f == stdout || f == stderr) return true;
  for (int i = 0; i < kOpenMax; ++i)
    if (f == &qbx_files[i]) return (f->flags & kOpen) != 0;
  return false;
}

int flush_out(FILE* f) {
  if (f->pos == 0) return 0;
  long n = qbx_dos_write(f->handle, f->buf, f->pos);
  bool whole = n == (long)f->pos;
  f->pos = 0;  // what did not go out is lost: the error flag tells
  if (!whole) {
    f->flags |= kError;
    return -1;
  }
  return 0;
}

// Takes n bytes into the stream; returns how many were taken whole.
size_t put_bytes(FILE* f, const unsigned char* s, size_t n) {
  if (!(f->flags & kWrite) || (f->flags & kError)) return 0;
  size_t taken = 0;
  bool line = false;
  if (!(f->flags & kText) && f->pos == 0 && n >= sizeof f->buf) {
    long w = qbx_dos_write(f->handle, s, n);  // a big binary write goes straight out
    if (w != (long)n) f->flags |= kError;
    return w < 0 ? 0 : (size_t)w;
  }
  for (; taken < n; ++taken) {
    unsigned char c = s[taken];
    size_t need = (f->flags & kText) && c == '\n' ? 2 : 1;
    if (f->pos + need > sizeof f->buf && flush_out(f) != 0) return taken;
    if (need == 2) f->buf[f->pos++] = '\r';
    f->buf[f->pos++] = c;
    if (c == '\n') line = true;
  }
  if (line && (f->flags & kLine) && flush_out(f) != 0) return taken;
  return taken;
}

// The end of a call on an unbuffered stream.
void settle(FILE* f) {
  if (f->flags & kUnbuffered) (void)flush_out(f);
}

int get_raw(FILE* f) {
  if (f->pos >= f->len) {
    if (f->flags & (kEof | kError)) return EOF;
    long n = qbx_dos_read(f->handle, f->buf, sizeof f->buf);
    if (n <= 0) {
      f->flags |= n < 0 ? kError : kEof;
      return EOF;
    }
    f->len = (size_t)n;
    f->pos = 0;
  }
  return f->buf[f->pos++];
}

int get_char(FILE* f) {
  int c = get_raw(f);
  if (c != '\r' || !(f->flags & kText)) return c;
  int d = get_raw(f);
  if (d == '\n') return '\n';
  if (d != EOF) --f->pos;  // d came from the buffer just now: give it back
  return '\r';
}

void to_stream(void* ctx, const char* s, size_t n) { put_bytes((FILE*)ctx, (const unsigned char*)s, n); }

}  // namespace

extern "C" {

FILE* QBX_RT(fopen)(const char* name, const char* mode) {
  if (!name || !mode) return NULL;
  unsigned flags;
  if (strcmp(mode, "r") == 0 || strcmp(mode, "rt") == 0) flags = kRead | kText;
  else if (strcmp(mode, "rb") == 0) flags = kRead;
  else if (strcmp(mode, "w") == 0 || strcmp(mode, "wt") == 0) flags = kWrite | kText;
  else if (strcmp(mode, "wb") == 0) flags = kWrite;
  else return NULL;  // no other mode is offered
  FILE* f = NULL;
  for (int i = 0; i < kOpenMax && !f; ++i)
    if (!(qbx_files[i].flags & kOpen)) f = &qbx_files[i];
  if (!f) return NULL;
  int h = qbx_dos_open(name, (flags & kWrite) != 0);
  if (h < 0) return NULL;
  f->handle = h;
  f->flags = kOpen | kDiskFile | flags;
  f->pos = f->len = 0;
  return f;
}

int QBX_RT(fflush)(FILE* f) {
  if (f == NULL) {
    int rc = 0;
    if (QBX_RT(fflush)(stdout) != 0) rc = EOF;
    if (QBX_RT(fflush)(stderr) != 0) rc = EOF;
    for (int i = 0; i < kOpenMax; ++i)
      if ((qbx_files[i].flags & (kOpen | kWrite)) == (kOpen | kWrite) && QBX_RT(fflush)(&qbx_files[i]) != 0) rc = EOF;
    return rc;
  }
  if (!valid(f)) return EOF;
  if (!(f->flags & kWrite)) return 0;
  if (f->flags & kError) return EOF;
  if (flush_out(f) != 0) return EOF;
  if ((f->flags & kDiskFile) && qbx_dos_commit(f->handle) != 0) {
    f->flags |= kError;
    return EOF;
  }
  return 0;
}

int QBX_RT(fclose)(FILE* f) {
  if (!valid(f)) return EOF;
  int rc = 0;
  if ((f->flags & kWrite) && ((f->flags & kError) || flush_out(f) != 0)) rc = EOF;
  if (f == stdout || f == stderr) return rc;  // the handles stay for the runtime's messages
  if (qbx_dos_close(f->handle) != 0) rc = EOF;
  f->flags = 0;
  return rc;
}

size_t QBX_RT(fwrite)(const void* data, size_t size, size_t count, FILE* f) {
  if (!valid(f) || !data || size == 0 || count == 0 || count > (size_t)-1 / size) return 0;
  size_t n = put_bytes(f, (const unsigned char*)data, size * count);
  settle(f);
  return n / size;
}

size_t QBX_RT(fread)(void* data, size_t size, size_t count, FILE* f) {
  if (!valid(f) || !(f->flags & kRead) || !data || size == 0 || count == 0 || count > (size_t)-1 / size) return 0;
  unsigned char* out = (unsigned char*)data;
  size_t total = size * count, got = 0;
  if (f->flags & kText) {
    for (int c; got < total && (c = get_char(f)) != EOF;) out[got++] = (unsigned char)c;
    return got / size;
  }
  while (got < total) {
    if (f->pos < f->len) {
      size_t k = f->len - f->pos < total - got ? f->len - f->pos : total - got;
      memcpy(out + got, f->buf + f->pos, k);
      f->pos += k;
      got += k;
    } else if (total - got >= sizeof f->buf) {
      long n = qbx_dos_read(f->handle, out + got, total - got);  // straight into the caller's buffer
      if (n <= 0) {
        f->flags |= n < 0 ? kError : kEof;
        break;
      }
      got += (size_t)n;
    } else if (get_raw(f) != EOF) {
      --f->pos;
    } else {
      break;
    }
  }
  return got / size;
}

char* QBX_RT(fgets)(char* line, int size, FILE* f) {
  if (!valid(f) || !(f->flags & kRead) || !line || size <= 0) return NULL;
  int n = 0;
  while (n < size - 1) {
    int c = get_char(f);
    if (c == EOF) break;
    line[n++] = (char)c;
    if (c == '\n') break;
  }
  line[n] = '\0';
  return n == 0 ? NULL : line;
}

int QBX_RT(fputc)(int c, FILE* f) {
  if (!valid(f)) return EOF;
  unsigned char b = (unsigned char)c;
  size_t n = put_bytes(f, &b, 1);
  settle(f);
  return n == 1 && !(f->flags & kError) ? b : EOF;
}
int QBX_RT(putc)(int c, FILE* f) { return QBX_RT(fputc)(c, f); }
int QBX_RT(putchar)(int c) { return QBX_RT(fputc)(c, stdout); }

int QBX_RT(fputs)(const char* s, FILE* f) {
  if (!valid(f) || !s) return EOF;
  size_t len = strlen(s);
  size_t n = put_bytes(f, (const unsigned char*)s, len);
  settle(f);
  return n == len && !(f->flags & kError) ? 0 : EOF;
}

int QBX_RT(puts)(const char* s) {
  if (QBX_RT(fputs)(s, stdout) == EOF) return EOF;
  return QBX_RT(fputc)('\n', stdout) == EOF ? EOF : 0;
}

int QBX_RT(ferror)(FILE* f) { return valid(f) && (f->flags & kError) ? 1 : 0; }
int QBX_RT(feof)(FILE* f) { return valid(f) && (f->flags & kEof) && f->pos >= f->len ? 1 : 0; }

int QBX_RT(vfprintf)(FILE* f, const char* fmt, va_list args) {
  if (!valid(f) || !fmt) return -1;
  int n = qbx_vformat(to_stream, f, fmt, args);
  settle(f);
  return (f->flags & kError) ? -1 : n;
}

int QBX_RT(fprintf)(FILE* f, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = QBX_RT(vfprintf)(f, fmt, args);
  va_end(args);
  return n;
}

int QBX_RT(vprintf)(const char* fmt, va_list args) { return QBX_RT(vfprintf)(stdout, fmt, args); }

int QBX_RT(printf)(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = QBX_RT(vfprintf)(stdout, fmt, args);
  va_end(args);
  return n;
}

int QBX_RT(sprintf)(char* out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(out, (size_t)0x7FFFFFFF, fmt, args);
  va_end(args);
  return n;
}

}  // extern "C"
