/*
 * Accepts USB/IP clients on a TCP socket and tracks which of them holds the exported device. A
 * machine event runs poll(), which asks about the sockets without blocking, polls each connection,
 * removes the closed ones and only then accepts new ones. Connections reach back through hooks
 * that set or clear importer_, and the port reports its changes through port_state(). Each event
 * schedules the next, unless sleeping is on and the poll was idle; wake() then restarts the chain.
 */
#include "sim/usbip/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/lines/tcp_address.h"

namespace sim::usbip {

std::optional<Endpoint> parse_endpoint(const std::string& text, std::string* error) {
  Endpoint e;
  if (!parse_tcp_address(text, &e.address, &e.port, error)) return std::nullopt;
  return e;
}

Server::Server(Machine& m, usb::Device& device, Endpoint where, Report report)
    : m_(m), where_(std::move(where)), report_(std::move(report)) {
  port_ = std::make_unique<DevicePort>(m_, device, report_);
  port_->on_state([this](DevicePort::State s) { port_state(s); });

  const char* step = "socket";
  listen_fd_ = listen_tcp(where_.address, where_.port, 4, &bound_port_, &step);
  if (listen_fd_ < 0) {
    error_ = std::string("cannot listen on ") + where_.address + ":" + std::to_string(where_.port) + " (" + step +
             "): " + std::strerror(errno);
    return;
  }
  schedule_poll(kPollInterval);
}

Server::~Server() {
  if (run_listener_) m_.remove_run_listener(run_listener_);
  if (poll_event_) m_.cancel(poll_event_);
  // Cleared first, so that a state change of the port during the teardown is not taken for a lost
  // import. The connections are built on the port and therefore go before it.
  importer_ = nullptr;
  connections_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  port_.reset();
}

void Server::schedule_poll(Nanos delay) {
  poll_event_ = m_.schedule_in(delay, [this] {
    // The event has fired, so its id is dropped at once; the destructor must not cancel it later.
    poll_event_ = 0;
    poll();
    if (sleep_when_idle_ && idle_)
      asleep_ = true;
    else
      schedule_poll(kPollInterval);
  });
}

void Server::sleep_when_idle(bool on) {
  sleep_when_idle_ = on;
  if (on && !run_listener_) run_listener_ = m_.on_run([this] { wake(); });
  if (!on) wake();
}

void Server::wake() {
  if (!asleep_ || listen_fd_ < 0) return;
  asleep_ = false;
  // The poll runs first thing, then every frame until one finds nothing.
  schedule_poll(0);
}

void Server::port_state(DevicePort::State s) {
  if (s == DevicePort::State::kReady) {
    report_("bus id " + port_->busid());
  } else if (importer_) {
    // The device left the port under the client: its connection ends.
    drop_import_ = true;
    wake();
  }
}

void Server::accept_new() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // A client beyond the eighth is accepted and closed at once: left in the queue, it would keep
    // the listening socket readable and the server from going idle.
    if (connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    int one = 1;
    // Requests and replies are small and answer each other: no coalescing.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    std::string name = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
    Connection::Hooks hooks;
    hooks.report = report_;
    hooks.import_free = [this] { return importer_ == nullptr; };
    // The connection does not exist yet when its hooks are made, so this one finds it later by its
    // peer name.
    hooks.import_changed = [this, name](bool on) {
      if (on) {
        ++imports_;
        for (auto& k : connections_)
          if (k->peer() == name) importer_ = k.get();
        return;
      }
      // Cleared before disconnect(), so that port_state() sees no importer and does not ask for
      // another close.
      importer_ = nullptr;
      report_("detached " + name);
      // The device leaves the client's bus; the server takes it back.
      port_->disconnect();
    };
    connections_.push_back(std::make_unique<Connection>(fd, name, *port_, std::move(hooks)));
  }
}

void Server::poll() {
  if (listen_fd_ < 0) return;
  // One system call a frame looks at every socket.
  std::vector<pollfd>& fds = fds_;
  fds.clear();
  fds.push_back({listen_fd_, POLLIN, 0});
  // POLLOUT is asked for only with output waiting: a quiet socket is normally writable and would
  // make every poll look active.
  for (const auto& c : connections_) fds.push_back({c->fd(), short(POLLIN | (c->wants_output() ? POLLOUT : 0)), 0});
  idle_ = false;
  if (::poll(fds.data(), nfds_t(fds.size()), 0) < 0) return;
  bool active = drop_import_;
  for (const pollfd& p : fds) active = active || p.revents != 0;
  if (drop_import_) {
    drop_import_ = false;
    if (importer_) importer_->close("the device left the bus");
  }
  // Entry i + 1 of fds belongs to connection i, so connections may be added or removed only after
  // this loop.
  for (size_t i = 0; i < connections_.size(); ++i) {
    bool readable = i + 1 < fds.size() && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR));
    connections_[i]->poll(readable);
  }
  std::erase_if(connections_, [this](const std::unique_ptr<Connection>& c) {
    if (!c->closed()) return false;
    if (importer_ == c.get()) importer_ = nullptr;
    return true;
  });
  // New clients are taken once the ones that left meanwhile are gone, so
  // that those do not fill the server's places.
  if (fds[0].revents & POLLIN) accept_new();
  for (const auto& c : connections_) active = active || c->wants_output();
  idle_ = !active;
}

}  // namespace sim::usbip
