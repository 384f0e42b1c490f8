// Fuzz target: the debugger server's side of the remote protocol. The input
// is what a debugger (broken, foreign or hostile: the port may listen on a
// network) sends while the CPU is stopped. The server must not crash or
// hang, must answer in well-formed packets only, and must never reach the
// CPU's memory outside the program's segment.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>

#include "fuzz_input.h"
#include "sim/emu/gdb/rsp.h"
#include "sim/emu/gdb/server.h"

namespace {

using namespace sim::emu::gdb;

// A CPU with a program's segment of 1 KiB at 0x400.
class Cpu final : public DebugTarget {
 public:
  static constexpr uint32_t kBase = 0x400, kSize = 0x400;
  Registers registers() override { return regs; }
  bool set_register(int n, const uint8_t* bytes) override {
    FUZZ_CHECK(n >= 0 && n < Registers::kCount, "only registers of the file are written");
    if (n < Registers::kSt0) std::memcpy(&regs.general[size_t(n)], bytes, 4);
    return n != Registers::kCs;
  }
  size_t read_memory(uint32_t address, uint8_t* out, size_t size) override {
    FUZZ_CHECK(size <= kMaxPacket, "a read fits a packet");
    if (address < kBase || address - kBase >= kSize) return 0;
    size_t n = std::min<size_t>(size, kBase + kSize - address);
    std::memcpy(out, &mem[address - kBase], n);
    return n;
  }
  bool write_memory(uint32_t address, const uint8_t* in, size_t size) override {
    FUZZ_CHECK(size <= kMaxPacket, "a write fits a packet");
    if (address < kBase || address - kBase >= kSize || size > kBase + kSize - address) return false;
    std::memcpy(&mem[address - kBase], in, size);
    return true;
  }
  bool insert_break(BreakKind, uint32_t, uint32_t) override { return ++breaks <= 8; }
  bool remove_break(BreakKind, uint32_t, uint32_t) override { return breaks > 0 && breaks--; }
  std::string monitor(const std::string& command) override { return command == "help" ? "help\n" : ""; }
  Registers regs;
  std::array<uint8_t, kSize> mem{};
  int breaks = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The debugger's side: the input, then its end; what the server answers
  // is drained as it comes.
  std::string answer;
  std::thread peer([&] {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += size_t(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  });
  Cpu cpu;
  {
    Server server(fds[0], nullptr);
    // The CPU stops, goes on as told, and stops again, until the debugger
    // has gone (its input ends) or ends the board.
    Stop stops[4];
    stops[1].why = Stop::Why::kBreakpoint;
    stops[2].why = Stop::Why::kWatch;
    stops[2].kind = BreakKind::kRead;
    stops[2].address = 0x410;
    stops[3].why = Stop::Why::kFault;
    stops[3].signal = kSigSegv;
    stops[3].text = "board: a fault";
    for (int i = 0; server.attached(); ++i) {
      FUZZ_CHECK(i < 100000, "the server ends with its input");
      Resume r = server.stopped(stops[i % 4], cpu);
      if (r.how == Resume::How::kKill || r.how == Resume::How::kDetach) break;
    }
  }  // the server closes its end
  peer.join();
  ::close(fds[1]);
  // What the server sent: acknowledgements and whole packets, nothing else.
  PacketReader reader;
  std::vector<Event> events;
  reader.feed(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), events);
  for (const Event& e : events) {
    FUZZ_CHECK(e.kind != Event::Kind::kBadPacket, "every reply is a well-formed packet");
    FUZZ_CHECK(e.kind != Event::Kind::kInterrupt, "the server sends no Ctrl-C");
    if (e.kind == Event::Kind::kPacket) FUZZ_CHECK(e.payload.size() <= kMaxPacket, "a reply fits the packet size");
  }
  return 0;
}
