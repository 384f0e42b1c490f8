// Ring queues shared between one interrupt handler and the main flow.
//
// The full and empty tests at the start of push, pop and peek read `count`
// before interrupts are disabled: each queue has one producer and one
// consumer, so only the other side can change it, and only in the direction
// that keeps the test true.
#include <string.h>

#include "io.h"
#include "queue.h"

static bool locked = false;

extern "C" {

QUEUE_t* CreateBufQueue(int size, int dsize) {
  // The byte size must fit the 32-bit fields: a product that overflowed
  // would give a buffer smaller than the queue writes.
  if (size < 0 || dsize < 0 || (dsize > 0 && size > INT32_MAX / dsize)) return NULL;
  QUEUE_t* q = (QUEUE_t*)ker_Malloc(sizeof(QUEUE_t));
  if (q == NULL) return NULL;
  q->data = (uint8_t*)ker_Malloc((uint32_t)size * (uint32_t)dsize);
  if (q->data == NULL) {
    ker_Mfree(q);
    return NULL;
  }
  io_DisableINT();
  q->head = q->tail = q->count = 0;
  q->size = size;
  q->dsize = dsize;
  q->bufsize = size * dsize;
  q->nearly_full_level = (size / 4) * 3;
  q->empty = 1;
  q->full = 0;
  q->nearly_full = 0;
  q->scratch = 0;
  io_RestoreINT();
  if (!locked) lock_queue_functions();
  return q;
}

QUEUE_t* CreateQueue(int size) { return CreateBufQueue(size, 1); }

void DestoryQueue(QUEUE_t* q) {
  if (q == NULL) return;
  if (q->data != NULL) ker_Mfree(q->data);
  ker_Mfree(q);
}

void ClearQueue(QUEUE_t* q) {
  if (q == NULL) return;
  io_DisableINT();
  q->count = q->tail = q->head = 0;
  q->empty = 1;
  q->full = 0;
  q->nearly_full = 0;
  io_RestoreINT();
}
void ClearQueue_end(void) {}

bool PushBufQueue(QUEUE_t* q, const void* src) {
  if (q->count >= q->size) return false;
  io_DisableINT();
  memcpy(q->data + q->tail, src, (size_t)q->dsize);
  q->tail += q->dsize;
  if (q->tail > q->bufsize - q->dsize) q->tail = 0;
  q->count += 1;
  q->empty = 0;
  if (q->count >= q->nearly_full_level) q->nearly_full = 1;
  if (q->count >= q->size) q->full = 1;
  io_RestoreINT();
  return true;
}
void PushBufQueue_end(void) {}

bool PopBufQueue(QUEUE_t* q, void* dst) {
  if (q->count == 0) return false;
  io_DisableINT();
  memcpy(dst, q->data + q->head, (size_t)q->dsize);
  q->head += q->dsize;
  if (q->head > q->bufsize - q->dsize) q->head = 0;
  q->count -= 1;
  if (q->count < q->size) q->full = 0;
  if (q->count < q->nearly_full_level) q->nearly_full = 0;
  if (q->count == 0) q->empty = 1;
  io_RestoreINT();
  return true;
}
void PopBufQueue_end(void) {}

bool PeekBufQueue(QUEUE_t* q, void* dst) {
  if (q->count == 0) return false;
  io_DisableINT();
  memcpy(dst, q->data + q->head, (size_t)q->dsize);
  io_RestoreINT();
  return true;
}
void PeekBufQueue_end(void) {}

// The byte forms work on queues of one-byte elements only. They do the
// field updates of PushBufQueue and PopBufQueue in place, inside their own
// critical section instead of a second one nested in it, and store a byte
// instead of calling a copy: the receive paths pay this once per byte.
// On a queue of larger elements they refuse: copying a whole element
// through the one-byte scratch would read and write the record behind it.
bool PushQueue(QUEUE_t* q, int value) {
  io_DisableINT();
  q->scratch = (uint8_t)value;
  bool ok;
  if (q->dsize != 1 || q->count >= q->size) {
    ok = false;
  } else {
    int32_t tail = q->tail;
    q->data[tail] = q->scratch;
    q->tail = tail + 1 < q->bufsize ? tail + 1 : 0;
    int32_t count = q->count + 1;
    q->count = count;
    q->empty = 0;
    if (count >= q->nearly_full_level) q->nearly_full = 1;
    if (count >= q->size) q->full = 1;
    ok = true;
  }
  io_RestoreINT();
  return ok;
}
void PushQueue_end(void) {}

int PopQueue(QUEUE_t* q) {
  io_DisableINT();
  int result;
  if (q->dsize != 1 || q->count == 0) {
    result = -1;
  } else {
    int32_t head = q->head;
    q->scratch = q->data[head];
    q->head = head + 1 < q->bufsize ? head + 1 : 0;
    int32_t count = q->count - 1;
    q->count = count;
    if (count < q->size) q->full = 0;
    if (count < q->nearly_full_level) q->nearly_full = 0;
    if (count == 0) q->empty = 1;
    result = (int)q->scratch;
  }
  io_RestoreINT();
  return result;
}
void PopQueue_end(void) {}

int PeekQueue(QUEUE_t* q) {
  io_DisableINT();
  int result;
  if (q->dsize != 1 || q->count == 0) {
    result = -1;
  } else {
    q->scratch = q->data[q->head];
    result = (int)q->scratch;
  }
  io_RestoreINT();
  return result;
}
void PeekQueue_end(void) {}

int queue_push_bytes(QUEUE_t* q, const uint8_t* src, int n) {
  if (n <= 0) return 0;
  io_DisableINT();
  q->scratch = src[n - 1];  // as the last of n PushQueue calls leaves it
  int stored = 0;
  if (q->dsize == 1 && q->count < q->size) {
    stored = q->size - q->count < n ? q->size - q->count : n;
    // At most two runs: up to the end of the storage, then from its start.
    int32_t first = q->bufsize - q->tail < stored ? q->bufsize - q->tail : stored;
    memcpy(q->data + q->tail, src, (size_t)first);
    memcpy(q->data, src + first, (size_t)(stored - first));
    q->tail = q->tail + stored < q->bufsize ? q->tail + stored : stored - first;
    int32_t count = q->count + stored;
    q->count = count;
    q->empty = 0;
    // The flags only ever get set on the way up, so testing the final count
    // gives what testing after each byte would.
    if (count >= q->nearly_full_level) q->nearly_full = 1;
    if (count >= q->size) q->full = 1;
  }
  io_RestoreINT();
  return stored;
}
void queue_push_bytes_end(void) {}

int queue_pop_bytes_masked(QUEUE_t* q, uint8_t* dst, int n) {
  if (n <= 0 || q->dsize != 1 || q->count == 0) return 0;
  const int taken = q->count < n ? q->count : n;
  // At most two runs: up to the end of the storage, then from its start.
  const int32_t head = q->head;
  const int32_t first = q->bufsize - head < taken ? q->bufsize - head : taken;
  memcpy(dst, q->data + head, (size_t)first);
  memcpy(dst + first, q->data, (size_t)(taken - first));
  q->head = head + taken < q->bufsize ? head + taken : taken - first;
  q->scratch = dst[taken - 1];  // as the last of the PopQueue calls leaves it
  const int32_t count = q->count - taken;
  q->count = count;
  // The flags only ever get cleared on the way down, so testing the final
  // count gives what testing after each byte would.
  if (count < q->size) q->full = 0;
  if (count < q->nearly_full_level) q->nearly_full = 0;
  if (count == 0) q->empty = 1;
  return taken;
}
void queue_pop_bytes_masked_end(void) {}

bool QueueEmpty(QUEUE_t* q) { return q->empty != 0; }
void QueueEmpty_end(void) {}

bool QueueFull(QUEUE_t* q) { return q->full != 0; }
void QueueFull_end(void) {}

bool QueueNearlyFull(QUEUE_t* q) { return q->nearly_full != 0; }
void QueueNearlyFull_end(void) {}

void lock_queue_functions(void) {
  // The results are not looked at: a routine that cannot be locked still
  // works, it may only be paged out.
  DPMI_LOCK_CODE(ClearQueue);
  DPMI_LOCK_CODE(PushQueue);
  DPMI_LOCK_CODE(PushBufQueue);
  DPMI_LOCK_CODE(PopQueue);
  DPMI_LOCK_CODE(PopBufQueue);
  DPMI_LOCK_CODE(PeekQueue);
  DPMI_LOCK_CODE(PeekBufQueue);
  DPMI_LOCK_CODE(queue_push_bytes);
  DPMI_LOCK_CODE(queue_pop_bytes_masked);  // the bulk IN handler's
  DPMI_LOCK_CODE(QueueEmpty);
  DPMI_LOCK_CODE(QueueFull);
  DPMI_LOCK_CODE(QueueNearlyFull);
  locked = true;
}

}  // extern "C"
