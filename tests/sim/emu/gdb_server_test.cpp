// The debugger's protocol server against a fake CPU, with the test as the
// debugger on the other end of a socket pair: framing, the packets, and the
// stops the CPU reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "sim/emu/gdb/rsp.h"
#include "sim/emu/gdb/server.h"
#include "sim/emu/gdb/target_xml.h"

namespace sim::emu::gdb {
namespace {

// ------------------------------------------------------------ framing ----
TEST(GdbFraming, ReaderTurnsBytesIntoEvents) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<Event::Kind, std::string>> want;
  };
  // One byte over the limit. The loop below gives this packet a right checksum, so the length
  // alone makes it bad.
  const std::string big(kMaxPacket + 1, 'a');
  const std::vector<Case> cases = {
      {"packet", "$g#67", {{Event::Kind::kPacket, "g"}}},
      {"upper-case checksum", "$m1000,4#8A", {}},  // computed below
      {"bad checksum", "$g#68", {{Event::Kind::kBadPacket, ""}}},
      {"checksum not hex", "$g#6x", {{Event::Kind::kBadPacket, ""}}},
      {"acks and Ctrl-C", "+-\x03", {{Event::Kind::kAck, ""}, {Event::Kind::kNak, ""}, {Event::Kind::kInterrupt, ""}}},
      {"noise between packets", "xyz$?#3f!", {{Event::Kind::kPacket, "?"}}},
      {"a '$' starts over", "$m10$g#67", {{Event::Kind::kPacket, "g"}}},
      {"too long", "$" + big + "#00", {{Event::Kind::kBadPacket, ""}}},
      {"0x03 inside a packet is data", std::string("$a\x03#64"), {{Event::Kind::kPacket, "a\x03"}}},
  };
  for (const Case& c : cases) {
    std::string bytes = c.bytes;
    auto want = c.want;
    // frame() writes its checksum in lower case, here 8e. Upper-casing the whole frame gives 8E
    // but also turns the 'm' into 'M', so the 'm' is put back. The rest of the payload is digits
    // and a comma, which toupper leaves alone.
    if (std::string(c.name) == "upper-case checksum") {
      bytes = frame("m1000,4");
      for (char& ch : bytes) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      bytes[1] = 'm';
      want = {{Event::Kind::kPacket, "m1000,4"}};
    }
    if (std::string(c.name) == "too long") {
      // right checksum, too long all the same
      unsigned sum = 0;
      for (char ch : big) sum += uint8_t(ch);
      char cs[3];
      std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
      bytes = "$" + big + "#" + cs;
    }
    // Whole, and a byte at a time.
    for (bool split : {false, true}) {
      // A new reader for each pass, so nothing half read carries over from the one before. The
      // split pass shows that a packet survives being spread over many feed() calls and still
      // gives the same events.
      PacketReader r;
      std::vector<Event> got;
      if (split)
        for (char ch : bytes) r.feed(reinterpret_cast<const uint8_t*>(&ch), 1, got);
      else
        r.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), got);
      // The sizes must match before the loop below may index got with the positions of want.
      ASSERT_EQ(got.size(), want.size()) << c.name;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].first) << c.name;
        EXPECT_EQ(got[i].payload, want[i].second) << c.name;
      }
    }
  }
}

TEST(GdbFraming, FrameEscapesAndSums) {
  // The checksum is the sum of the payload bytes modulo 256 in two hex digits: 'O' 0x4f + 'K' 0x4b
  // = 0x9a.
  EXPECT_EQ(frame("OK"), "$OK#9a");
  EXPECT_EQ(frame(""), "$#00");
  // '}' 0x5d, '#' 0x23 -> '}' 0x03, '$' 0x24 -> '}' 0x04, '*' 0x2a -> '}' 0x0a
  EXPECT_EQ(frame("a#"), std::string("$a}\x03#") + "e1");  // 0x61 + 0x7d + 0x03
  // An escape is '}' followed by the character xor 0x20, so '}' itself becomes '}' and ']' (0x5d).
  // The seven characters compared are the '$' and the three escaped pairs; the '#' and the
  // checksum are left out.
  EXPECT_EQ(frame("}$*").substr(0, 7), "$}]}\x04}\x0a");
}

