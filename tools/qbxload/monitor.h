// The monitor: after an upload, qbxload stays on the port as a terminal
// would, showing what the user program sends and sending it what is typed,
// until Ctrl-C or the end of --monitor-time. A port that goes away (the
// board's USB device comes back once the user program opens it) is opened
// again when it reappears.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>

#include "tools/qbxload/serial_port.h"

namespace qbxload {

struct MonitorSettings {
  std::optional<std::chrono::milliseconds> duration;  // none: until Ctrl-C
  bool quiet = false;                                 // no words of our own on stderr
  bool forward_input = true;                          // send standard input to the board
};

// Takes over `port` (open, or closed when it is to be opened first). The
// exit status: 0 when time ran out or on Ctrl-C, 4 when the port failed.
int run_monitor(SerialPort& port, const std::string& path, const MonitorSettings& settings);

}  // namespace qbxload
