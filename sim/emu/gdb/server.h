// The debugger's remote serial protocol over TCP, for the emulated CPU:
// Debian's gdb connects with `target remote :PORT`.
//
// One debugger at a time: a second connection while one is attached is
// closed at once. No threads: the engine asks poll() between two runs of
// the CPU (a new debugger, Ctrl-C) and calls stopped() when the CPU stops,
// which serves the debugger's packets until it lets the CPU go on.
//
// The packets go through a table of handlers by their leading text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/emu/gdb/debug_target.h"
#include "sim/emu/gdb/rsp.h"

namespace sim::emu::gdb {

struct ListenAddress {
  std::string address = "127.0.0.1";  // IPv4, dotted
  uint16_t port = 0;                  // 0: any free port (tests)
};
// "[ADDR:]PORT"; ADDR may also be "localhost". nullopt and *error when not.
std::optional<ListenAddress> parse_listen_address(const std::string& text, std::string* error);

class Server final : public DebugSession {
 public:
  using Report = std::function<void(const std::string& line)>;

  // Listens at once; on failure ok() is false and error() says why.
  Server(const ListenAddress& where, Report report);
  // Serves a socket that is already connected (tests): no listening socket.
  Server(int connected_fd, Report report);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return listen_fd_ >= 0 || client_fd_ >= 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }  // the port actually bound
  const std::string& address() const { return where_.address; }

  // Blocks until a debugger connects (--gdb-wait); false when the
  // listening socket fails.
  bool wait_for_debugger();

  // DebugSession
  bool attached() const override { return client_fd_ >= 0; }
  bool stop_requested() override;
  Resume stopped(const Stop& stop, DebugTarget& target) override;

 private:
  // What a packet's handler answers: a reply (none while the CPU runs on),
  // and how the CPU goes on when it does.
  struct Answer {
    std::optional<std::string> reply;
    std::optional<Resume> resume;
  };
  using Handler = Answer (Server::*)(std::string_view args);
  struct Entry {
    std::string_view prefix;
    Handler handler;
  };
  static const std::vector<Entry>& table();

  Answer dispatch(const std::string& packet);
  Answer on_question(std::string_view);
  Answer on_read_registers(std::string_view);
  Answer on_write_registers(std::string_view args);
  Answer on_read_register(std::string_view args);
  Answer on_write_register(std::string_view args);
  Answer on_read_memory(std::string_view args);
  Answer on_write_memory(std::string_view args);
  Answer on_continue(std::string_view args);
  Answer on_continue_signal(std::string_view args);
  Answer on_step(std::string_view args);
  Answer on_step_signal(std::string_view args);
  Answer on_vcont_query(std::string_view);
  Answer on_vcont(std::string_view args);
  Answer on_insert(std::string_view args);
  Answer on_remove(std::string_view args);
  Answer on_detach(std::string_view);
  Answer on_kill(std::string_view);
  Answer on_thread_select(std::string_view);
  Answer on_thread_alive(std::string_view args);
  Answer on_supported(std::string_view args);
  Answer on_features(std::string_view args);
  Answer on_no_ack(std::string_view);
  Answer on_attached(std::string_view);
  Answer on_current_thread(std::string_view);
  Answer on_first_thread(std::string_view);
  Answer on_next_thread(std::string_view);
  Answer on_symbol(std::string_view);
  Answer on_monitor(std::string_view args);
  Answer ok_reply() { return Answer{"OK", {}}; }
  Answer error(int code);
  Answer empty() { return Answer{"", {}}; }
  Answer resume_at(std::string_view address, Resume::How how, uint8_t signal);
  Answer breakpoint(std::string_view args, bool insert);

  std::string stop_reply(const Stop& stop) const;
  void send(std::string_view payload);
  void send_raw(const std::string& bytes);
  void console(const std::string& text);  // 'O' packets
  // Reads what has arrived into events_; blocks when `wait`. False when the
  // debugger has gone.
  bool receive(bool wait);
  void accept_debugger();
  void refuse_others();
  void drop_debugger(const std::string& why);

  ListenAddress where_;
  Report report_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
  PacketReader reader_;
  std::vector<Event> events_;
  std::string last_sent_;
  bool acks_ = true;
  bool running_ = false;        // the debugger waits for a stop reply
  bool fresh_ = false;          // a debugger connected: the CPU is to stop for it
  bool interrupt_ = false;      // Ctrl-C while the CPU ran
  bool swbreak_ = false;        // the debugger takes the swbreak/hwbreak stop reasons
  Stop stop_;                   // the stop being served
  DebugTarget* target_ = nullptr;
};

}  // namespace sim::emu::gdb