TEST(GdbFraming, Hex) {
  EXPECT_EQ(to_hex("AZ"), "415a");
  EXPECT_EQ(from_hex("415A"), (std::vector<uint8_t>{0x41, 0x5A}));
  EXPECT_FALSE(from_hex("415"));
  EXPECT_FALSE(from_hex("4g"));
  // Sixteen digits pass because the value still fits in 32 bits: the limit is on the value and not
  // on the number of digits. The nine digits on the next line are one past the largest value.
  EXPECT_EQ(parse_hex("00000000ffffffff"), 0xFFFFFFFFu);
  EXPECT_FALSE(parse_hex("100000000"));
  EXPECT_FALSE(parse_hex(""));
  EXPECT_FALSE(parse_hex("-1"));
}

TEST(GdbFraming, ListenAddress) {
  std::string why;
  // A port alone listens on the loopback address only. Another address has to be written out, as
  // in the next case.
  auto a = parse_listen_address("1234", &why);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address, "127.0.0.1");
  EXPECT_EQ(a->port, 1234);
  a = parse_listen_address("0.0.0.0:99", &why);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address, "0.0.0.0");
  for (const char* bad : {"", "x", "70000", "host:1", ":", "1.2.3.4:"}) EXPECT_FALSE(parse_listen_address(bad, &why)) << bad;
}

// ---------------------------------------------------------- the fake CPU ----
// A program's space of 4 KiB at 0x1000; breakpoints and watchpoints in a list.
class FakeCpu : public DebugTarget {
 public:
  // The contents are chosen so that a reply tells where it came from. A memory byte holds the low
  // byte of its offset, so 0x1ffe reads fe. General register n holds n times 0x11111111, so
  // register 8 reads 88888888. Those values look the same in either byte order; fctrl's 0x37F does
  // not, and shows the order.
  FakeCpu() {
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = uint8_t(i);
    for (int i = 0; i < Registers::kGeneral; ++i) regs.general[size_t(i)] = 0x11111111u * uint32_t(i);
    regs.st[0][9] = 0x40;
    regs.fpu[0] = 0x37F;
  }
  Registers registers() override { return regs; }
  bool set_register(int n, const uint8_t* bytes) override {
    if (n == Registers::kCs) return false;  // the CPU refuses
    // Register numbers fall into three ranges with their own sizes: 4 bytes for the general ones,
    // 10 for st0 to st7 and 4 for the FPU's control registers. No length is passed, so the caller
    // must have checked that `bytes` holds enough for register n.
    if (n < Registers::kSt0) std::memcpy(&regs.general[size_t(n)], bytes, 4);
    else if (n < Registers::kFctrl) std::memcpy(regs.st[size_t(n - Registers::kSt0)].data(), bytes, 10);
    else std::memcpy(&regs.fpu[size_t(n - Registers::kFctrl)], bytes, 4);
    // Counts only the writes that were accepted. RegistersAndMemory uses it to see that a G packet
    // leaves unchanged registers alone.
    ++register_writes;
    return true;
  }
  size_t read_memory(uint32_t address, uint8_t* out, size_t size) override {
    if (address < kBase || address >= kBase + mem.size()) return 0;
    // A read is cut at the end of memory and returns how much it got: 8 bytes asked at 0x1ffe give
    // 2. Only a start outside the range gives 0.
    size_t n = std::min<size_t>(size, kBase + mem.size() - address);
    std::memcpy(out, &mem[address - kBase], n);
    return n;
  }
  bool write_memory(uint32_t address, const uint8_t* in, size_t size) override {
    // A write is all or nothing, unlike a read. The size is compared with the room left from the
    // address, so a huge size can't wrap the sum around. Two bytes at 0x1fff have room for one,
    // and memory stays as it was.
    if (address < kBase || address >= kBase + mem.size() || size > kBase + mem.size() - address) return false;
    std::memcpy(&mem[address - kBase], in, size);
    return true;
  }
  bool insert_break(BreakKind kind, uint32_t address, uint32_t length) override {
    // Four places for all kinds together, so that the fifth Z packet of the breakpoint test is
    // refused.
    if (breaks.size() >= 4) return false;
    breaks.push_back({kind, address, length});
    return true;
  }
  bool remove_break(BreakKind kind, uint32_t address, uint32_t length) override {
    // Kind, address and length must all match, and one entry goes per call. The return right after
    // the erase matters, as the erase makes the iterator invalid.
    for (auto it = breaks.begin(); it != breaks.end(); ++it)
      if (it->kind == kind && it->address == address && it->length == length) {
        breaks.erase(it);
        return true;
      }
    return false;
  }
  std::string monitor(const std::string& command) override {
    if (command == "help") return "help: this text\nwhere: the client\n";
    // The server takes an empty answer as a command the CPU does not know and writes the message
    // itself, as the "frobnicate" case shows.
    return {};
  }
  struct Break {
    BreakKind kind;
    uint32_t address, length;
  };
  static constexpr uint32_t kBase = 0x1000;
  std::array<uint8_t, 0x1000> mem{};
  Registers regs;
  std::vector<Break> breaks;
  int register_writes = 0;
};

