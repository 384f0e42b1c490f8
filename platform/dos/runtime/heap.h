/*
 * The runtime's heap over the memory of a host (the DPMI host's 0x0501 on
 * the board): small blocks are cut from arena chunks and kept on one free
 * list in address order, neighbours merged when freed; a big block gets a
 * host block of its own, which goes back to the host when it is freed.
 * Every block is aligned to QBX_HEAP_ALIGN and sits behind a header.
 */
#ifndef QBX_DOS_HEAP_H
#define QBX_DOS_HEAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QBX_HEAP_ALIGN 16
#define QBX_HEAP_ARENA (64u * 1024u)      /* bytes asked of the host per arena */
#define QBX_HEAP_BIG (32u * 1024u)        /* blocks from here on get a host block */

/* The host's memory: `alloc` returns `size` bytes (NULL when it refuses)
 * and a handle to give them back with; `release` gives them back. */
typedef struct qbx_heap_host {
  void* (*alloc)(void* ctx, size_t size, uint32_t* handle);
  void (*release)(void* ctx, void* memory, uint32_t handle);
  void* ctx;
} qbx_heap_host_t;

typedef struct qbx_heap_block qbx_heap_block_t;
typedef struct qbx_heap_region qbx_heap_region_t;

typedef struct qbx_heap {
  qbx_heap_host_t host;
  qbx_heap_block_t* free_list;  /* free arena blocks, lowest address first */
  qbx_heap_region_t* arenas;    /* every arena, so a pointer is known before it is read */
  qbx_heap_region_t* bigs;      /* every live big block */
  size_t arena_bytes;           /* held in arenas (never given back) */
  size_t big_bytes;             /* held in big blocks */
  size_t used_blocks;           /* blocks handed out and not yet freed */
} qbx_heap_t;

void qbx_heap_init(qbx_heap_t* heap, const qbx_heap_host_t* host);
void* qbx_heap_alloc(qbx_heap_t* heap, size_t size);  /* NULL when the host refuses */
/* NULL is ignored, and so is a pointer that is not a live block of the
 * heap's: outside its arenas and big blocks, or with a header that does
 * not check (freed already). Nothing outside the heap's memory is read. */
void qbx_heap_free(qbx_heap_t* heap, void* block);
/* The bytes of the free list, and its number of blocks. */
size_t qbx_heap_free_bytes(const qbx_heap_t* heap, size_t* blocks);

#ifdef __cplusplus
}
#endif

#endif /* QBX_DOS_HEAP_H */
