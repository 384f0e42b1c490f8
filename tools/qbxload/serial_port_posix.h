// POSIX only: a SerialPort over a descriptor that is already open (a socket
// pair, a pty), for tests and fuzzers that play the board themselves.
#pragma once

#include "tools/qbxload/serial_port.h"

namespace qbxload {

// `owned`: the port closes the descriptor when it is closed.
SerialPort serial_port_from_descriptor(int fd, bool owned);

}  // namespace qbxload