// The debugger's end of the socket: sends packets, takes replies.
class Debugger {
 public:
  // Takes over the descriptor and closes it when destroyed. Destroying the object is how a test
  // makes the debugger go away.
  explicit Debugger(int fd) : fd_(fd) {}
  ~Debugger() { ::close(fd_); }
  // (An ack after the server's last reply may find it gone.)
  void raw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void send(const std::string& payload) { raw(frame(payload)); }
  // The next packet, acknowledging it; "<closed>" when the server hung up.
  std::string reply() {
    // Events already parsed come first, and the socket is read only when none of them is a packet.
    // One recv may bring several packets; the later ones stay in events_ for the next call. The
    // recv blocks, so a test should call this only when a packet or a close is due.
    while (true) {
      for (size_t i = 0; i < events_.size(); ++i) {
        Event e = events_[i];
        events_.erase(events_.begin() + long(i));
        if (e.kind == Event::Kind::kPacket) {
          if (acks) raw("+");
          return e.payload;
        }
        if (e.kind == Event::Kind::kNak) ++naks;
        if (e.kind == Event::Kind::kAck) ++acks_seen;
        // The erase moved the next event into slot i, so the index steps back to look at that slot
        // again. At 0 the unsigned index wraps, and the loop's ++i brings it back to 0.
        --i;
      }
      uint8_t buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      reader_.feed(buf, size_t(n), events_);
    }
  }
  std::string ask(const std::string& payload) {
    send(payload);
    return reply();
  }
  // Output of a monitor command: the text of its 'O' packets, up to "OK".
  std::string monitor(const std::string& command) {
    send("qRcmd," + to_hex(command));
    std::string text;
    // The text may come in several 'O' packets, each in hex. A hang-up also ends the loop, so that
    // a server that has gone gives the text so far and not an endless wait.
    for (std::string r = reply(); r != "OK" && r != "<closed>"; r = reply()) {
      if (r.empty() || r[0] != 'O') return "unexpected " + r;
      auto b = from_hex(r.substr(1));
      if (b) text.append(b->begin(), b->end());
    }
    return text;
  }
  bool acks = true;
  int naks = 0;
  int acks_seen = 0;

 private:
  int fd_;
  PacketReader reader_;
  std::vector<Event> events_;
};

class GdbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_ = std::make_unique<Server>(fds[0], [this](const std::string& line) { lines_.push_back(line); });
    gdb_ = std::make_unique<Debugger>(fds[1]);
  }
  // The CPU stops with `stop`; the server serves on its own thread (the
  // engine's) while the test talks.
  void stop(Stop s = {}) {
    // The stop is copied into the lambda because the parameter is gone once this function returns,
    // while the thread still uses it. Call resumed() before the next stop(): replacing an
    // unfinished future waits for its thread.
    served_ = std::async(std::launch::async, [this, s] { return server_->stopped(s, cpu_); });
  }
  Resume resumed() {
    EXPECT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // get() empties the future, so each stop() allows one resumed().
    return served_.get();
  }
  FakeCpu cpu_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Debugger> gdb_;
  std::future<Resume> served_;
  std::vector<std::string> lines_;
};

