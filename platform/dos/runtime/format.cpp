// The formatter: one pass over the format, each conversion rendered into a
// small local buffer and handed to the sink with its padding.
#include "format.h"

#include <stdint.h>

// The compiler's own limits: the freestanding headers have no limits.h.
#define INT_MAX __INT_MAX__
#define INT_MIN (-__INT_MAX__ - 1)

namespace {

// Output state shared by one run of the formatter. total counts every byte handed to the sink,
// including bytes the sink drops, which is how vsnprintf can report the untruncated length.
struct Out {
  qbx_sink_fn sink;
  void* ctx;
  size_t total;
};

void emit(Out* o, const char* s, size_t n) {
  if (n == 0) return;
  o->sink(o->ctx, s, n);
  o->total += n;
}

// Sends the padding in pieces of up to 16 bytes, so a width of any size needs no larger buffer: 40
// goes out as 16, 16 and 8. A count of zero or less writes nothing.
void pad(Out* o, char c, int n) {
  char fill[16];
  for (int i = 0; i < (int)sizeof fill; ++i) fill[i] = c;
  while (n > 0) {
    int k = n < (int)sizeof fill ? n : (int)sizeof fill;
    emit(o, fill, (size_t)k);
    n -= k;
  }
}

enum Length { kInt, kChar, kShort, kLong, kLongLong, kIntMax, kSize, kPtrDiff };

// What stands between the '%' and the conversion letter. A precision of 0 differs from none (-1):
// it prints the value 0 as no digits and a string as empty.
struct Directive {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;  // none
  Length length = kInt;
};

// Digits of v in `base`, least significant last, into the end of buf;
// returns the start. 32-bit values take the 32-bit division.
char* digits(uint64_t v, unsigned base, bool upper, char* end) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char* p = end;
  if (v <= 0xFFFFFFFFu) {
    uint32_t w = (uint32_t)v;
    // The test comes after the first digit, so 0 still yields "0".
    do { *--p = set[w % base]; w /= base; } while (w);
  } else {
    do { *--p = set[v % base]; v /= base; } while (v);
  }
  return p;
}

// An integer conversion: sign or prefix, precision zeros, digits, padding.
void integer(Out* o, const Directive& sp, uint64_t magnitude, bool negative, unsigned base, bool upper,
             const char* prefix) {
  // Enough for the longest case, 22 octal digits of a 64-bit value. Zeros asked for by the
  // precision never enter this buffer; pad writes them.
  char buf[24];
  char* end = buf + sizeof buf;
  char* start = (magnitude == 0 && sp.precision == 0) ? end : digits(magnitude, base, upper, end);
  int ndigits = (int)(end - start);
  int zeros = sp.precision > ndigits ? sp.precision - ndigits : 0;
  // The alternate octal form makes the first digit a 0.
  if (base == 8 && sp.alt && zeros == 0 && (ndigits == 0 || *start != '0')) zeros = 1;
  // All three places are used by a pointer with the plus flag: '+', '0', 'x'.
  char sign[3] = {0, 0, 0};
  int nsign = 0;
  if (negative) sign[nsign++] = '-';
  else if (sp.plus) sign[nsign++] = '+';
  else if (sp.space) sign[nsign++] = ' ';
  if (prefix) {
    sign[nsign++] = prefix[0];
    sign[nsign++] = prefix[1];
  }
  int body = nsign + zeros + ndigits;
  int fill = sp.width > body ? sp.width - body : 0;
  // Zero fill gives way to left alignment and to an explicit precision. It goes between sign and
  // digits, while blanks go before the sign: -42 with "%06d" has a body of 3 and a fill of 3,
  // giving "-00042", and with "%6d" three blanks and "-42".
  bool zero_fill = sp.zero && !sp.left && sp.precision < 0;
  if (!sp.left && !zero_fill) pad(o, ' ', fill);
  emit(o, sign, (size_t)nsign);
  if (zero_fill) pad(o, '0', fill);
  pad(o, '0', zeros);
  emit(o, start, (size_t)ndigits);
  if (sp.left) pad(o, ' ', fill);
}

