// "[ADDR:]PORT" of a TCP server the board offers to programs on the host
// (the USB/IP export, the debugger's server). ADDR is an IPv4 address in
// dots, or "localhost"; without it the server listens on 127.0.0.1 only.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// True with *address and *port set (*address untouched when the text names
// none); false with *error saying what is wrong.
bool parse_tcp_address(const std::string& text, std::string* address, uint16_t* port, std::string* error);

}  // namespace sim

namespace sim {

// A non-blocking listening socket on `address`:`port` (port 0: any free
// one, *bound_port says which). -1 on failure, errno kept and *failed_step
// naming the call that failed ("socket", "bind", "listen").
int listen_tcp(const std::string& address, uint16_t port, int backlog, uint16_t* bound_port,
               const char** failed_step);

}  // namespace sim
