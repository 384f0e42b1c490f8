/*
 * Common services of the library: the millisecond time base and busy-wait
 * delays, the time-stamp counter, the application's error-message channel
 * with its last-error record.
 *
 * Every module also has its own private error printer, err_print(fmt, ...),
 * a static function of identical body in each module's source file: it
 * writes the formatted text to the standard error stream and flushes it.
 * Its formats begin with "%s: " (the reporting function's name) and end
 * with a newline.
 */
#ifndef QBX_LIB_COMMON_H
#define QBX_LIB_COMMON_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ERR_MSGBUF_SIZE 512

/* Where errmsg and errmsg_exit write; NULL silences them. Starts as the
 * standard error stream. */
extern FILE* ERR_outputDevice;
/* The last message recorded by err_SetMsg and its type code. */
extern char ERR_MsgBuf[ERR_MSGBUF_SIZE];
extern int ERR_Type;

int zulio_GetErrCode(void);
char* zulio_GetErrMsg(void);

/* Time-stamp counter: all 64 bits, and the low half. */
uint64_t getclocks64(void);
uint32_t getclocks(void);

/* Milliseconds since the first call; wraps after 2^32 ms. */
uint32_t timer_nowtime(void);
/* Busy-waits. delay_us counts 999 time-stamp ticks as one microsecond. */
void delay_us(uint32_t us);
void delay_ms(uint32_t ms);

/* Records a message (cut to fit ERR_MsgBuf) and its type code. */
void err_SetMsg(int type, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Writes to ERR_outputDevice and flushes it; nothing when it is NULL. */
void errmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* As errmsg, then ends the program with status 2. */
void errmsg_exit(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));

/* name NULL drops the messages; otherwise the file is created (truncated).
 * False when it cannot be opened; the standard error stream is used then. */
bool err_SetLogFile(const char* name);
void err_CloseLogFile(void);

/* DOS's own critical-error handler (INT 24h) asks "Abort, Retry, Fail?" on
 * the console and waits for a key: on a board without a keyboard a disk
 * error (drive not ready, write-protected, a sector that cannot be read)
 * stops the program there for good. err_CriticalFailOn installs a handler
 * in conventional memory that answers "fail", so that the DOS call returns
 * its error instead; true when it is on (already, or now), false when the
 * DPMI host refuses memory or the vector (nothing changed then).
 * err_CriticalFailOff puts the previous handler back and frees the memory:
 * call it before the program starts another one and before it ends. */
bool err_CriticalFailOn(void);
void err_CriticalFailOff(void);

#ifdef __cplusplus
}
#endif

#endif /* QBX_LIB_COMMON_H */
