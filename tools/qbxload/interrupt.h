// Ctrl-C: counted by the system's handler and acted on by the session at
// its next wait, so that an upload cut off by the user ends the board's
// session where the protocol allows and says what happened.
#pragma once

namespace qbxload {

class InterruptWatch {
 public:
  InterruptWatch();   // installs the handler (SIGINT; Ctrl-C and Ctrl-Break on a console)
  ~InterruptWatch();  // restores what was there
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
};

int interrupt_count();   // Ctrl-C presses since the last clear
void note_interrupt();   // what the handler does; tests call it themselves
void clear_interrupts();

}  // namespace qbxload
