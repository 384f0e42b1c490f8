// Heap bookkeeping. A block is a 16-byte header and the caller's bytes; the
// header's tag tells a live arena block, a live big block and a free block
// apart, so that a double free or a stray pointer is refused, not followed.
#include "heap.h"

namespace {

constexpr uint32_t kTagUsed = 0x51425855u;  // "UXBQ"
constexpr uint32_t kTagBig = 0x51425842u;   // "BXBQ"
constexpr uint32_t kTagFree = 0x51425846u;  // "FXBQ"

}  // namespace

struct qbx_heap_block {
  size_t size;             // the whole block, header included
  uint32_t tag;
  uint32_t reserved;
  qbx_heap_block_t* next;  // free blocks: the next on the list
};

// At the start of each memory block of the host: an arena's or a big
// block's bounds, on the heap's lists.
struct qbx_heap_region {
  qbx_heap_region_t* next;
  char* start;             // the first block (arena) or the header (big block)
  char* end;
  void* memory;            // as the host gave it
  uint32_t handle;
};

namespace {

constexpr size_t round_up(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

// 16 bytes on the board; the host's tests, with 64-bit pointers, take 32.
constexpr size_t kHeader = round_up(sizeof(qbx_heap_block), QBX_HEAP_ALIGN);
constexpr size_t kRegion = round_up(sizeof(qbx_heap_region), QBX_HEAP_ALIGN);
constexpr size_t kMinBlock = kHeader + QBX_HEAP_ALIGN;  // the smallest block worth a split

char* payload(qbx_heap_block_t* b) { return (char*)b + kHeader; }
qbx_heap_block_t* header_of(void* p) { return (qbx_heap_block_t*)((char*)p - kHeader); }
char* end_of(qbx_heap_block_t* b) { return (char*)b + b->size; }

// Puts a free block on the list in address order and merges it with the
// block behind and the block before when they touch.
void insert_free(qbx_heap_t* h, qbx_heap_block_t* b) {
  b->tag = kTagFree;
  qbx_heap_block_t* prev = NULL;
  qbx_heap_block_t* cur = h->free_list;
  while (cur && (uintptr_t)cur < (uintptr_t)b) {
    prev = cur;
    cur = cur->next;
  }
  b->next = cur;
  if (cur && end_of(b) == (char*)cur) {
    b->size += cur->size;
    b->next = cur->next;
    cur->tag = 0;
  }
  if (prev && end_of(prev) == (char*)b) {
    prev->size += b->size;
    prev->next = b->next;
    b->tag = 0;
  } else if (prev) {
    prev->next = b;
  } else {
    h->free_list = b;
  }
}

// A block of the host with its region record in front; the space behind
// the record, aligned, starts at region->start.
qbx_heap_region_t* host_region(qbx_heap_t* h, size_t bytes) {
  uint32_t handle = 0;
  char* mem = (char*)h->host.alloc(h->host.ctx, bytes, &handle);
  if (!mem) return NULL;
  qbx_heap_region_t* r = (qbx_heap_region_t*)round_up((uintptr_t)mem, alignof(qbx_heap_region_t));
  r->memory = mem;
  r->handle = handle;
  r->start = (char*)round_up((uintptr_t)r + sizeof *r, QBX_HEAP_ALIGN);
  r->end = mem + bytes;
  return r;
}

// A new arena from the host, all of it one free block.
bool grow(qbx_heap_t* h, size_t need) {
  size_t bytes = need + kRegion + 2 * QBX_HEAP_ALIGN > QBX_HEAP_ARENA ? need + kRegion + 2 * QBX_HEAP_ALIGN
                                                                       : QBX_HEAP_ARENA;
  qbx_heap_region_t* r = host_region(h, bytes);
  if (!r) return false;
  r->next = h->arenas;
  h->arenas = r;
  qbx_heap_block_t* b = (qbx_heap_block_t*)r->start;
  b->size = (size_t)(r->end - r->start) & ~(size_t)(QBX_HEAP_ALIGN - 1);
  r->end = r->start + b->size;
  h->arena_bytes += bytes;
  insert_free(h, b);
  return true;
}

qbx_heap_block_t* take_first_fit(qbx_heap_t* h, size_t need) {
  qbx_heap_block_t* prev = NULL;
  for (qbx_heap_block_t* b = h->free_list; b; prev = b, b = b->next) {
    if (b->size < need) continue;
    qbx_heap_block_t* rest_next = b->next;
    if (b->size - need >= kMinBlock) {
      // Split: the front goes to the caller, the rest stays in its place.
      qbx_heap_block_t* rest = (qbx_heap_block_t*)((char*)b + need);
      rest->size = b->size - need;
      rest->tag = kTagFree;
      rest->next = b->next;
      rest_next = rest;
      b->size = need;
    }
    if (prev) prev->next = rest_next;
    else h->free_list = rest_next;
    return b;
  }
  return NULL;
}

}  // namespace

extern "C" {

void qbx_heap_init(qbx_heap_t* heap, const qbx_heap_host_t* host) {
  heap->host = *host;
  heap->free_list = NULL;
  heap->arenas = NULL;
  heap->bigs = NULL;
  heap->arena_bytes = 0;
  heap->big_bytes = 0;
  heap->used_blocks = 0;
}

void* qbx_heap_alloc(qbx_heap_t* h, size_t size) {
  if (size > (size_t)-1 / 2) return NULL;  // no block that big, and no overflow below
  size_t need = round_up(size + kHeader, QBX_HEAP_ALIGN);
  if (need < kMinBlock) need = kMinBlock;  // room for the free-list link once freed
  qbx_heap_block_t* b;
  if (need >= QBX_HEAP_BIG) {
    size_t bytes = need + kRegion + 2 * QBX_HEAP_ALIGN;
    qbx_heap_region_t* r = host_region(h, bytes);
    if (!r) return NULL;
    r->next = h->bigs;
    h->bigs = r;
    b = (qbx_heap_block_t*)r->start;
    b->size = need;
    b->tag = kTagBig;
    h->big_bytes += bytes;
  } else {
    b = take_first_fit(h, need);
    if (!b) {
      if (!grow(h, need)) return NULL;
      b = take_first_fit(h, need);
      if (!b) return NULL;
    }
    b->tag = kTagUsed;
  }
  ++h->used_blocks;
  return payload(b);
}

void qbx_heap_free(qbx_heap_t* h, void* p) {
  if (!p || ((uintptr_t)p & (QBX_HEAP_ALIGN - 1)) != 0) return;
  // A big block is found on its list before anything of it is read: once
  // given back, its memory is the host's.
  for (qbx_heap_region_t** link = &h->bigs; *link; link = &(*link)->next) {
    qbx_heap_region_t* r = *link;
    if (payload((qbx_heap_block_t*)r->start) != p) continue;
    *link = r->next;
    h->big_bytes -= (size_t)(r->end - (char*)r->memory);
    --h->used_blocks;
    h->host.release(h->host.ctx, r->memory, r->handle);
    return;
  }
  bool inside = false;
  for (qbx_heap_region_t* r = h->arenas; r && !inside; r = r->next)
    inside = (uintptr_t)p >= (uintptr_t)r->start + kHeader && (uintptr_t)p < (uintptr_t)r->end;
  if (!inside) return;  // never ours
  qbx_heap_block_t* b = header_of(p);
  if (b->tag != kTagUsed) return;  // freed already, or not the start of a block
  --h->used_blocks;
  insert_free(h, b);
}

size_t qbx_heap_free_bytes(const qbx_heap_t* h, size_t* blocks) {
  size_t bytes = 0, n = 0;
  for (const qbx_heap_block_t* b = h->free_list; b; b = b->next) {
    bytes += b->size;
    ++n;
  }
  if (blocks) *blocks = n;
  return bytes;
}

}  // extern "C"
