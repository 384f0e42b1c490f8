/*
 * Counts Ctrl-C and Ctrl-Break on a console. Windows calls the handler on a separate thread, so
 * the count it raises has to be atomic.
 */
#include <windows.h>

#include "tools/qbxload/interrupt.h"

namespace qbxload {
namespace {

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  note_interrupt();
  return TRUE;  // handled: the session ends itself
}

}  // namespace

InterruptWatch::InterruptWatch() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }
InterruptWatch::~InterruptWatch() { ::SetConsoleCtrlHandler(on_console_event, FALSE); }

}  // namespace qbxload
