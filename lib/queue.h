/*
 * Ring queues between an interrupt handler and the main flow: a fixed
 * capacity FIFO of fixed-size elements in locked memory, with single-byte
 * and whole-element forms of push, pop and peek and sticky empty, full and
 * nearly-full flags that a handler can test cheaply.
 *
 * Each queue has one producer and one consumer. Every change of the indices
 * and flags happens with interrupts disabled; drivers may read `count` and
 * `size` directly for the fill level.
 */
#ifndef QBX_LIB_QUEUE_H
#define QBX_LIB_QUEUE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QUEUE_t {
  int32_t head;              /* byte offset in data of the oldest element */
  int32_t tail;              /* byte offset in data where the next one goes */
  int32_t count;             /* elements held */
  int32_t size;              /* capacity in elements */
  int32_t dsize;             /* element size in bytes */
  int32_t bufsize;           /* size * dsize */
  int32_t nearly_full_level; /* (size / 4) * 3 */
  uint8_t empty;             /* count == 0 */
  uint8_t full;              /* count >= size */
  uint8_t nearly_full;       /* count >= nearly_full_level */
  uint8_t scratch;           /* the element of the single-byte forms */
  uint8_t* data;             /* bufsize bytes from ker_Malloc */
} QUEUE_t;

QUEUE_t* CreateBufQueue(int size, int dsize);
QUEUE_t* CreateQueue(int size); /* CreateBufQueue(size, 1) */
void DestoryQueue(QUEUE_t* q);

bool PushBufQueue(QUEUE_t* q, const void* src);
bool PopBufQueue(QUEUE_t* q, void* dst);
bool PeekBufQueue(QUEUE_t* q, void* dst);

/* Single-byte forms, for queues of element size 1; -1 when empty. */
bool PushQueue(QUEUE_t* q, int value);
int PopQueue(QUEUE_t* q);
int PeekQueue(QUEUE_t* q);

/* Stores up to n bytes from src, in order, into a queue of one-byte
 * elements: the result and the queue afterwards are those of n PushQueue
 * calls, done in one critical section. Returns the number stored, fewer
 * than n when the queue fills (0 for other element sizes). For the
 * drivers' receive paths, which get their bytes a packet at a time. */
int queue_push_bytes(QUEUE_t* q, const uint8_t* src, int n);

/* PopQueue for a caller that already holds interrupts disabled (a
 * task-level read whose own critical section covers the pop): the same
 * result and field updates, without a second section nested in the
 * caller's. Handlers call PopQueue, whose code is locked. */
static inline int queue_pop_byte_masked(QUEUE_t* q) {
  if (q->dsize != 1 || q->count == 0) return -1;
  int32_t head = q->head;
  q->scratch = q->data[head];
  q->head = head + 1 < q->bufsize ? head + 1 : 0;
  int32_t count = q->count - 1;
  q->count = count;
  if (count < q->size) q->full = 0;
  if (count < q->nearly_full_level) q->nearly_full = 0;
  if (count == 0) q->empty = 1;
  return (int)q->scratch;
}

/* Takes up to n bytes, oldest first, out of a queue of one-byte elements,
 * for a caller that already holds interrupts disabled: the result and the
 * queue afterwards are those of n PopQueue calls (stopping at the first
 * that finds it empty). Returns the number taken (0 for other element
 * sizes). For task-level reads that take every waiting byte at once. */
int queue_pop_bytes_masked(QUEUE_t* q, uint8_t* dst, int n);

void ClearQueue(QUEUE_t* q);
bool QueueEmpty(QUEUE_t* q);
bool QueueFull(QUEUE_t* q);
bool QueueNearlyFull(QUEUE_t* q);

/* Locks the code that handlers call; done by the first CreateBufQueue. */
void lock_queue_functions(void);

/* Empty markers that end the locked routines' code. */
void ClearQueue_end(void);
void PushQueue_end(void);
void PushBufQueue_end(void);
void PopQueue_end(void);
void PopBufQueue_end(void);
void PeekQueue_end(void);
void PeekBufQueue_end(void);
void queue_push_bytes_end(void);
void queue_pop_bytes_masked_end(void);
void QueueEmpty_end(void);
void QueueFull_end(void);
void QueueNearlyFull_end(void);

#ifdef __cplusplus
}
#endif

#endif /* QBX_LIB_QUEUE_H */
