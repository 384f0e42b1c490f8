// A small USB/IP client over a loopback socket, for the server's tests. It
// sends whatever it is told (also malformed messages) and reads replies
// while it lets the board run, so that the server's polls, the bus and the
// firmware's interrupt handler all move on in board time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/usbip/protocol.h"

namespace usbiptest {

// A TCP connection to 127.0.0.1:port, or -1. Each comes from another
// loopback address (127.1.0.1 on): a fuzzer's millions of short
// connections from one address would use up the host's ephemeral ports
// while their closed connections wait out TIME_WAIT.
int connect_loopback(uint16_t port);

class Client {
 public:
  static constexpr sim::Nanos kWait = 3 * sim::kSecond;  // board time a reply may take
  static constexpr std::chrono::seconds kWallWait{1};     // and the host's time at the least

  Client(sim::Machine& m, uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::span<const uint8_t> bytes);
  // Exactly n bytes, or nullopt when the server closed the connection or
  // nothing came within `wait`.
  std::optional<std::vector<uint8_t>> read(size_t n, sim::Nanos wait = kWait);
  // The server has closed its end (EOF seen within `wait`).
  bool closed_by_server(sim::Nanos wait = kWait);
  // Nothing arrives within `wait` (a URB left pending).
  bool silent_for(sim::Nanos wait);
  void close();

  // ---- the protocol's steps --------------------------------------------------
  std::optional<std::vector<sim::usbip::ExportedDevice>> devlist();
  // The import reply: status and (on success) the device.
  struct Import {
    uint32_t status = 1;
    std::optional<sim::usbip::ExportedDevice> device;
  };
  std::optional<Import> import(const std::string& busid);

  struct Reply {
    sim::usbip::Header header;
    std::vector<uint8_t> data;  // IN data of a RET_SUBMIT
  };
  // Reads one RET_SUBMIT or RET_UNLINK; an IN reply's data follows its header
  // when `in` says so.
  std::optional<Reply> reply(bool in, sim::Nanos wait = kWait);

  uint32_t devid = 0;
  uint32_t next_seqnum = 1;
  // CMD_SUBMIT of a control request on endpoint 0.
  uint32_t submit_control(const uint8_t (&setup)[8], std::span<const uint8_t> out = {});
  // CMD_SUBMIT on endpoint ep (1..15) of direction dir.
  uint32_t submit(uint32_t ep, uint32_t dir, uint32_t length, std::span<const uint8_t> out = {},
                  uint32_t flags = 0, uint32_t interval = 0);
  uint32_t unlink(uint32_t seqnum);

 private:
  sim::Machine& m_;
  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  bool eof_ = false;
  void pump();
  sim::Nanos step(sim::Nanos end) const;
};

}  // namespace usbiptest
