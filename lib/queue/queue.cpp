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

bool PushQueue(QUEUE_t* q, int value) {
  io_DisableINT();
  q->scratch = (uint8_t)value;
  bool ok = PushBufQueue(q, &q->scratch);
  io_RestoreINT();
  return ok;
}
void PushQueue_end(void) {}

int PopQueue(QUEUE_t* q) {
  io_DisableINT();
  int result = PopBufQueue(q, &q->scratch) ? (int)q->scratch : -1;
  io_RestoreINT();
  return result;
}
void PopQueue_end(void) {}

int PeekQueue(QUEUE_t* q) {
  io_DisableINT();
  int result = PeekBufQueue(q, &q->scratch) ? (int)q->scratch : -1;
  io_RestoreINT();
  return result;
}
void PeekQueue_end(void) {}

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
  DPMI_LOCK_CODE(QueueEmpty);
  DPMI_LOCK_CODE(QueueFull);
  DPMI_LOCK_CODE(QueueNearlyFull);
  locked = true;
}

}  // extern "C"
