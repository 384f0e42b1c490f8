// The runtime library's heap on the board: sim::Heap counts every block
// against the board's RAM.
#include "platform.h"
#include "sim/board/board.h"
#include "sim/dos/heap.h"

namespace {
sim::Heap& heap() {
  sim::Machine& m = sim::Machine::current();
  m.interrupt_point(m.costs().call);
  return sim::Board::current().heap();
}
}  // namespace

extern "C" {
void* plat_malloc(size_t size) { return heap().allocate(size); }
void plat_free(void* block) {
  if (block) heap().release(block);
}
}
