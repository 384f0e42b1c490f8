/*
 * Serves one debugger at a time over a socket, working only inside the calls made on it. While the
 * CPU runs, stop_requested polls for a new connection or Ctrl-C; once it has stopped, stopped
 * blocks and answers packets until one of them resumes the CPU or the connection goes. Bytes pass
 * from receive through the PacketReader into events_; stopped takes them out one by one, dispatch
 * picks a handler by prefix, and its Answer carries a reply, a Resume, both or neither. The
 * handlers share stop_, the stop being reported, and target_, which is set only while stopped
 * runs.
 */
#include "sim/emu/gdb/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/emu/gdb/target_xml.h"
#include "sim/lines/tcp_address.h"

namespace sim::emu::gdb {
namespace {

// The error numbers of the replies (the debugger shows them, nothing more).
constexpr int kEFault = 0x0E;   // memory the program cannot reach
constexpr int kEInval = 0x16;   // a malformed packet
constexpr int kENoSpc = 0x1C;   // no room for another breakpoint or watchpoint
constexpr int kEPerm = 0x01;    // the CPU refused the value

// The largest memory read answered at once: its hex fills one packet.
constexpr size_t kMaxRead = (kMaxPacket - 8) / 2;

// The mask keeps the result at two digits, so it fits the buffer with its terminator: -1 gives
// "ff".
std::string hex_byte(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02x", v & 0xFF);
  return b;
}

// No leading zeros, most significant digit first: 0x1f40 gives "1f40". Register contents go
// through to_hex instead, in memory order.
std::string hex_u32(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// "ADDR,LENGTH" in hex.
bool address_length(std::string_view s, uint32_t* address, uint32_t* length) {
  // The outputs are written only when both numbers parse: "1f40,4" gives 0x1f40 and 4, while
  // "1f40," fails because parse_hex refuses an empty text.
  size_t comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  auto a = parse_hex(s.substr(0, comma));
  auto n = parse_hex(s.substr(comma + 1));
  if (!a || !n) return false;
  *address = *a;
  *length = *n;
  return true;
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(const std::string& text, std::string* error) {
  ListenAddress e;
  if (!parse_tcp_address(text, &e.address, &e.port, error)) return std::nullopt;
  return e;
}

// A failure to listen does not throw. It is kept as text in error_, with errno read right after
// the call before anything can change it.
Server::Server(const ListenAddress& where, Report report) : where_(where), report_(std::move(report)) {
  const char* step = "socket";
  listen_fd_ = listen_tcp(where_.address, where_.port, 2, &port_, &step);
  if (listen_fd_ < 0)
    error_ = std::string("cannot listen for a debugger on ") + where_.address + ":" + std::to_string(where_.port) +
             ": " + step + ": " + std::strerror(errno);
}

// Takes over a socket that is already connected; the destructor closes it. Being fresh, the
// debugger gets the CPU stopped at the next stop_requested.
Server::Server(int connected_fd, Report report) : report_(std::move(report)), client_fd_(connected_fd) {
  fresh_ = connected_fd >= 0;
}

Server::~Server() {
  if (client_fd_ >= 0) ::close(client_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// ------------------------------------------------------------ sockets ----
void Server::accept_debugger() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  // Nothing has changed yet, so wait_for_debugger simply polls again.
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  client_fd_ = fd;
  // Nothing of an earlier connection may leak into this one: half a packet in the reader, a reply
  // that a '-' would send again, or the no-acknowledgement mode, which each debugger has to ask
  // for anew.
  reader_ = PacketReader{};
  events_.clear();
  last_sent_.clear();
  acks_ = true;
  running_ = false;
  swbreak_ = false;
  // Makes stop_requested return true until the next stop is served.
  fresh_ = true;
  interrupt_ = false;
  char a[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, a, sizeof a);
  if (report_) report_("debugger attached from " + std::string(a) + ":" + std::to_string(ntohs(peer.sin_port)));
}

// One debugger at a time: another one is told no by a closed connection.
void Server::refuse_others() {
  if (listen_fd_ < 0) return;
  // Takes connections until accept4 fails, so the listening socket must be non-blocking; otherwise
  // this would hang once the queue is empty.
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    if (report_) report_("refused a second debugger");
  }
}

void Server::drop_debugger(const std::string& why) {
  // A second call does nothing, so several error paths may end here and the reason is still
  // reported once.
  if (client_fd_ < 0) return;
  ::close(client_fd_);
  client_fd_ = -1;
  running_ = false;
  fresh_ = false;
  interrupt_ = false;
  // Packets still queued from the lost connection must not be carried out. This is also what ends
  // the inner loop of stopped after a failed send.
  events_.clear();
  if (report_) report_(why);
}

bool Server::wait_for_debugger() {
  while (client_fd_ < 0) {
    // With neither a client nor a listening socket nobody can ever connect, so waiting would not
    // end.
    if (listen_fd_ < 0) return false;
    pollfd p{listen_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) accept_debugger();
  }
  return true;
}

// False means the debugger is gone. True means it is still connected: with wait set some bytes
// were read, though perhaps not a whole packet; without wait there may have been nothing to read.
bool Server::receive(bool wait) {
  if (client_fd_ < 0) return false;
  while (true) {
    pollfd p[2] = {{client_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // The listening socket is watched as well, so that a second debugger is turned away even
    // during a long wait at a stop.
    int n = ::poll(p, listen_fd_ >= 0 ? 2 : 1, wait ? -1 : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      drop_debugger("debugger lost: " + std::string(std::strerror(errno)));
      return false;
    }
    if (n > 0 && listen_fd_ >= 0 && (p[1].revents & POLLIN)) refuse_others();
    // A wake-up by the listening socket alone ends here too, and a waiting call goes back to poll.
    // Hang-up and error count as readable, so that recv finds out about them.
    if (n == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (wait) continue;
      return true;
    }
    uint8_t buf[4096];
    // Never blocks, even if poll reported data that is no longer there; stop_requested has to
    // return to the CPU promptly.
    ssize_t got = ::recv(client_fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (wait) continue;
      return true;
    }
    // Zero is an orderly close by the other side.
    if (got <= 0) {
      drop_debugger("debugger left");
      return false;
    }
    reader_.feed(buf, size_t(got), events_);
    return true;
  }
}

void Server::send_raw(const std::string& bytes) {
  size_t done = 0;
  while (client_fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
    // that would end the process. send may take only part of the bytes; the loop goes on from
    // there.
    ssize_t n = ::send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The socket buffer is full: waits up to a second for room, then tries again.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{client_fd_, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n <= 0) {
      drop_debugger("debugger lost: " + std::string(std::strerror(errno)));
      return;
    }
    done += size_t(n);
  }
}

void Server::send(std::string_view payload) {
  // Kept before sending, so that a '-' from the debugger can have the same frame again. Single
  // acknowledgement bytes go through send_raw and do not replace it.
  last_sent_ = frame(payload);
  send_raw(last_sent_);
}

void Server::console(const std::string& text) {
  // In pieces that fit a packet.
  for (size_t at = 0; at < text.size(); at += kMaxRead - 1) send("O" + to_hex(std::string_view(text).substr(at, kMaxRead - 1)));
}

// ------------------------------------------------------- engine side ----
bool Server::stop_requested() {
  // With nobody connected this looks for a new debugger without blocking, and one accepted here
  // asks for a stop at once.
  if (client_fd_ < 0) {
    if (listen_fd_ < 0) return false;
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) accept_debugger();
    return fresh_;
  }
  if (!receive(false)) return false;
  // While the CPU runs the debugger sends nothing but Ctrl-C; packets wait
  // for the stop.
  for (auto it = events_.begin(); it != events_.end();) {
    // Only the interrupts are taken out; the other events keep their order and are served first by
    // the next stopped.
    if (it->kind == Event::Kind::kInterrupt) {
      interrupt_ = true;
      it = events_.erase(it);
    } else {
      ++it;
    }
  }
  // Stays true from call to call until stopped clears both flags.
  return fresh_ || interrupt_;
}

// Builds the text for both uses: the unasked report when a running CPU stops, and the answer to
// '?'.
std::string Server::stop_reply(const Stop& s) const {
  switch (s.why) {
    case Stop::Why::kExited:
      return "W" + hex_byte(unsigned(s.status));
    case Stop::Why::kTerminated:
      return "X" + hex_byte(s.signal);
    case Stop::Why::kBreakpoint:
      // The named reason is sent only to a debugger that announced "swbreak+" in its qSupported;
      // others get a plain SIGTRAP.
      if (swbreak_) return std::string("T05") + (s.kind == BreakKind::kHardware ? "hwbreak:;" : "swbreak:;") + "thread:1;";
      return "T05thread:1;";
    case Stop::Why::kWatch: {
      // A write to a watched 0x1f40 gives "T05watch:1f40;thread:1;".
      const char* k = s.kind == BreakKind::kWrite ? "watch" : s.kind == BreakKind::kRead ? "rwatch" : "awatch";
      return "T05" + std::string(k) + ":" + hex_u32(s.address) + ";thread:1;";
    }
    case Stop::Why::kSignal:
    case Stop::Why::kFault:
      return "T" + hex_byte(s.signal) + "thread:1;";
  }
  return "S05";
}

Resume Server::stopped(const Stop& stop, DebugTarget& target) {
  // Without a debugger the CPU is told to run on at once.
  if (client_fd_ < 0) return Resume{Resume::How::kDetach};
  // A copy, because '?' may ask for it later and the signal may be changed below. A Ctrl-C that
  // coincides with a breakpoint or a fault keeps that reason; a plain stop is reported as "T02".
  stop_ = stop;
  if (fresh_ || interrupt_) {
    // A stop the debugger asked for: it learns of it when it asks (a new
    // debugger) or at once (Ctrl-C).
    if (interrupt_ && stop_.why == Stop::Why::kSignal) stop_.signal = kSigInt;
  }
  // Handlers use target_ without a check, so it must be set before the first dispatch, and it is
  // cleared on each way out because the reference is good for this call only.
  target_ = &target;
  // A stop is reported unasked only after a continue or step, which the debugger is still waiting
  // on. To a new debugger it would be an unexpected packet. The console text goes first, because
  // the stop reply ends that wait.
  if (running_) {
    if (!stop_.text.empty()) console(stop_.text + "\n");
    send(stop_reply(stop_));
    running_ = false;
  }
  fresh_ = false;
  interrupt_ = false;
  if (stop_.why == Stop::Why::kExited || stop_.why == Stop::Why::kTerminated) {
    target_ = nullptr;
    drop_debugger(stop_.why == Stop::Why::kExited ? "the program ended; debugger detached"
                                                  : "the program was ended; debugger detached");
    return Resume{Resume::How::kDetach};
  }
  while (true) {
    // Events queued while the CPU ran are served before anything new is read.
    if (events_.empty() && !receive(true)) break;
    while (!events_.empty()) {
      // Moved out before it is handled: the handlers get views into e.payload, and a drop during a
      // send clears events_.
      Event e = std::move(events_.front());
      events_.erase(events_.begin());
      switch (e.kind) {
        case Event::Kind::kAck:
        case Event::Kind::kInterrupt:  // already stopped
          break;
        case Event::Kind::kNak:
          if (!last_sent_.empty()) send_raw(last_sent_);
          break;
        case Event::Kind::kBadPacket:
          if (acks_) send_raw("-");
          break;
        case Event::Kind::kPacket: {
          if (acks_) send_raw("+");
          Answer a = dispatch(e.payload);
          // The reply precedes the resume, so the "OK" to a detach leaves before the connection is
          // closed.
          if (a.reply) send(*a.reply);
          if (a.resume) {
            target_ = nullptr;
            if (a.resume->how == Resume::How::kDetach) drop_debugger("debugger detached");
            if (a.resume->how == Resume::How::kKill) drop_debugger("debugger ended the board");
            if (a.resume->how == Resume::How::kContinue || a.resume->how == Resume::How::kStep) running_ = true;
            // Events behind the resuming packet stay queued. A Ctrl-C sent right after "c" is thus
            // found by the next stop_requested.
            return *a.resume;
          }
          break;
        }
      }
      if (client_fd_ < 0) break;
    }
    if (client_fd_ < 0) break;
  }
  target_ = nullptr;
  return Resume{Resume::How::kDetach};  // the connection went
}

// ------------------------------------------------------------ packets ----
const std::vector<Server::Entry>& Server::table() {
  // Longer prefixes before the shorter ones they begin with.
  static const std::vector<Entry> kTable = {
      {"qSupported", &Server::on_supported},
      {"qXfer:features:read:", &Server::on_features},
      {"QStartNoAckMode", &Server::on_no_ack},
      {"qAttached", &Server::on_attached},
      {"qC", &Server::on_current_thread},
      {"qfThreadInfo", &Server::on_first_thread},
      {"qsThreadInfo", &Server::on_next_thread},
      {"qSymbol:", &Server::on_symbol},
      {"qRcmd,", &Server::on_monitor},
      {"vCont?", &Server::on_vcont_query},
      {"vCont;", &Server::on_vcont},
      {"?", &Server::on_question},
      {"g", &Server::on_read_registers},
      {"G", &Server::on_write_registers},
      {"p", &Server::on_read_register},
      {"P", &Server::on_write_register},
      {"m", &Server::on_read_memory},
      {"M", &Server::on_write_memory},
      {"c", &Server::on_continue},
      {"C", &Server::on_continue_signal},
      {"s", &Server::on_step},
      {"S", &Server::on_step_signal},
      {"Z", &Server::on_insert},
      {"z", &Server::on_remove},
      {"D", &Server::on_detach},
      {"k", &Server::on_kill},
      {"H", &Server::on_thread_select},
      {"T", &Server::on_thread_alive},
  };
  return kTable;
}

// The first entry that matches wins, so the order of table() decides.
Server::Answer Server::dispatch(const std::string& packet) {
  std::string_view p = packet;
  for (const Entry& e : table()) {
    if (p.substr(0, e.prefix.size()) != e.prefix) continue;
    // A name of several letters is the whole name, or ends at ':' ',' ';'.
    if (e.prefix.size() > 1 && p.size() > e.prefix.size()) {
      // Keeps "qC" from taking a longer name such as "qCRC:", where the next character is 'R';
      // "qSupported:..." passes because of its ':'. One-letter commands skip this test, as their
      // arguments follow directly: "p1f".
      char next = p[e.prefix.size()];
      char last = e.prefix.back();
      if (last != ':' && last != ',' && last != ';' && last != '?' && next != ':' && next != ',' && next != ';')
        continue;
    }
    return (this->*e.handler)(p.substr(e.prefix.size()));
  }
  return empty();  // not served: the debugger does without
}

Server::Answer Server::error(int code) { return Answer{"E" + hex_byte(unsigned(code)), {}}; }

Server::Answer Server::on_question(std::string_view) { return Answer{stop_reply(stop_), {}}; }

// Sends all 176 bytes in register order as 352 digits. The words are taken as they lie in memory,
// which is the protocol's order on a little-endian host: 0x12345678 becomes "78563412".
Server::Answer Server::on_read_registers(std::string_view) {
  Registers r = target_->registers();
  std::string s;
  for (uint32_t v : r.general) s += to_hex(reinterpret_cast<const uint8_t*>(&v), 4);
  for (const auto& st : r.st) s += to_hex(st.data(), st.size());
  for (uint32_t v : r.fpu) s += to_hex(reinterpret_cast<const uint8_t*>(&v), 4);
  return Answer{s, {}};
}

Server::Answer Server::on_write_registers(std::string_view args) {
  auto bytes = from_hex(args);
  if (!bytes) return error(kEInval);
  // The registers in the packet's order; those the packet leaves out stay.
  // Only registers whose value changes are written: loading a segment
  // register has effects of its own.
  Registers now = target_->registers();
  size_t at = 0;
  for (int n = 0; n < Registers::kCount; ++n) {
    size_t size = Registers::size(n);
    // A register is taken only when all its bytes are there; at then stays on the last register
    // boundary.
    if (at + size > bytes->size()) break;
    const uint8_t* v = bytes->data() + at;
    at += size;
    // The current value of the same register: n = 18 is st[2], n = 25 is fpu[1].
    const uint8_t* old = n < Registers::kSt0   ? reinterpret_cast<const uint8_t*>(&now.general[size_t(n)])
                         : n < Registers::kFctrl ? now.st[size_t(n - Registers::kSt0)].data()
                                                : reinterpret_cast<const uint8_t*>(&now.fpu[size_t(n - Registers::kFctrl)]);
    if (std::memcmp(v, old, size) == 0) continue;
    if (!target_->set_register(n, v)) return error(kEPerm);
  }
  // A packet may stop early, but only between registers: 64 bytes set the general ones and pass,
  // while 66 leave at on 64 and are refused. Bytes beyond the last register are refused too.
  if (at != bytes->size()) return error(kEInval);
  return ok_reply();
}

Server::Answer Server::on_read_register(std::string_view args) {
  auto n = parse_hex(args);
  // The number is hex: "p8" is EIP and "p10" is register 16, st0.
  if (!n || *n >= uint32_t(Registers::kCount)) return error(kEInval);
  Registers r = target_->registers();
  int i = int(*n);
  if (i < Registers::kSt0) return Answer{to_hex(reinterpret_cast<const uint8_t*>(&r.general[size_t(i)]), 4), {}};
  if (i < Registers::kFctrl) return Answer{to_hex(r.st[size_t(i - Registers::kSt0)].data(), 10), {}};
  return Answer{to_hex(reinterpret_cast<const uint8_t*>(&r.fpu[size_t(i - Registers::kFctrl)]), 4), {}};
}

Server::Answer Server::on_write_register(std::string_view args) {
  size_t eq = args.find('=');
  if (eq == std::string_view::npos) return error(kEInval);
  auto n = parse_hex(args.substr(0, eq));
  auto v = from_hex(args.substr(eq + 1));
  // The range is tested before size() is asked, and the value must have exactly that many bytes.
  // "P8=00104000" sets EIP to 0x00401000.
  if (!n || !v || *n >= uint32_t(Registers::kCount) || v->size() != Registers::size(int(*n))) return error(kEInval);
  return target_->set_register(int(*n), v->data()) ? ok_reply() : error(kEPerm);
}

Server::Answer Server::on_read_memory(std::string_view args) {
  uint32_t address = 0, length = 0;
  if (!address_length(args, &address, &length)) return error(kEInval);
  if (length == 0) return Answer{"", {}};
  // A longer read gets what fits in a packet; the debugger asks again.
  std::vector<uint8_t> buf(std::min<size_t>(length, kMaxRead));
  // A short read is a good answer, as for a range that runs past the end of a segment; only a read
  // of nothing is an error. A request for 4096 bytes is cut to 2044.
  size_t got = target_->read_memory(address, buf.data(), buf.size());
  if (got == 0) return error(kEFault);
  return Answer{to_hex(buf.data(), got), {}};
}

Server::Answer Server::on_write_memory(std::string_view args) {
  size_t colon = args.find(':');
  uint32_t address = 0, length = 0;
  if (colon == std::string_view::npos || !address_length(args.substr(0, colon), &address, &length))
    return error(kEInval);
  auto bytes = from_hex(args.substr(colon + 1));
  // The stated length must agree with the data, as in "M1000,2:9090"; otherwise nothing is
  // written.
  if (!bytes || bytes->size() != length) return error(kEInval);
  if (length == 0) return ok_reply();
  return target_->write_memory(address, bytes->data(), bytes->size()) ? ok_reply() : error(kEFault);
}

// The common end of the continue and step commands. An empty address leaves EIP alone. If the
// address is malformed or refused, the answer is an error without a Resume, so the CPU stays
// stopped.
Server::Answer Server::resume_at(std::string_view address, Resume::How how, uint8_t signal) {
  if (!address.empty()) {
    auto a = parse_hex(address);
    if (!a) return error(kEInval);
    uint32_t v = *a;
    if (!target_->set_register(Registers::kEip, reinterpret_cast<const uint8_t*>(&v))) return error(kEPerm);
  }
  Resume r;
  r.how = how;
  r.signal = signal;
  // No reply now: the answer to a resume is the stop reply that stopped sends when the CPU halts
  // again.
  return Answer{std::nullopt, r};
}

Server::Answer Server::on_continue(std::string_view args) { return resume_at(args, Resume::How::kContinue, 0); }
Server::Answer Server::on_step(std::string_view args) { return resume_at(args, Resume::How::kStep, 0); }

// "Csig[;addr]", "Ssig[;addr]"
Server::Answer Server::on_continue_signal(std::string_view args) {
  // In "C0b;401000" the signal is 11 and the address 0x401000. Without a ';' find gives npos, and
  // substr then takes the whole text as the signal.
  size_t semi = args.find(';');
  auto sig = parse_hex(args.substr(0, semi));
  if (!sig || *sig > 0xFF) return error(kEInval);
  return resume_at(semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1),
                   Resume::How::kContinue, uint8_t(*sig));
}
Server::Answer Server::on_step_signal(std::string_view args) {
  size_t semi = args.find(';');
  auto sig = parse_hex(args.substr(0, semi));
  if (!sig || *sig > 0xFF) return error(kEInval);
  return resume_at(semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1), Resume::How::kStep,
                   uint8_t(*sig));
}

Server::Answer Server::on_vcont_query(std::string_view) { return Answer{"vCont;c;C;s;S", {}}; }

// "vCont;action[:thread][;action[:thread]]...": the first action for our
// one thread (or for all) is what the CPU does.
Server::Answer Server::on_vcont(std::string_view args) {
  while (!args.empty()) {
    size_t semi = args.find(';');
    std::string_view action = args.substr(0, semi);
    args = semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
    size_t colon = action.find(':');
    std::string_view thread = colon == std::string_view::npos ? std::string_view{} : action.substr(colon + 1);
    action = action.substr(0, colon);
    // An action without a thread is meant for all. In "c:2;s:1" the first action is passed over
    // and the CPU steps.
    if (!thread.empty() && thread != "1" && thread != "-1" && thread != "p1.1" && thread != "p1.-1") continue;
    if (action.empty()) return error(kEInval);
    uint8_t signal = 0;
    if (action[0] == 'C' || action[0] == 'S') {
      auto sig = parse_hex(action.substr(1));
      // Larger numbers would be cut by the cast to eight bits.
      if (!sig || *sig > 0xFF) return error(kEInval);
      signal = uint8_t(*sig);
    } else if (action.size() != 1) {
      return error(kEInval);
    }
    switch (action[0]) {
      case 'c':
      case 'C':
        return resume_at({}, Resume::How::kContinue, signal);
      case 's':
      case 'S':
        return resume_at({}, Resume::How::kStep, signal);
      default:
        return error(kEInval);  // 't' and ranges are not offered
    }
  }
  // No action named our thread, so the CPU is not resumed.
  return error(kEInval);
}

// "type,addr,kind[;cond...]"
Server::Answer Server::breakpoint(std::string_view args, bool insert) {
  if (args.size() < 2 || args[1] != ',') return error(kEInval);
  static constexpr BreakKind kKinds[] = {BreakKind::kSoftware, BreakKind::kHardware, BreakKind::kWrite,
                                         BreakKind::kRead, BreakKind::kAccess};
  // Other types get the empty reply, which tells the debugger that they are not supported, rather
  // than an error. The test also keeps the index into kKinds in range: '2' picks kWrite.
  if (args[0] < '0' || args[0] > '4') return empty();
  BreakKind kind = kKinds[args[0] - '0'];
  std::string_view rest = args.substr(2);
  rest = rest.substr(0, rest.find(';'));  // conditions are the debugger's to evaluate
  uint32_t address = 0, length = 0;
  if (!address_length(rest, &address, &length)) return error(kEInval);
  bool done = insert ? target_->insert_break(kind, address, length) : target_->remove_break(kind, address, length);
  if (done) return ok_reply();
  // A failed insert is reported as lack of room, a failed removal as a bad request.
  return error(insert ? kENoSpc : kEInval);
}

Server::Answer Server::on_insert(std::string_view args) { return breakpoint(args, true); }
Server::Answer Server::on_remove(std::string_view args) { return breakpoint(args, false); }

Server::Answer Server::on_detach(std::string_view) {
  Resume r;
  r.how = Resume::How::kDetach;
  return Answer{"OK", r};
}

Server::Answer Server::on_kill(std::string_view) {
  Resume r;
  r.how = Resume::How::kKill;
  // Nothing is sent for a kill; stopped closes the connection, and the engine learns of it from
  // the Resume.
  return Answer{std::nullopt, r};
}

Server::Answer Server::on_thread_select(std::string_view) { return ok_reply(); }

// Thread 1 is the only one, with or without the process prefix, matching the "thread:1" of the
// stop replies.
Server::Answer Server::on_thread_alive(std::string_view args) {
  return args == "1" || args == "p1.1" ? ok_reply() : error(kEInval);
}

Server::Answer Server::on_supported(std::string_view args) {
  // Searched for anywhere in the list, since args still begins with the ':' after the name.
  // stop_reply depends on the result.
  swbreak_ = args.find("swbreak+") != std::string_view::npos;
  return Answer{"PacketSize=" + hex_u32(uint32_t(kMaxPacket)) +
                    ";qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+",
                {}};
}

// "target.xml:offset,length"
Server::Answer Server::on_features(std::string_view args) {
  size_t colon = args.find(':');
  if (colon == std::string_view::npos) return error(kEInval);
  if (args.substr(0, colon) != "target.xml") return error(kEInval);
  uint32_t offset = 0, length = 0;
  if (!address_length(args.substr(colon + 1), &offset, &length)) return error(kEInval);
  std::string_view xml = target_xml();
  // An offset right at the end is allowed and gives a bare "l", which tells the debugger that
  // there is no more.
  if (offset > xml.size()) return error(kEInval);
  // Escaping may double a byte: half a packet of text at most.
  size_t n = std::min<size_t>({length, xml.size() - offset, kMaxPacket / 2 - 8});
  // 'l' marks the last piece, 'm' one with more to follow. A full piece is 2040 bytes, at worst
  // 4080 escaped, which leaves room for the letter and the frame.
  bool last = offset + n >= xml.size();
  return Answer{std::string(last ? "l" : "m") + std::string(xml.substr(offset, n)), {}};
}

Server::Answer Server::on_no_ack(std::string_view) {
  // stopped has already sent the '+' for this packet, as acks_ was still true then. From here on
  // neither '+' nor '-' is sent, and the debugger's own late '+' is ignored as an ordinary kAck.
  send("OK");  // still acknowledged by the debugger
  acks_ = false;
  return Answer{std::nullopt, {}};
}

// "1" says that the program existed before the debugger came, so gdb detaches from it on quitting
// instead of killing it.
Server::Answer Server::on_attached(std::string_view) { return Answer{"1", {}}; }
Server::Answer Server::on_current_thread(std::string_view) { return Answer{"QC1", {}}; }
// The thread list is asked for in steps: "m1" names the one thread, and the "l" of the next query
// ends the list.
Server::Answer Server::on_first_thread(std::string_view) { return Answer{"m1", {}}; }
Server::Answer Server::on_next_thread(std::string_view) { return Answer{"l", {}}; }
Server::Answer Server::on_symbol(std::string_view) { return ok_reply(); }

Server::Answer Server::on_monitor(std::string_view args) {
  auto bytes = from_hex(args);
  if (!bytes) return error(kEInval);
  std::string command(bytes->begin(), bytes->end());
  std::string text = target_->monitor(command);
  if (text.empty()) text = "unknown monitor command '" + command + "' (monitor help lists them)\n";
  // The output goes out as console packets before the "OK", which ends the command for the
  // debugger.
  console(text);
  return ok_reply();
}

}  // namespace sim::emu::gdb