TEST_F(GdbServerTest, AnswersTheQueriesOfAnAttach) {
  EXPECT_TRUE(server_->attached());
  EXPECT_TRUE(server_->stop_requested());  // a new debugger stops the CPU
  stop();
  std::string sup = gdb_->ask("qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+;xmlRegisters=i386");
  EXPECT_NE(sup.find("PacketSize=1000"), std::string::npos) << sup;
  EXPECT_NE(sup.find("qXfer:features:read+"), std::string::npos) << sup;
  // The target description, read in pieces as the debugger does.
  std::string xml;
  // The first character of a reply is a marker, 'm' for more to come and 'l' for the last piece.
  // It is left out of both the text and the offset: a reply of 1 + 0x3fb characters moves the
  // offset on by 0x3fb. Counting the marker would skip a character of the XML at every piece.
  for (uint32_t off = 0;;) {
    char q[64];
    std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%x,%x", off, 0x3fb);
    std::string r = gdb_->ask(q);
    ASSERT_FALSE(r.empty());
    xml += r.substr(1);
    off += uint32_t(r.size() - 1);
    if (r[0] == 'l') break;
    ASSERT_EQ(r[0], 'm');
  }
  EXPECT_EQ(xml, target_xml());
  EXPECT_EQ(gdb_->ask("qXfer:features:read:other.xml:0,100"), "E16");
  // An empty reply is the protocol's way to say that a packet is not supported, which differs from
  // an error such as E16. Thread 1 is the only one there is, so T2 is an error.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"?", "T05thread:1;"},
      {"qAttached", "1"},
      {"qC", "QC1"},
      {"qfThreadInfo", "m1"},
      {"qsThreadInfo", "l"},
      {"Hg0", "OK"},
      {"Hc-1", "OK"},
      {"T1", "OK"},
      {"T2", "E16"},
      {"vCont?", "vCont;c;C;s;S"},
      {"vMustReplyEmpty", ""},
      {"qTStatus", ""},
      {"qCRC:0,4", ""},  // not qC
      {"X1000,0:", ""},  // binary writes: the debugger uses M
      {"qSymbol::", "OK"},
  };
  for (const auto& [ask, want] : table) EXPECT_EQ(gdb_->ask(ask), want) << ask;
  gdb_->send("D");
  EXPECT_EQ(gdb_->reply(), "OK");
  EXPECT_EQ(resumed().how, Resume::How::kDetach);
  EXPECT_FALSE(server_->attached());
}

