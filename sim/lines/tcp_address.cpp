#include "sim/lines/tcp_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
    if (inet_pton(AF_INET, a.c_str(), &parsed) != 1) {
      if (error) *error = "'" + a + "' is not an IPv4 address";
      return false;
    }
    *address = a;
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    if (error) *error = "'" + port + "' is not a TCP port number";
    return false;
  }
  *port_out = uint16_t(value);
  return true;
}

}  // namespace sim
