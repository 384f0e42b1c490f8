/*
 * Turns the text of a server address into an IPv4 address and port, then opens a listening socket
 * on such a pair; the parser replaces "localhost" with digits because the socket step accepts only
 * dotted addresses.
 */
#include "sim/lines/tcp_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>

namespace sim {

bool parse_tcp_address(const std::string& text, std::string* address, uint16_t* port_out, std::string* error) {
  std::string port = text;
  auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    std::string a = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (a == "localhost") a = "127.0.0.1";
    in_addr parsed{};
    // An empty address fails here too, so ":80" is refused while plain "80" leaves the caller's
    // address alone.
    if (inet_pton(AF_INET, a.c_str(), &parsed) != 1) {
      if (error) *error = "'" + a + "' is not an IPv4 address";
      return false;
    }
    *address = a;
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end-pointer test refuses trailing text such as "80x"; 70000 fits the wider unsigned and is
  // caught by the range test. By now *address may already be overwritten.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    if (error) *error = "'" + port + "' is not a TCP port number";
    return false;
  }
  *port_out = uint16_t(value);
  return true;
}

int listen_tcp(const std::string& address, uint16_t port, int backlog, uint16_t* bound_port,
               const char** failed_step) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  int one = 1;
  const char* step = "socket";
  bool fine = fd >= 0 && inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1;
  if (fine) {
    step = "bind";
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    fine = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  if (fine) {
    step = "listen";
    fine = ::listen(fd, backlog) == 0;
  }
  if (!fine) {
    // close() may change errno, so the failing call's value is put back afterwards.
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    errno = saved;
    if (failed_step) *failed_step = step;
    return -1;
  }
  socklen_t len = sizeof sa;
  // With port 0 the kernel picks the number at bind, so it is read back from the socket.
  if (bound_port) *bound_port = ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? ntohs(sa.sin_port) : port;
  return fd;
}

}  // namespace sim