TEST_F(GdbServerTest, RegistersAndMemory) {
  stop();
  // g: 16 x 4 + 8 x 10 + 8 x 4 bytes, little-endian.
  std::string g = gdb_->ask("g");
  // 64 + 80 + 32 = 176 bytes, at two hex digits each. The offsets below count digits: general
  // register n starts at 8n, st0 at 128, and fctrl at 128 + 8 x 20 = 288.
  ASSERT_EQ(g.size(), 2u * 176);
  EXPECT_EQ(g.substr(8, 8), "11111111");           // ecx
  EXPECT_EQ(g.substr(8 * 8, 8), "88888888");       // eip
  EXPECT_EQ(g.substr(128 + 18, 2), "40");          // st0's top byte
  EXPECT_EQ(g.substr(128 + 160, 8), "7f030000");   // fctrl
  // The rows run in order on one CPU, and some depend on the row before: p8 and m1004,2 read back
  // what P8 and M1004 wrote. Register numbers are hex, so p10 is register 16 (st0), p18 is 24
  // (fctrl) and p20 is 32, one past the last.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"p8", "88888888"},
      {"p10", std::string(18, '0') + "40"},
      {"p18", "7f030000"},
      {"p20", "E16"},          // no register 32
      {"pzz", "E16"},
      {"P8=78563412", "OK"},
      {"p8", "78563412"},
      {"P8=7856", "E16"},      // wrong size
      {"Pa=00000000", "E01"},  // the CPU refuses the selector
      {"P8", "E16"},
      {"m1000,4", "00010203"},
      {"m1ffe,8", "feff"},     // up to the segment's end
      {"m2000,1", "E0e"},      // outside
      {"m0,1", "E0e"},
      {"m1000,0", ""},
      {"m1000", "E16"},
      {"mxyz,4", "E16"},
      {"M1004,2:abcd", "OK"},
      {"m1004,2", "abcd"},
      {"M1004,3:abcd", "E16"},  // length and data differ
      {"M1004,2:abzz", "E16"},
      {"M1fff,2:0000", "E0e"},  // runs past the end
      {"M1004,2", "E16"},
  };
  for (const auto& [ask, want] : table) EXPECT_EQ(gdb_->ask(ask), want) << ask;
  // A huge read gets one packet's worth.
  std::string big = gdb_->ask("mfffffff0,ffffffff");
  EXPECT_EQ(big, "E0e");
  big = gdb_->ask("m1000,ffffffff");
  // Two digits a byte, after 8 characters are set aside. With a limit of 4096 that is 2044 bytes
  // or 4088 digits, less than the fake's 4 KiB, so the packet size sets the cut and not the end of
  // memory.
  EXPECT_EQ(big.size(), 2 * ((kMaxPacket - 8) / 2));
  EXPECT_EQ(big.substr(0, 4), "0001");
  // G writes what changed: eax only; a G that would change CS is refused.
  std::string g2 = gdb_->ask("g");
  g2.replace(0, 8, "efbeadde");
  int writes = cpu_.register_writes;
  EXPECT_EQ(gdb_->ask("G" + g2), "OK");
  EXPECT_EQ(cpu_.regs.general[0], 0xDEADBEEFu);
  EXPECT_EQ(cpu_.register_writes, writes + 1);
  // Register 10 is CS, which the fake CPU refuses to change. The eax value in g2 is already in
  // place from the G before, so CS is the only difference left.
  g2.replace(10 * 8, 8, "ffff0000");
  EXPECT_EQ(gdb_->ask("G" + g2), "E01");
  EXPECT_EQ(gdb_->ask("G" + g2.substr(0, 7)), "E16");
  // A kill gets no reply. The next thing the debugger sees is the closed connection.
  gdb_->send("k");
  EXPECT_EQ(resumed().how, Resume::How::kKill);
  EXPECT_EQ(gdb_->reply(), "<closed>");
}

TEST_F(GdbServerTest, BreakpointsWatchpointsAndMonitor) {
  stop();
  // The order matters. Four inserts fill the fake CPU's places, so the fifth fails, and its z3
  // then finds nothing to remove. Removing the first entry leaves the ones from Z1, Z2 and Z4,
  // which puts the write watchpoint at index 1 below.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"Z0,1010,1", "OK"},
      {"Z1,1020,1", "OK"},
      {"Z2,1100,4", "OK"},
      {"Z4,1200,2;X2,2a00", "OK"},  // a condition is the debugger's
      {"Z3,1300,1", "E1c"},          // no room for a fifth
      {"z3,1300,1", "E16"},
      {"z0,1010,1", "OK"},
      {"z0,1010,1", "E16"},
      {"Z5,1000,1", ""},             // not a kind the CPU has
      {"Z0,zz,1", "E16"},
      {"Z0", "E16"},
  };
  for (const auto& [ask, want] : table) EXPECT_EQ(gdb_->ask(ask), want) << ask;
  ASSERT_EQ(cpu_.breaks.size(), 3u);
  EXPECT_EQ(cpu_.breaks[1].kind, BreakKind::kWrite);
  EXPECT_EQ(cpu_.breaks[1].length, 4u);
  EXPECT_EQ(gdb_->monitor("help"), "help: this text\nwhere: the client\n");
  EXPECT_NE(gdb_->monitor("frobnicate").find("unknown monitor command 'frobnicate'"), std::string::npos);
  EXPECT_EQ(gdb_->ask("qRcmd,zz"), "E16");
  gdb_->send("vCont;c");
  EXPECT_EQ(resumed().how, Resume::How::kContinue);
}