void text(Out* o, const Directive& sp, const char* s, size_t n) {
  int fill = sp.width > (int)n ? sp.width - (int)n : 0;
  if (!sp.left) pad(o, ' ', fill);
  emit(o, s, n);
  if (sp.left) pad(o, ' ', fill);
}

// Types narrower than int arrive promoted to int, so they are fetched as int and cut back. The
// list is passed by pointer so that each fetch advances the caller's position.
int64_t signed_arg(Length len, va_list* args) {
  switch (len) {
    case kChar: return (signed char)va_arg(*args, int);
    case kShort: return (short)va_arg(*args, int);
    case kLong: return va_arg(*args, long);
    case kLongLong: return va_arg(*args, long long);
    case kIntMax: return va_arg(*args, intmax_t);
    // Going through intptr_t keeps the sign where size_t has 32 bits: 0xFFFFFFFF becomes -1, not
    // 4294967295.
    case kSize: return (int64_t)(intptr_t)va_arg(*args, size_t);  // ssize_t
    case kPtrDiff: return va_arg(*args, ptrdiff_t);
    default: return va_arg(*args, int);
  }
}

uint64_t unsigned_arg(Length len, va_list* args) {
  switch (len) {
    case kChar: return (unsigned char)va_arg(*args, unsigned);
    case kShort: return (unsigned short)va_arg(*args, unsigned);
    case kLong: return va_arg(*args, unsigned long);
    case kLongLong: return va_arg(*args, unsigned long long);
    case kIntMax: return va_arg(*args, uintmax_t);
    case kSize: return va_arg(*args, size_t);
    case kPtrDiff: return (uint64_t)(uintptr_t)va_arg(*args, ptrdiff_t);
    default: return va_arg(*args, unsigned);
  }
}

// A decimal number of the format (width, precision); stops short of INT_MAX.
int number(const char** f) {
  int v = 0;
  while (**f >= '0' && **f <= '9') {
    // Once v reaches INT_MAX / 10 further digits are skipped but still consumed, so the rest of
    // the directive is parsed from the right place. With a 32-bit int the largest result is
    // 214748363 * 10 + 9 = 2147483639.
    if (v < INT_MAX / 10) v = v * 10 + (**f - '0');
    ++*f;
  }
  // Without any digit this is 0, so "%.d" means precision 0.
  return v;
}

