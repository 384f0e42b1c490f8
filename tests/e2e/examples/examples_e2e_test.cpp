// The example programs on the virtual board, end to end: the board program
// started with --run-user-program (and the cables an example needs), the
// example uploaded with `qbxload run`, started by the boot loader in its
// place, and what it does checked from outside: its output, the board's
// report lines, and for usb_echo the board's USB serial pty.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace fs = std::filesystem;
using qbxload::testing::ChildProcess;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartTimeout = 30s;
constexpr auto kEndTimeout = 120s;

struct BoardRun {
  std::optional<int> status;  // the board program's exit status: the example's result
  std::string out;            // what the example printed
  std::vector<std::string> reports;  // the board's report lines, without "board: "
};

// The CPU of the board program under test: the hosted one runs the
// examples built for the virtual board, the emulated one their DOS programs.
struct Cpu {
  const char* name;
  bool emulated;
};
void PrintTo(const Cpu& c, std::ostream* os) { *os << c.name; }

class Examples : public ::testing::TestWithParam<Cpu> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qbx-examples-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    board_.reset();
    fs::remove_all(root_);
  }

  // A fresh board waiting for an upload; uploads `program` with qbxload run
  // and waits until the boot loader has started it. Returns the board's pty.
  std::string start(const std::string& program, std::vector<std::string> extra = {}) {
    ++boards_;
    const fs::path drive = root_ / ("drive" + std::to_string(boards_));
    std::vector<std::string> args = {"--drive", drive.string(), "--request", "on", "--clock", "virtual",
                                     "--bios-flash", (root_ / "bios.rom").string(), "--run-user-program"};
#ifdef QBX_DOS_DIR
    if (GetParam().emulated)
      args.insert(args.end(), {"--cpu", GetParam().name, "--image", std::string(QBX_DOS_DIR) + "/qbxboot_gp.exe"});
#endif
    args.insert(args.end(), extra.begin(), extra.end());
    board_ = std::make_unique<ChildProcess>(QBXBOOT_GP_BIN, args);
    auto usb = board_->wait_for_line("usb: ", kStartTimeout);
    if (!usb) {
      ADD_FAILURE() << "the board printed no usb: line\n" << board_->err_text();
      return "";
    }
    const std::string pty = usb->substr(5);
    ChildProcess tool(QBXLOAD_BIN, {"--timeout", "30", "--port", pty, "--quiet", "run", program});
    EXPECT_EQ(tool.wait(kEndTimeout), 0) << tool.err_text();
    if (!board_->wait_for_line("board: start _zembrio.exe", kStartTimeout))
      ADD_FAILURE() << "the boot loader did not start the program\n" << board_->err_text();
    return pty;
  }

  BoardRun finish() {
    BoardRun r;
    r.status = board_->wait(kEndTimeout);
    EXPECT_TRUE(r.status.has_value()) << "the board did not end\n" << board_->err_text();
    r.out = board_->out();
    for (const auto& l : board_->err_lines())
      if (l.rfind("board: ", 0) == 0) r.reports.push_back(l.substr(7));
    return r;
  }

  std::string board_err() const { return board_ ? board_->err_text() : ""; }

  // The example as the board's CPU runs it.
  std::string example(const char* hosted, const char* name) const {
#ifdef QBX_DOS_DIR
    if (GetParam().emulated) return std::string(QBX_DOS_DIR) + "/" + name + ".exe";
#endif
    (void)name;
    return hosted;
  }

  fs::path root_;
  int boards_ = 0;
  std::unique_ptr<ChildProcess> board_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The board's USB serial port as a host program opens it: raw, no echo.