TEST_F(GdbServerTest, ResumesAndTheStopsThatFollow) {
  // No one serves the socket yet, so the bytes wait in it until stop() starts the server.
  gdb_->send("qSupported:swbreak+;hwbreak+");  // answered at the first stop
  stop();
  EXPECT_NE(gdb_->reply().find("swbreak+"), std::string::npos);
  struct Case {
    std::string resume;
    Resume::How how;
    uint8_t signal;
    Stop stop;
    std::string reply;
  };
  Stop bp;
  bp.why = Stop::Why::kBreakpoint;
  Stop hw = bp;
  hw.kind = BreakKind::kHardware;
  Stop watch;
  watch.why = Stop::Why::kWatch;
  watch.kind = BreakKind::kWrite;
  watch.address = 0x1100;
  Stop rwatch = watch;
  rwatch.kind = BreakKind::kRead;
  Stop fault;
  fault.why = Stop::Why::kFault;
  fault.signal = kSigFpe;
  Stop step;
  // In vCont the first action that fits thread 1 counts: "s:1;c" steps, and "c:2;s:p1.1" also
  // steps, because its first action is for another thread. Signals are hex, so S0b passes on 11.
  // The stop in a row is the one that follows the resume.
  const std::vector<Case> cases = {
      {"c", Resume::How::kContinue, 0, bp, "T05swbreak:;thread:1;"},
      {"vCont;c:1", Resume::How::kContinue, 0, hw, "T05hwbreak:;thread:1;"},
      {"vCont;s:1;c", Resume::How::kStep, 0, step, "T05thread:1;"},
      {"vCont;c:2;s:p1.1", Resume::How::kStep, 0, watch, "T05watch:1100;thread:1;"},
      {"s", Resume::How::kStep, 0, rwatch, "T05rwatch:1100;thread:1;"},
      {"C08", Resume::How::kContinue, 8, fault, "T08thread:1;"},
      {"vCont;S0b", Resume::How::kStep, 11, step, "T05thread:1;"},
  };
  // A resume packet has no answer of its own; the report of the next stop is the answer. So each
  // round sends the resume, waits for the server's thread to return, stops the CPU again and only
  // then reads. "?" must repeat the same report.
  for (const Case& c : cases) {
    gdb_->send(c.resume);
    Resume r = resumed();
    EXPECT_EQ(r.how, c.how) << c.resume;
    EXPECT_EQ(r.signal, c.signal) << c.resume;
    stop(c.stop);
    EXPECT_EQ(gdb_->reply(), c.reply) << c.resume;
    EXPECT_EQ(gdb_->ask("?"), c.reply) << c.resume;
  }
  // c ADDR moves EIP first.
  gdb_->send("c1234");
  EXPECT_EQ(resumed().how, Resume::How::kContinue);
  EXPECT_EQ(cpu_.regs.general[Registers::kEip], 0x1234u);
  // The text of a stop goes to the console before the stop reply.
  Stop change;
  change.text = "program changed";
  stop(change);
  std::string o = gdb_->reply();
  ASSERT_EQ(o[0], 'O');
  // The stop's text has no line end; the server adds the '\n'.
  EXPECT_EQ(*from_hex(o.substr(1)), (std::vector<uint8_t>{'p', 'r', 'o', 'g', 'r', 'a', 'm', ' ', 'c', 'h', 'a', 'n', 'g', 'e', 'd', '\n'}));
  EXPECT_EQ(gdb_->reply(), "T05thread:1;");
  // A bad resume packet is answered with an error and leaves the CPU stopped, so the same stop
  // goes on serving the next one.
  for (const char* bad : {"vCont;x", "vCont;", "vCont;Czz", "Czz", "czz"}) EXPECT_EQ(gdb_->ask(bad), "E16") << bad;
  // Ctrl-C while the CPU runs.
  gdb_->send("c");
  resumed();
  EXPECT_FALSE(server_->stop_requested());
  gdb_->raw("\x03");
  // The byte may take a moment to be noticed, so this asks again for up to 100 rounds of 1 ms.
  for (int i = 0; i < 100 && !server_->stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop(Stop{});
  // The stop passed in is a plain one, which would read T05. The pending Ctrl-C turns it into
  // signal 2.
  EXPECT_EQ(gdb_->reply(), "T02thread:1;");
  // The program's end: W, and the debugger is let go.
  gdb_->send("c");
  resumed();
  Stop end;
  end.why = Stop::Why::kExited;
  end.status = 3;
  // An exit needs no packet from the debugger: stopped() reports it and returns by itself. The
  // status is two hex digits, so 3 gives W03.
  stop(end);
  EXPECT_EQ(resumed().how, Resume::How::kDetach);
  EXPECT_EQ(gdb_->reply(), "W03");
  EXPECT_EQ(gdb_->reply(), "<closed>");
  EXPECT_FALSE(server_->attached());
}

TEST_F(GdbServerTest, AcksChecksumsAndNoAckMode) {
  stop();
  gdb_->raw("$g#00");  // bad checksum: a NAK, and no reply
  gdb_->raw("-");      // the server sends its last packet again (none yet)
  // A stray reply to either of the two raw sends would be read here in place of eax, so this also
  // shows that neither got one.
  EXPECT_EQ(gdb_->ask("p0"), "00000000");
  // reply() has already acknowledged this packet, so the server has to keep its last packet even
  // after the ack.
  gdb_->raw("-");
  EXPECT_EQ(gdb_->reply(), "00000000");  // sent again
  EXPECT_GE(gdb_->naks, 1);
  int acks = gdb_->acks_seen;
  EXPECT_EQ(gdb_->ask("QStartNoAckMode"), "OK");
  // Switched off only after the OK was taken, since that reply is still acknowledged.
  gdb_->acks = false;
  EXPECT_EQ(gdb_->ask("p8"), "88888888");
  EXPECT_EQ(gdb_->ask("p9"), "99999999");
  EXPECT_EQ(gdb_->acks_seen, acks + 1);  // only the QStartNoAckMode packet itself
  gdb_.reset();  // the debugger goes away
  EXPECT_EQ(resumed().how, Resume::How::kDetach);
  EXPECT_FALSE(server_->attached());
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), "debugger left");
}

TEST(GdbServerListen, OneDebuggerAtATime) {
  std::vector<std::string> lines;
  // Port 0 lets the system pick a free one, which port() then tells.
  Server s(ListenAddress{"127.0.0.1", 0}, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_NE(s.port(), 0);
  EXPECT_FALSE(s.attached());
  EXPECT_FALSE(s.stop_requested());
  // The system completes a connection to a listening socket before the server accepts it, so
  // connecting and accepting can share one thread.
  auto connect_one = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(s.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  int first = connect_one();
  ASSERT_TRUE(s.wait_for_debugger());
  EXPECT_TRUE(s.attached());
  int second = connect_one();
  // The result of stop_requested() is not used here; it is called to give the server its chance to
  // notice the second connection.
  for (int i = 0; i < 100 && lines.size() < 2; ++i) {
    s.stop_requested();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  char c;
  EXPECT_EQ(::recv(second, &c, 1, 0), 0);  // closed: refused
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 tests for a prefix. The debugger's own port follows it and differs from
  // run to run.
  EXPECT_EQ(lines[0].rfind("debugger attached from 127.0.0.1:", 0), 0u);
  EXPECT_EQ(lines[1], "refused a second debugger");
  ::close(second);
  ::close(first);
  // Taken in use, the address is refused with a reason.
  Server again(ListenAddress{"127.0.0.1", s.port()}, nullptr);
  // The first server still listens on this port, so the bind fails.
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.error().find("bind"), std::string::npos) << again.error();
}

}  // namespace
}  // namespace sim::emu::gdb
