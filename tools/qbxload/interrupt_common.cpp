/*
 * Keeps one process-wide count of interrupts, which a signal handler raises and ordinary code
 * polls and clears without a lock.
 */
#include <atomic>

#include "tools/qbxload/interrupt.h"

namespace qbxload {
namespace {
std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted from a signal handler");
}  // namespace

int interrupt_count() { return g_interrupts.load(); }
void note_interrupt() { g_interrupts.fetch_add(1); }
void clear_interrupts() { g_interrupts.store(0); }

}  // namespace qbxload