class HostPort {
 public:
  explicit HostPort(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~HostPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool write_all(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // Reads until `n` bytes have come or nothing more comes for `quiet`.
  std::string read_bytes(size_t n, std::chrono::milliseconds quiet = 20s) {
    std::string got;
    char buf[512];
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(quiet.count())) <= 0) break;
      ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Lines of several kinds come back upper-cased; only a line that is exactly
// "quit" ends the program (not one that merely starts with it, nor a long
// line whose first 80 bytes are kept), and its echo still reaches the host.
TEST_P(Examples, UsbEchoAnswersOverTheSamePtyUntilQuit) {
  const std::string pty = start(example(USB_ECHO_EXE, "usb_echo"));
  HostPort host(pty);
  ASSERT_TRUE(host.ok()) << pty << ": " << strerror(errno);

  const std::string long_line = std::string(300, 'x') + "quit";
  const std::vector<std::string> lines = {"hello, board 123\n", "quitting\r\n", "mixed Case \x01~\n",
                                          long_line + "\n", " quit\n"};
  size_t total = 0;
  for (const auto& line : lines) {
    ASSERT_TRUE(host.write_all(line));
    EXPECT_EQ(host.read_bytes(line.size()), upper(line)) << "sent " << line;
    total += line.size();
  }
  ASSERT_TRUE(host.write_all("quit\r\n"));
  EXPECT_EQ(host.read_bytes(5), "QUIT\r");
  total += 5;

  BoardRun r = finish();
  EXPECT_EQ(r.status, 0) << board_err();
  EXPECT_TRUE(contains(r.out, "usb_echo: ready on COM port 10\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "usb_echo: quit after " + std::to_string(total) + " bytes\n")) << r.out;
}

// COM1 sends 8 KiB to COM2, twice what COM2's receive queue holds, while
// nobody reads COM2: RTS/CTS stops COM1 with COM2's queue short of full, and
// then everything arrives intact. Without the cable nothing arrives and the
// example says so.
TEST_P(Examples, UartLoopbackThroughFlowControl) {
  start(example(UART_LOOPBACK_EXE, "uart_loopback"), {"--null-modem", "COM1,COM2"});
  BoardRun r = finish();
  EXPECT_EQ(r.status, 0) << r.out << board_err();
  EXPECT_TRUE(contains(r.out, "uart_loopback: COM1 -> COM2: 8192 of 8192 bytes intact\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "uart_loopback: COM2 -> COM1: 20 of 20 bytes intact\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "uart_loopback: ok\n")) << r.out;

  int held_at = -1, holding = -1;
  const auto at = r.out.find("uart_loopback: COM1 -> COM2: sender held off by RTS/CTS after ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "uart_loopback: COM1 -> COM2: sender held off by RTS/CTS after %d bytes, "
                                             "receiver holding %d", &held_at, &holding), 2) << r.out;
  EXPECT_GE(holding, 3072) << "the receiver drops RTS at 3072 bytes";
  EXPECT_LT(holding, 4096) << "and its 4 KiB queue never filled";
  EXPECT_LT(held_at, 8192);

  start(example(UART_LOOPBACK_EXE, "uart_loopback"));
  BoardRun cut = finish();
  EXPECT_EQ(cut.status, 1) << cut.out;
  EXPECT_TRUE(contains(cut.out, "uart_loopback: COM1 -> COM2: only 0 of 8192 bytes arrived\n")) << cut.out;
  EXPECT_TRUE(contains(cut.out, "uart_loopback: failed\n")) << cut.out;
}

// Every ping is answered by the echo node at the board's bit rate; a node
// at another rate sees garbage and answers nothing.
TEST_P(Examples, CanPingRepliesFromTheEchoNode) {
  struct Case {
    std::string peer;
    int status;
    int answered;
  } cases[] = {{"echo:500000", 0, 5}, {"echo:250000", 1, 0}};
  for (const Case& c : cases) {
    start(example(CAN_PING_EXE, "can_ping"), {"--can-peer", c.peer});
    BoardRun r = finish();
    EXPECT_EQ(r.status, c.status) << c.peer << "\n" << r.out << board_err();
    EXPECT_TRUE(contains(r.out, "can_ping: " + std::to_string(c.answered) + " of 5 pings answered\n"))
        << c.peer << "\n" << r.out;
    const std::string echo_report = "can-peer echo: " + std::to_string(c.answered) + " frames answered, 0 dropped";
    EXPECT_NE(std::find(r.reports.begin(), r.reports.end(), echo_report), r.reports.end())
        << c.peer << "\n" << board_err();
    for (int i = 0; i < 5; ++i) {
      const std::string reply = "can_ping: reply from id 0x121: \"ping " + std::to_string(i) + "\"\n";
      const std::string none = "can_ping: no reply to ping " + std::to_string(i) + "\n";
      // Without a node at its rate the controller goes bus-off; a ping sent
      // then is refused, and the restarted controller tries the next one.
      const std::string refused = "can_ping: ping " + std::to_string(i) + " not sent\n";
      if (c.answered)
        EXPECT_TRUE(contains(r.out, reply)) << c.peer << "\n" << r.out;
      else
        EXPECT_TRUE(contains(r.out, none) || contains(r.out, refused)) << c.peer << "\n" << r.out;
    }
  }
}

// The board reports the LED's changes by virtual time: five blinks, each
// half a second on and half a second off, and the LED dark at the end. The
// boot loader's breathing LED before the start is not reported.
TEST_P(Examples, BlinkTogglesTheStatusLedAtOneHertz) {
  start(example(BLINK_EXE, "blink"));
  BoardRun r = finish();
  EXPECT_EQ(r.status, 0) << r.out << board_err();
  EXPECT_TRUE(contains(r.out, "blink: done\n")) << r.out;

  const auto started = std::find_if(r.reports.begin(), r.reports.end(),
                                    [](const std::string& l) { return l.rfind("start _zembrio.exe", 0) == 0; });
  ASSERT_NE(started, r.reports.end());
  for (auto it = r.reports.begin(); it != started; ++it) EXPECT_NE(it->rfind("led: ", 0), 0u) << *it;

  struct Change {
    bool on;
    double t;
  };
  std::vector<Change> changes;
  for (auto it = started; it != r.reports.end(); ++it) {
    char state[4] = {};
    double t = 0;
    if (std::sscanf(it->c_str(), "led: %3s t=%lf", state, &t) == 2) changes.push_back({std::string(state) == "on", t});
  }
  ASSERT_EQ(changes.size(), 10u) << ::testing::PrintToString(r.reports);
  for (size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].on, i % 2 == 0) << "change " << i;
    if (i > 0) {
      EXPECT_NEAR(changes[i].t - changes[i - 1].t, 0.5, 0.002) << "change " << i;
    }
  }
  EXPECT_NEAR(changes.back().t - changes.front().t, 4.5, 0.005) << "five periods of one second, less the last off half";
}

INSTANTIATE_TEST_SUITE_P(Cpu, Examples,
                         ::testing::Values(Cpu{"hosted", false}
#ifdef QBX_DOS_DIR
                                           ,
                                           Cpu{"emulated", true}, Cpu{"emulated-fast", true}
#endif
                                           ),
                         [](const ::testing::TestParamInfo<Cpu>& i) {
                           std::string name = i.param.name;  // a test name has no '-'
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });
