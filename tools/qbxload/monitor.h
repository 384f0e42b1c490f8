// The monitor: after an upload, qbxload stays on the port as a terminal
// would, showing what the user program sends and sending it what is typed,
// until Ctrl-C or the end of --monitor-time. A port that goes away (the
// board's USB device comes back once the user program opens it) is opened
// again when it reappears. Right after a session the boot loader is still
// on the bus, handing over: what is typed then would reach it, not the user
// program, so it waits for the program's port.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>

#include "tools/qbxload/serial_port.h"

namespace qbxload {

// How long typed input waits after a session for a port that does not go
// away: a board hands over in well under a second of its time.
inline constexpr std::chrono::milliseconds kHandOverWait{3000};

struct MonitorSettings {
  std::optional<std::chrono::milliseconds> duration;  // none: until Ctrl-C
  bool quiet = false;                                 // no words of our own on stderr
  bool forward_input = true;                          // send standard input to the board
  // Set when a session has just ended: the boot loader hands over and its
  // USB device leaves the bus. Typed input waits until the port has gone
  // and come back, or for this long while it stays (the virtual board's pty
  // outlives the device).
  std::optional<std::chrono::milliseconds> hand_over_wait;
};

// Takes over `port` (open, or closed when it is to be opened first). The
// exit status: 0 when time ran out or on Ctrl-C, 4 when the port failed.
int run_monitor(SerialPort& port, const std::string& path, const MonitorSettings& settings);

}  // namespace qbxload
