#include <signal.h>

#include "tools/qbxload/interrupt.h"

namespace qbxload {
namespace {

struct sigaction g_previous {};

void on_interrupt(int) { note_interrupt(); }

}  // namespace

InterruptWatch::InterruptWatch() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait in poll ends at once
  ::sigaction(SIGINT, &sa, &g_previous);
}

InterruptWatch::~InterruptWatch() { ::sigaction(SIGINT, &g_previous, nullptr); }

}  // namespace qbxload