// One conversion at *f (just behind its '%'); *f moves past it.
void conversion(Out* o, const char** f, va_list* args) {
  // Kept at the '%' so that an unsupported directive can be echoed whole.
  const char* begin = *f - 1;
  Directive sp;
  for (;; ++*f) {
    char c = **f;
    if (c == '-') sp.left = true;
    else if (c == '+') sp.plus = true;
    else if (c == ' ') sp.space = true;
    else if (c == '#') sp.alt = true;
    else if (c == '0') sp.zero = true;
    else break;
  }
  if (**f == '*') {
    ++*f;
    int w = va_arg(*args, int);
    // A negative width argument means left alignment with its magnitude; INT_MIN has no positive
    // counterpart and becomes INT_MAX.
    if (w < 0) {
      sp.left = true;
      w = w == INT_MIN ? INT_MAX : -w;
    }
    sp.width = w;
  } else {
    sp.width = number(f);
  }
  if (**f == '.') {
    ++*f;
    if (**f == '*') {
      ++*f;
      int p = va_arg(*args, int);
      sp.precision = p < 0 ? -1 : p;
    } else {
      sp.precision = number(f);
    }
  }
  switch (**f) {
    case 'h':
      ++*f;
      if (**f == 'h') { ++*f; sp.length = kChar; } else sp.length = kShort;
      break;
    case 'l':
      ++*f;
      if (**f == 'l') { ++*f; sp.length = kLongLong; } else sp.length = kLong;
      break;
    case 'j': ++*f; sp.length = kIntMax; break;
    case 'z': ++*f; sp.length = kSize; break;
    case 't': ++*f; sp.length = kPtrDiff; break;
    case 'L': ++*f; sp.length = kLongLong; break;
    default: break;
  }
  char c = **f;
  // A format ending inside a directive leaves *f on the NUL, so the loop in qbx_vformat stops
  // there instead of running past the string.
  if (c != '\0') ++*f;
  switch (c) {
    case 'd':
    case 'i': {
      int64_t v = signed_arg(sp.length, args);
      // Negated as unsigned, because the most negative 64-bit value cannot be negated as signed;
      // its magnitude comes out as 2^63.
      uint64_t m = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
      integer(o, sp, m, v < 0, 10, false, NULL);
      return;
    }
    case 'u': integer(o, sp, unsigned_arg(sp.length, args), false, 10, false, NULL); return;
    case 'o': integer(o, sp, unsigned_arg(sp.length, args), false, 8, false, NULL); return;
    case 'x':
    case 'X': {
      uint64_t v = unsigned_arg(sp.length, args);
      const char* prefix = sp.alt && v != 0 ? (c == 'x' ? "0x" : "0X") : NULL;
      sp.plus = sp.space = false;
      integer(o, sp, v, false, 16, c == 'X', prefix);
      return;
    }
    case 'p': {
      const void* p = va_arg(*args, const void*);
      if (p == NULL) {
        Directive nil = sp;
        nil.precision = -1;
        text(o, nil, "(nil)", 5);
        return;
      }
      integer(o, sp, (uint64_t)(uintptr_t)p, false, 16, false, "0x");
      return;
    }
    case 'c': {
      char ch = (char)va_arg(*args, int);
      text(o, sp, &ch, 1);
      return;
    }
    case 's': {
      const char* s = va_arg(*args, const char*);
      if (s == NULL) s = (sp.precision < 0 || sp.precision >= 6) ? "(null)" : "";
      size_t n = 0;
      // With a precision the string need not end within reach.
      while ((sp.precision < 0 || n < (size_t)sp.precision) && s[n]) ++n;
      text(o, sp, s, n);
      return;
    }
    case '%': emit(o, "%", 1); return;
    case 'n':
      // Writing through an argument is never needed by a diagnostic and is
      // a classic hole; the argument is taken and nothing is stored.
      (void)va_arg(*args, void*);
      return;
    // The double is taken from the list although it is not printed, so that the conversions behind
    // it read their own arguments. "%5.2f" appears in the output as those five characters.
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      (void)va_arg(*args, double);
      emit(o, begin, (size_t)(*f - begin));
      return;
    default:
      // No argument is consumed here, as its type is not known.
      emit(o, begin, (size_t)(*f - begin));
      return;
  }
}

struct Buffer {
  char* out;
  size_t room;  // bytes that may still be stored, the NUL excluded
};

// Stores what fits and drops the rest without reporting it; the formatter keeps running and
// counting.
void to_buffer(void* ctx, const char* s, size_t n) {
  Buffer* b = (Buffer*)ctx;
  size_t k = n < b->room ? n : b->room;
  for (size_t i = 0; i < k; ++i) b->out[i] = s[i];
  b->out += k;
  b->room -= k;
}

}  // namespace

extern "C" {

// Works on a copy of the list: va_list may be an array type, which as a parameter turns into a
// pointer, so &args would not have the type conversion expects.
int qbx_vformat(qbx_sink_fn sink, void* ctx, const char* fmt, va_list args) {
  Out o{sink, ctx, 0};
  va_list ap;
  va_copy(ap, args);
  const char* f = fmt;
  while (*f) {
    const char* run = f;
    while (*f && *f != '%') ++f;
    emit(&o, run, (size_t)(f - run));
    if (*f == '%') {
      ++f;
      conversion(&o, &f, &ap);
    }
  }
  va_end(ap);
  // The sink has already received all output by the time -1 is returned.
  return o.total > (size_t)INT_MAX ? -1 : (int)o.total;
}

int QBX_RT(vsnprintf)(char* out, size_t size, const char* fmt, va_list args) {
  // With size 0 there is no room and no NUL is written, so out is never touched.
  Buffer b{out, size ? size - 1 : 0};
  int n = qbx_vformat(to_buffer, &b, fmt, args);
  // b.out has moved behind the last stored byte, at most to out + size - 1. With size 4, "hello"
  // leaves "hel" and the NUL, and 5 is returned.
  if (size) *b.out = '\0';
  return n;
}

int QBX_RT(snprintf)(char* out, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = QBX_RT(vsnprintf)(out, size, fmt, args);
  va_end(args);
  return n;
}

}  // extern "C"
