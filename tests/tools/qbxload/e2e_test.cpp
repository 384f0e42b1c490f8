// qbxload against the real boot loader on the virtual board: the board
// program and the tool as separate processes, meeting on the board's USB
// serial pty, as a user runs them. Checked: the tool's exit status and
// words, the board's report lines and the drive folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "support/child_process.h"

#ifndef QBXLOAD_BIN
#error "the build names the qbxload and board program binaries"
#endif

namespace fs = std::filesystem;
using qbxload::testing::ChildProcess;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartTimeout = 30s;
constexpr auto kEndTimeout = 120s;
const std::string kReplyTimeout = "30";  // seconds, for qbxload's --timeout

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares without printing megabytes of binary on a mismatch.
::testing::AssertionResult holds(const fs::path& p, const std::string& want) {
  if (!fs::exists(p)) return ::testing::AssertionFailure() << p << " is missing";
  const std::string got = read_file(p);
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << p << ": " << got.size() << " bytes, expected " << want.size()
                                       << ", first difference at " << at;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// What a process has read so far, from /proc (0 once it has ended).
std::uint64_t bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

std::string hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// A DOS program that ends at once with status 0 (MOV AX,4C00h; INT 21h),
// padded to `n` bytes with `pattern` after what DOS loads: the user program
// the emulated board really starts.
std::string dos_program(std::size_t n, unsigned seed) {
  std::string f(32, '\0');
  const std::string code("\xB8\x00\x4C\xCD\x21", 5);
  const std::size_t image = f.size() + code.size();
  auto put = [&](std::size_t at, unsigned v) {
    f[at] = char(v & 0xFF);
    f[at + 1] = char(v >> 8);
  };
  f[0] = 'M';
  f[1] = 'Z';
  put(0x02, unsigned(image % 512));
  put(0x04, unsigned((image + 511) / 512));
  put(0x08, 2);     // header paragraphs
  put(0x0A, 0x10);  // min_alloc: room for the stack
  put(0x0C, 0x10);  // max_alloc
  put(0x10, 0x100); // SP
  put(0x18, 0x1C);
  f += code;
  if (n > f.size()) f += pattern(n - f.size(), seed);
  return f;
}

// The CPU of the board program under test.
struct Cpu {
  const char* name;
  bool emulated;
};
void PrintTo(const Cpu& c, std::ostream* os) { *os << c.name; }

struct ToolRun {
  std::optional<int> status;
  std::string out, err;
};

// A fresh drive folder, a board program on it, and qbxload runs against it.
class E2e : public ::testing::TestWithParam<Cpu> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qbxload-e2e-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    drive_ = root_ / "drive";
    fs::create_directories(drive_);
  }
  void TearDown() override {
    board_.reset();
    fs::remove_all(root_);
  }

  fs::path put_local(const std::string& name, const std::string& data) {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  void put_on_drive(const std::string& name, const std::string& data) {
    std::ofstream(drive_ / name, std::ios::binary) << data;
  }

  bool emulated() const { return GetParam().emulated; }
  // A user program of `n` bytes that the board can start: any bytes for the
  // hosted CPU (which only reports the start), a DOS program for DOS.
  std::string app(std::size_t n, unsigned seed) const { return emulated() ? dos_program(n, seed) : pattern(n, seed); }
#ifdef QBX_DOS_DIR
  // The variant's DOS program, the emulated CPU's boot loader.
  static std::string dos_image(const std::string& board) {
    return std::string(QBX_DOS_DIR) + "/" + fs::path(board).filename().string() + ".exe";
  }
#endif

  // The usb_echo example as this CPU starts it: the shared object of the
  // host's machine, or the DOS program; empty when the build has none.
  std::string usb_echo_program() const {
#ifdef QBX_DOS_DIR
    if (emulated()) return std::string(QBX_DOS_DIR) + "/usb_echo.exe";
#endif
#ifdef USB_ECHO_EXE
    if (!emulated()) return USB_ECHO_EXE;
#endif
    return {};
  }

  // Starts the board with its upload-request input on; returns its pty.
  std::string start_board(const char* program, std::vector<std::string> extra = {}) {
    // Virtual time: the board's clock runs only as the board runs, so a
    // loaded machine slows the board down instead of making time jump.
    std::vector<std::string> args = {"--drive", drive_.string(), "--request", "on", "--clock", "virtual",
                                      "--bios-flash", (root_ / "bios.rom").string()};
#ifdef QBX_DOS_DIR
    if (emulated()) args.insert(args.end(), {"--cpu", GetParam().name, "--image", dos_image(program)});
#endif
    args.insert(args.end(), extra.begin(), extra.end());
    board_ = std::make_unique<ChildProcess>(program, args);
    auto line = board_->wait_for_line("usb: ", kStartTimeout);
    if (!line) {
      ADD_FAILURE() << "the board printed no usb: line\n" << board_->err_text();
      return "/nonexistent";
    }
    return line->substr(5);
  }

  ToolRun qbxload(std::vector<std::string> args) {
    args.insert(args.begin(), {"--timeout", kReplyTimeout});
    ChildProcess tool(QBXLOAD_BIN, args);
    ToolRun r;
    r.status = tool.wait(kEndTimeout);
    r.out = tool.out();
    r.err = tool.err_text();
    return r;
  }

  // Waits for the board's end; its report lines (without "board: ").
  std::vector<std::string> board_end(std::optional<int>* status = nullptr) {
    auto st = board_->wait(kEndTimeout);
    if (status) *status = st;
    EXPECT_TRUE(st.has_value()) << "the board did not end\n" << board_->err_text();
    std::vector<std::string> lines;
    for (const auto& l : board_->err_lines())
      if (l.rfind("board: ", 0) == 0 && l.rfind("board: virtual-time=", 0) != 0) lines.push_back(l.substr(7));
    return lines;
  }

  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  fs::path root_, drive_;
  std::unique_ptr<ChildProcess> board_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

}  // namespace

TEST_P(E2e, VersionQueryWaitingForThePortToAppear) {
  put_on_drive("_bver.qbx", "1.2\r\nsecond line\r\n");
  const fs::path link = root_ / "usb";
  // The tool starts first and waits for the board's port.
  ChildProcess tool(QBXLOAD_BIN, {"--timeout", kReplyTimeout, "--port", link.string(), "--wait", "60", "version"});
  start_board(QBXBOOT_GP_BIN, {"--usb-link", link.string()});
  const auto status = tool.wait(kEndTimeout);
  EXPECT_EQ(status, 0) << tool.err_text();
  EXPECT_EQ(tool.out(), "boot loader: Tarnel 1.0\nBIOS: 1.2\n");
  board_end();
}

// A board given the link of a board that runs is refused before it makes
// anything: no pty, no drive folder, no boot loader copied onto it.
TEST_P(E2e, LinkOfARunningBoardIsRefusedBeforeAnythingIsMade) {
  const fs::path link = root_ / "usb";
  start_board(QBXBOOT_GP_BIN, {"--usb-link", link.string()});
  // The first board makes its link just after its "usb:" line: the second
  // one is started once the link is there, so that it meets a running
  // board's link and not an empty place.
  for (int i = 0; i < 500 && !fs::is_symlink(link); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::is_symlink(link)) << board_->err_text();
  const fs::path other = root_ / "d2";
  std::vector<std::string> args = {"--drive", other.string(), "--request", "on", "--usb-link", link.string()};
#ifdef QBX_DOS_DIR
  if (emulated()) args.insert(args.end(), {"--cpu", GetParam().name, "--image", dos_image(QBXBOOT_GP_BIN)});
#endif
  ChildProcess second(QBXBOOT_GP_BIN, args);
  EXPECT_EQ(second.wait(kEndTimeout), 2) << second.err_text();
  ASSERT_EQ(second.err_lines().size(), 1u) << second.err_text();
  EXPECT_NE(second.err_lines()[0].find(link.string() + " is the link of a board that runs"), std::string::npos)
      << second.err_text();
  EXPECT_FALSE(fs::exists(other));
  // The first board keeps its link and serves on it.
  const ToolRun r = qbxload({"--port", link.string(), "version"});
  EXPECT_EQ(r.status, 0) << r.err;
  board_end();
}

TEST_P(E2e, UserProgramUploadIsStarted) {
  const std::string program = app(20000, 1);
  for (const char* board : {QBXBOOT_GP_BIN, QBXBOOT_RI_BIN}) {
    drive_ = root_ / fs::path(board).filename();  // a fresh drive for each variant
    fs::create_directories(drive_);
    const std::string pty = start_board(board);
    const ToolRun r = qbxload({"--port", pty, "run", put_local("app.exe", program).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("stored the user program _zembrio.exe (19.5 KiB)"), std::string::npos) << r.err;
    std::optional<int> board_status;
    const auto lines = board_end(&board_status);
    EXPECT_EQ(board_status, 0);
    EXPECT_TRUE(has(lines, "start _zembrio.exe size=20000 sum=" + hex8(crc32(program)))) << joined(lines);
    EXPECT_TRUE(holds(drive_ / "_zembrio.exe", program));
    EXPECT_FALSE(fs::exists(drive_ / "___zbtmp.$$$"));
  }
}

TEST_P(E2e, RawUserProgramUploadIsStarted) {
  const std::string program = app(3 * 8192 + 1, 2);
  const std::string pty = start_board(QBXBOOT_GP_BIN);
  const ToolRun r = qbxload({"--port", pty, "--quiet", "raw-run", put_local("app.exe", program).string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = board_end();
  EXPECT_TRUE(has(lines, "start _zembrio.exe size=24577 sum=" + hex8(crc32(program)))) << joined(lines);
  EXPECT_TRUE(holds(drive_ / "_zembrio.exe", program));
}

TEST_P(E2e, SeveralNamedFilesInOneSession) {
  const std::string a = pattern(1, 3), b = pattern(8192, 4), c = pattern(70000, 5);
  const std::string pty = start_board(QBXBOOT_GP_BIN);
  const ToolRun r = qbxload({"--port", pty, "put", put_local("a.txt", a).string(), put_local("b.bin", b).string(),
                             "--as", "DATA.BIN", put_local("c.dat", c).string()});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* words : {"stored a.txt (1 byte)", "stored DATA.BIN (8.0 KiB)", "stored c.dat (68.4 KiB)"})
    EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
  const auto lines = board_end();
  EXPECT_TRUE(holds(drive_ / "a.txt", a));
  EXPECT_TRUE(holds(drive_ / "DATA.BIN", b));
  EXPECT_TRUE(holds(drive_ / "c.dat", c));
  EXPECT_FALSE(fs::exists(drive_ / "b.bin"));
  EXPECT_FALSE(has_prefix(lines, "start ")) << "no user program was there to start\n" << joined(lines);
}

TEST_P(E2e, BootLoaderReplacedWithoutUserProgramResetsTheBoard) {
  // An MZ file whose header DOS refuses: after the reset the board stops
  // there (a file without the signature would run as a COM image).
  const std::string loader = "MZ" + pattern(9000, 6);
  const std::string pty = start_board(QBXBOOT_GP_BIN);
  // Any bytes, past qbxload's check of the image: the board stores them.
  const ToolRun r = qbxload({"--port", pty, "--force", "loader", put_local("new.exe", loader).string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("--force: sending"), std::string::npos) << r.err;
  const auto lines = board_end();
  EXPECT_TRUE(has(lines, "reset")) << joined(lines);
  EXPECT_FALSE(has_prefix(lines, "start ")) << joined(lines);
  EXPECT_TRUE(holds(drive_ / "_qbxboot.exe", loader));
}

TEST_P(E2e, BootLoaderReplacedWithUserProgramStartsIt) {
  const std::string loader = pattern(9000, 7), program = app(500, 8);
  put_on_drive("_zembrio.exe", program);
  // With a user program present the board's quiet window runs: the tool is
  // started first and takes the port as soon as it appears.
  const fs::path link = root_ / "usb";
  ChildProcess tool(QBXLOAD_BIN, {"--timeout", kReplyTimeout, "--port", link.string(), "--wait", "60", "--force",
                                  "loader", put_local("new.exe", loader).string()});
  start_board(QBXBOOT_RI_BIN, {"--usb-link", link.string()});
  EXPECT_EQ(tool.wait(kEndTimeout), 0) << tool.err_text();
  const auto lines = board_end();
  EXPECT_FALSE(has(lines, "reset")) << joined(lines);
  EXPECT_TRUE(has(lines, "start _zembrio.exe size=500 sum=" + hex8(crc32(program)))) << joined(lines);
  EXPECT_TRUE(holds(drive_ / "_qbxboot.exe", loader));
}

TEST_P(E2e, BiosFlashWithBothFiles) {
  const std::string tool = pattern(4000, 9), image = pattern(256 * 1024, 10);
  const std::string pty = start_board(QBXBOOT_GP_BIN);
  const ToolRun r = qbxload(
      {"--port", pty, "flash-bios", put_local("flasher", tool).string(), put_local("bios.bin", image).string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the board ran its flashing tool"), std::string::npos) << r.err;
  const auto lines = board_end();
  EXPECT_TRUE(has_prefix(lines, "flash coreboot.rom -> ")) << joined(lines);
  EXPECT_TRUE(holds(root_ / "bios.rom", image));
  // The board removes both files after the flash.
  EXPECT_FALSE(fs::exists(drive_ / "rombex.exe"));
  EXPECT_FALSE(fs::exists(drive_ / "coreboot.rom"));
}

TEST_P(E2e, BiosFlashWithTheImageMissing) {
  const std::string tool = pattern(4000, 11);
  const std::string pty = start_board(QBXBOOT_GP_BIN);
  const ToolRun r =
      qbxload({"--port", pty, "put", put_local("flasher", tool).string(), "--as", "rombex.exe", "flash"});
  EXPECT_EQ(r.status, 13) << r.err;
  EXPECT_NE(r.err.find("flash: the board lacks rombex.exe or coreboot.rom, so the BIOS was not flashed"),
            std::string::npos)
      << r.err;
  const auto lines = board_end();
  EXPECT_FALSE(has_prefix(lines, "flash ")) << joined(lines);
  EXPECT_FALSE(fs::exists(root_ / "bios.rom"));
  EXPECT_TRUE(holds(drive_ / "rombex.exe", tool)) << "nothing is removed when the flash is refused";
}

TEST_P(E2e, UploadLargerThanTheFreeSpaceIsRefused) {
  const std::string pty = start_board(QBXBOOT_GP_BIN, {"--disk-free", "100000"});
  const ToolRun r = qbxload({"--port", pty, "--force", "run", put_local("big.exe", pattern(1 << 20, 12)).string()});
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_NE(r.err.find("the board has no room for this file (1.0 MiB)"), std::string::npos) << r.err;
  board_end();
  EXPECT_FALSE(fs::exists(drive_ / "_zembrio.exe"));
}

TEST_P(E2e, PortClosedAndReopenedForASecondSession) {
  const std::string a = pattern(100, 13), b = pattern(200, 14);
  const std::string pty = start_board(QBXBOOT_GP_BIN);
  // Someone opens the port and closes it again without a word: the board
  // loses its ready state with the dropped DTR.
  {
    const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ::usleep(200 * 1000);
    ::close(fd);
  }
  // First session: kept open after its last packet; the port is closed.
  const ToolRun first = qbxload({"--port", pty, "--keep-open", "put", put_local("one.txt", a).string()});
  EXPECT_EQ(first.status, 0) << first.err;
  // Second run: the same line settings again, so only qbxload's change of
  // rate makes the board ready once more.
  const ToolRun second = qbxload({"--port", pty, "put", put_local("two.txt", b).string(), "version"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("boot loader: Tarnel 1.0"), std::string::npos);
  board_end();
  EXPECT_TRUE(holds(drive_ / "one.txt", a));
  EXPECT_TRUE(holds(drive_ / "two.txt", b));
}

// What qbxload does on its own side, whatever the board's CPU.
class HostedE2e : public E2e {};
INSTANTIATE_TEST_SUITE_P(Cpu, HostedE2e, ::testing::Values(Cpu{"hosted", false}),
                         [](const ::testing::TestParamInfo<Cpu>& i) { return std::string(i.param.name); });

// Python's own JSON parser judges what qbxload prints for scripts; `check`
// is Python run on the parsed value `d` (an assertion error fails it).
::testing::AssertionResult json_holds(const fs::path& dir, const std::string& text, const std::string& check) {
  const fs::path file = dir / "out.json", script = dir / "check.py";
  std::ofstream(file, std::ios::binary) << text;
  std::ofstream(script) << "import json, sys\nd = json.loads(open(sys.argv[1], 'rb').read())\n" << check << "\n";
  ChildProcess py("/usr/bin/env", {"python3", script.string(), file.string()});
  const auto st = py.wait(30s);
  if (st == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "python says no to:\n" << text << "\n" << py.err_text();
}

TEST_P(HostedE2e, ResultsForScriptsAsJson) {
  const std::string pty = start_board(QBXBOOT_GP_BIN);
  const std::string data(20000, 'q');
  const ToolRun r = qbxload({"--port", pty, "--json", "version", "put", put_local("notes.txt", data).string(),
                             "--as", "N\"1.TXT"});
  // The board refuses the name: the record says which step, with its bits.
  EXPECT_EQ(r.status, 12) << r.err;
  EXPECT_TRUE(json_holds(root_, r.out,
                         "assert d['status'] == 12 and d['session_ended'] is True and d['restarted'] is False\n"
                         "s = d['steps']\n"
                         "assert [x['command'] for x in s] == ['version', 'version', 'put'], s\n"
                         "assert s[0]['version'] == 'Tarnel 1.0' and s[1]['version'] == 'Beta 0.9', s\n"
                         "assert s[2]['name'] == 'N\"1.TXT' and s[2]['bytes'] == 20000 and s[2]['err_flags'] == 4\n"
                         "assert s[2]['status'] == 12 and 'DOS name' in s[2]['error'], s"));
  EXPECT_NE(r.err.find("the board ended its session"), std::string::npos) << r.err;
  board_end();

  drive_ = root_ / "drive2";
  fs::create_directories(drive_);
  const std::string pty2 = start_board(QBXBOOT_GP_BIN);
  ::setenv("QBXLOAD_PORT", pty2.c_str(), 1);  // the port from the environment
  const ToolRun ok = qbxload({"--json", "put", put_local("notes.txt", data).string()});
  ::unsetenv("QBXLOAD_PORT");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(json_holds(root_, ok.out,
                         "assert d['status'] == 0 and d['error'] is None and d['port'].startswith('/dev/pts/')\n"
                         "(s,) = d['steps']\n"
                         "assert s['command'] == 'put' and s['name'] == 'notes.txt' and s['bytes'] == 20000\n"
                         "assert s['seconds'] > 0 and s['rate_kBps'] > 0 and s['err_flags'] == 0, s"));
  EXPECT_NE(ok.err.find("stored notes.txt (19.5 KiB): 20000 bytes in "), std::string::npos) << ok.err;
  board_end();

  const ToolRun v = qbxload({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("qbxload ", 0), 0u) << v.out;
  const ToolRun vj = qbxload({"--json", "--version"});
  EXPECT_EQ(vj.status, 0);
  EXPECT_TRUE(json_holds(root_, vj.out, "assert d['qbxload'] == '" + v.out.substr(8, v.out.size() - 9) + "'"));
  // No board at all: an empty list, and status 4.
  fs::create_directories(root_ / "sys" / "class" / "tty");
  ::setenv("QBXLOAD_SYSFS_ROOT", (root_ / "sys").c_str(), 1);
  const ToolRun l = qbxload({"--json", "list"});
  ::unsetenv("QBXLOAD_SYSFS_ROOT");
  EXPECT_EQ(l.status, 4);
  EXPECT_TRUE(json_holds(root_, l.out, "assert d == []"));
}

// Two boards at once, as on a factory bench: the same upload to each, one
// record per board, and the status of the worse.
TEST_P(HostedE2e, SeveralBoardsSideBySide) {
  const std::string pty_a = start_board(QBXBOOT_GP_BIN);
  std::unique_ptr<ChildProcess> board_a = std::move(board_);
  const fs::path drive_a = drive_;
  drive_ = root_ / "drive-b";
  fs::create_directories(drive_);
  const std::string pty_b = start_board(QBXBOOT_GP_BIN);
  const std::string data = pattern(30000, 7);
  const ToolRun r = qbxload({"--port", pty_a, "--port", pty_b, "--port", "/nonexistent/port", "--json", "put",
                             put_local("same.bin", data).string()});
  EXPECT_EQ(r.status, 4) << r.err;  // the missing port's
  EXPECT_TRUE(json_holds(root_, "[" + [&] {
    std::string lines = r.out;
    for (std::size_t at; (at = lines.find("}\n{")) != std::string::npos;) lines.replace(at, 3, "},{");
    return lines;
  }() + "]",
                         "assert len(d) == 3, d\n"
                         "assert [x['status'] for x in d] == [0, 0, 4], d\n"
                         "assert d[2]['port'] == '/nonexistent/port' and 'does not exist' in d[2]['error']\n"
                         "assert all(x['steps'][0]['bytes'] == 30000 for x in d[:2])"));
  EXPECT_NE(r.err.find(pty_a + ": stored same.bin"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(pty_b + ": stored same.bin"), std::string::npos) << r.err;
  board_end();
  board_ = std::move(board_a);
  board_end();
  EXPECT_TRUE(holds(drive_a / "same.bin", data));
  EXPECT_TRUE(holds(drive_ / "same.bin", data));
}

// Ctrl-C in the middle of a body: qbxload finishes the request so that the
// board drops it, says so, and exits 130; the board ends its session
// without storing anything (and without a half-written file).
TEST_P(HostedE2e, CtrlCInTheMiddleOfABodyEndsTheSession) {
  const std::string pty = start_board(QBXBOOT_GP_BIN, {"--ram", "64"});
  const fs::path big = put_local("big.bin", pattern(16 << 20, 15));
  ChildProcess tool(QBXLOAD_BIN, {"--timeout", kReplyTimeout, "--port", pty, "put", big.string()});
  // The file is read as it is sent: once 2 of its 16 MiB are read, the body
  // is on its way, however loaded the machine is.
  const auto give_up = std::chrono::steady_clock::now() + kEndTimeout;
  while (bytes_read(tool.pid()) < (2u << 20) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(2ms);
  tool.signal(SIGINT);
  EXPECT_EQ(tool.wait(kEndTimeout), 130) << tool.err_text();
  EXPECT_NE(tool.err_text().find("interrupted while sending: finishing the request with a broken checksum"),
            std::string::npos)
      << tool.err_text();
  EXPECT_NE(tool.err_text().find("the board dropped the request and ended its session"), std::string::npos)
      << tool.err_text();
  const auto lines = board_end();
  EXPECT_FALSE(has_prefix(lines, "stored ")) << joined(lines);
  EXPECT_FALSE(fs::exists(drive_ / "big.bin"));
  EXPECT_FALSE(fs::exists(drive_ / "___zbtmp.$$$"));
}

// The monitor, both ways: `run FILE --monitor` and `monitor` on its own
// after a plain run. What is typed goes to the program; its answers appear.
// The board's USB device leaves the bus when the boot loader hands over and
// the program brings up a new one: the monitor follows it across.
TEST_P(E2e, MonitorShowsWhatTheUserProgramSends) {
  const std::string usb_echo = usb_echo_program();
  if (usb_echo.empty()) GTEST_SKIP() << "this build has no usb_echo example for this CPU";
  const fs::path typed = put_local("typed.txt", "hello, board\nquit\n");
  for (bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "monitor after run" : "run --monitor");
    drive_ = root_ / (separate ? "drive-separate" : "drive-with-run");
    fs::create_directories(drive_);
    const std::string pty = start_board(QBXBOOT_GP_BIN, {"--run-user-program"});
    std::vector<std::string> args = {"--timeout", kReplyTimeout, "--port", pty, "--monitor-time", "120"};
    if (separate) {
      const ToolRun r = qbxload({"--port", pty, "--quiet", "run", usb_echo});
      ASSERT_EQ(r.status, 0) << r.err;
      // A monitor started on its own types at once: as a user would, start it
      // once the boot loader has handed over, or the typed bytes reach the
      // boot loader's departing device (the emulated CPU under a sanitizer
      // takes seconds to close it).
      ASSERT_TRUE(board_->wait_for_line("board: start _zembrio.exe", kStartTimeout)) << board_->err_text();
      args.push_back("monitor");
    } else {
      args.insert(args.end(), {"run", usb_echo, "--monitor"});
    }
    ChildProcess tool(QBXLOAD_BIN, args, typed.string());
    // usb_echo ends on "quit" and the board with it; Ctrl-C ends the monitor
    // before another board can take the pty's number.
    const auto board_status = board_->wait(kEndTimeout);
    tool.signal(SIGINT);
    EXPECT_EQ(board_status, 0) << board_->err_text();
    EXPECT_EQ(tool.wait(kEndTimeout), 0) << tool.err_text();
    EXPECT_EQ(tool.out(), "HELLO, BOARD\nQUIT\n") << tool.err_text() << board_->err_text();
    EXPECT_NE(tool.err_text().find("monitoring " + pty), std::string::npos) << tool.err_text();
    EXPECT_NE(tool.err_text().find("monitor ended (Ctrl-C)"), std::string::npos) << tool.err_text();
  }
}

#ifdef QBX_DOS_DIR
// What only the emulated CPU can show: the files DOS loads are the product.
class EmulatedBoard : public E2e {};

TEST_P(EmulatedBoard, AReplacedBootLoaderRunsAfterTheReset) {
  const std::string pty = start_board(QBXBOOT_GP_BIN);
  // A user program built as the boot loaders are is none: refused before
  // anything is sent; the built boot loaders hold the version record.
  const ToolRun user = qbxload({"--port", pty, "loader", std::string(QBX_DOS_DIR) + "/blink.exe"});
  EXPECT_EQ(user.status, 3) << user.err;
  EXPECT_NE(user.err.find("not a boot loader: it holds no boot loader version record"), std::string::npos) << user.err;
  const ToolRun r = qbxload({"--port", pty, "loader", dos_image(QBXBOOT_RI_BIN)});
  EXPECT_EQ(r.status, 0) << r.err;
  // DOS starts the new file after the reset: it serves the next session,
  // once the host has enumerated the device again (the pty stays; a host
  // opening it before that would find a port that never becomes ready).
  EXPECT_TRUE(board_->wait_for_line("board: reset", kStartTimeout)) << board_->err_text();
  std::this_thread::sleep_for(1s);
  const ToolRun v = qbxload({"--port", pty, "--wait", "30", "version"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "boot loader: Tarnel 1.0\nBIOS: Beta 0.9\n");
  const auto lines = board_end();
  EXPECT_TRUE(has(lines, "reset")) << joined(lines);
  EXPECT_TRUE(holds(drive_ / "_qbxboot.exe", read_file(dos_image(QBXBOOT_RI_BIN))));
}

// DOS loads a program by what the file holds, not by its name: a file
// without the MZ signature runs as a COM image, and of an EXE file only the
// load module is read, whatever follows it.
TEST_P(EmulatedBoard, UserProgramsLoadAsDosLoadsThem) {
  // MOV DX,10Ch; MOV AH,9; INT 21h; MOV AX,4C07h; INT 21h; "com ran$"
  const std::string com = std::string("\xBA\x0C\x01\xB4\x09\xCD\x21\xB8\x07\x4C\xCD\x21", 12) + "com ran\r\n$";
  const std::string blink = read_file(std::string(QBX_DOS_DIR) + "/blink.exe");
  struct Case {
    const char* what;
    std::string program;
    std::string output;  // what the program writes to its standard output
  } cases[] = {
      {"a COM image named _zembrio.exe", com, "com ran"},
      {"an EXE file with 3 MiB of its own data behind the load module", blink + pattern(3 << 20, 12), "blink: done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(drive_);
    fs::create_directories(drive_);
    const std::string pty = start_board(QBXBOOT_GP_BIN);
    const ToolRun r = qbxload({"--port", pty, "run", put_local("prog.exe", c.program).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    board_end();
    EXPECT_NE(board_->out().find(c.output), std::string::npos) << board_->out() << board_->err_text();
  }
}

// The edit-upload loop: with usb_echo running (it asks for the host's
// request), `run` gets into the boot loader on its own and the new program
// runs; told not to, qbxload says in one line what to do.
TEST_P(EmulatedBoard, AUserProgramIsAskedBackIntoTheBootLoader) {
  put_on_drive("_zembrio.exe", read_file(std::string(QBX_DOS_DIR) + "/usb_echo.exe"));
  const std::string blink = std::string(QBX_DOS_DIR) + "/blink.exe";
  const std::string pty = start_board(QBXBOOT_GP_BIN, {"--request", "off"});
  ASSERT_TRUE(board_->wait_for_line("board: start _zembrio.exe", kStartTimeout)) << board_->err_text();

  const ToolRun refused = qbxload({"--port", pty, "--no-reset", "run", blink});
  EXPECT_EQ(refused.status, 6) << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_NE(refused.err.find("qbxload: the board runs its user program ("), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("usb_EnableBootRequest"), std::string::npos) << refused.err;

  const ToolRun r = qbxload({"--port", pty, "run", blink});
  EXPECT_EQ(r.status, 0) << r.err << board_->err_text();
  EXPECT_NE(r.err.find("asking its user program to restart into the boot loader"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the board ended its session"), std::string::npos) << r.err;
  const auto lines = board_end();
  EXPECT_TRUE(has(lines, "reset")) << joined(lines);
  EXPECT_TRUE(has_prefix(lines, "start _zembrio.exe size=" + std::to_string(fs::file_size(blink)))) << joined(lines);
  EXPECT_TRUE(has_prefix(lines, "led: on")) << joined(lines);  // blink runs
  EXPECT_TRUE(holds(drive_ / "_zembrio.exe", read_file(blink)));
}

// The whole edit-upload-watch loop: usb_echo runs; `run NEW --monitor` gets
// into the boot loader through the request, replaces it, and shows what the
// new program sends to what is typed.
TEST_P(EmulatedBoard, RunWithMonitorReplacesARunningProgramAndWatchesTheNewOne) {
  const std::string usb_echo = std::string(QBX_DOS_DIR) + "/usb_echo.exe";
  put_on_drive("_zembrio.exe", read_file(usb_echo));
  const std::string pty = start_board(QBXBOOT_GP_BIN, {"--request", "off"});
  ASSERT_TRUE(board_->wait_for_line("board: start _zembrio.exe", kStartTimeout)) << board_->err_text();
  const fs::path typed = put_local("typed.txt", "new program\nquit\n");
  ChildProcess tool(QBXLOAD_BIN, {"--timeout", kReplyTimeout, "--port", pty, "--monitor-time", "120", "run",
                                  usb_echo, "--monitor"},
                    typed.string());
  const auto board_status = board_->wait(kEndTimeout);  // usb_echo ends on "quit", the board with it
  tool.signal(SIGINT);
  EXPECT_EQ(board_status, 0) << board_->err_text();
  EXPECT_EQ(tool.wait(kEndTimeout), 0) << tool.err_text();
  EXPECT_EQ(tool.out(), "NEW PROGRAM\nQUIT\n") << tool.err_text() << board_->err_text();
  EXPECT_NE(tool.err_text().find("asking its user program to restart"), std::string::npos) << tool.err_text();
  EXPECT_NE(board_->err_text().find("board: reset"), std::string::npos) << board_->err_text();
}

// Each way a program can go wrong ends the board with one line that says
// what happened, and a status that is not 0.
TEST_P(EmulatedBoard, FaultsEndTheBoardWithAReportLine) {
  const std::string loader = read_file(dos_image(QBXBOOT_GP_BIN));
  std::string bad_signature = loader;
  bad_signature[1] = 'X';
  struct Case {
    const char* what;
    std::string loader;            // the boot loader at power-on
    std::optional<fs::path> upload; // a user program uploaded with qbxload run
    std::string line;              // a line on the board's stderr starts with it
    std::string also;              // and holds this
  } cases[] = {
      {"the boot loader cut in its stub", loader.substr(0, 100), {},
       "board: stopped: DOS cannot start _qbxboot.exe: invalid format", ""},
      {"the boot loader cut in its image", loader.substr(0, loader.size() / 2), {}, "image: ", "truncated"},
      // Without its signature the file is a COM image, one too big for its
      // 64 KiB segment.
      {"the boot loader without its MZ signature", bad_signature, {},
       "board: stopped: DOS cannot start _qbxboot.exe: insufficient memory", ""},
      {"an invalid instruction", loader, fs::path(QBX_FAULT_DIR) / "fault1.exe",
       "board: stopped: invalid opcode (#UD) at ", ""},
      {"a selector nobody allocated", loader, fs::path(QBX_FAULT_DIR) / "fault2.exe",
       "board: stopped: general protection fault (#GP) at ", ", selector 1234"},
      {"a write past a selector's limit", loader, fs::path(QBX_FAULT_DIR) / "fault3.exe",
       "board: stopped: general protection fault (#GP) at ", "beyond the limit 000000FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(drive_);
    fs::create_directories(drive_);
    const std::string pty = start_board(QBXBOOT_GP_BIN, {"--image", put_local("loader.exe", c.loader).string()});
    if (c.upload) {
      const ToolRun r = qbxload({"--port", pty, "run", c.upload->string()});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    std::optional<int> status;
    board_end(&status);
    EXPECT_TRUE(status.has_value() && *status != 0) << board_->err_text();
    bool found = false;
    for (const auto& l : board_->err_lines())
      found = found || (l.rfind(c.line, 0) == 0 && l.find(c.also) != std::string::npos);
    EXPECT_TRUE(found) << board_->err_text();
  }
}

// With --stay-up a worker that died is replaced by one made from the board
// as it was at the start: what the first worker stored (and reported) is no
// news to the next one, whose own uploads are.
TEST_P(EmulatedBoard, AReplacedWorkerReportsOnlyWhatItStores) {
  const std::string pty = start_board(QBXBOOT_GP_BIN, {"--stay-up"});
  const ToolRun first = qbxload({"--port", pty, "put", put_local("one.txt", pattern(100, 17)).string()});
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(board_->wait_for_line("board: stored one.txt (100 bytes)", kStartTimeout)) << board_->err_text();
  std::ifstream children("/proc/" + std::to_string(board_->pid()) + "/task/" + std::to_string(board_->pid()) +
                         "/children");
  pid_t worker = 0;
  ASSERT_TRUE(children >> worker) << "the board program has no worker process";
  ASSERT_EQ(::kill(worker, SIGSEGV), 0);
  ASSERT_TRUE(board_->wait_for_line("board: stopped: ", kStartTimeout)) << board_->err_text();
  const std::size_t died = board_->err_lines().size() - 1;
  ASSERT_TRUE(board_->wait_for_line("board: power-on", kStartTimeout, died)) << board_->err_text();

  const ToolRun second =
      qbxload({"--port", pty, "--wait", "30", "put", put_local("two.txt", pattern(200, 18)).string()});
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(board_->wait_for_line("board: stored two.txt (200 bytes)", kStartTimeout, died)) << board_->err_text();
  const auto& lines = board_->err_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("board: stored one.txt", 0) == 0; }),
            1)
      << board_->err_text();
  board_->signal(SIGTERM);
  EXPECT_EQ(board_->wait(kEndTimeout), 128 + SIGTERM) << board_->err_text();
  EXPECT_TRUE(holds(drive_ / "two.txt", pattern(200, 18)));
}

// The board program's own boot loader goes onto a new, empty drive only.
// A used drive whose boot loader is gone shows what the board shows, and
// one whose old boot loader waits under its second name (a power cut in
// the middle of its replacement) starts it through the board's start-up.
TEST_P(EmulatedBoard, TheBuiltInBootLoaderGoesOntoANewDriveOnly) {
  const std::string loader = read_file(dos_image(QBXBOOT_GP_BIN));
  const std::string program = dos_program(100, 16);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string line;  // a board line that starts with this (empty: the board runs)
    std::string loader_after;
  } cases[] = {
      {"a new drive", {}, "", loader},
      {"a used drive without its boot loader", {{"_zembrio.exe", program}},
       "board: stopped: DOS cannot start _qbxboot.exe: file not found", ""},
      {"the old boot loader under its second name", {{"_zembrio.exe", program}, {"_qbxboot.old", loader}},
       "board: start _zembrio.exe size=100", loader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(drive_);
    fs::create_directories(drive_);
    for (const auto& [name, data] : c.files) put_on_drive(name, data);
    // Without --image: the board program's own.
    board_ = std::make_unique<ChildProcess>(
        QBXBOOT_GP_BIN, std::vector<std::string>{"--drive", drive_.string(), "--cpu", "emulated", "--clock", "virtual",
                                                 "--bios-flash", (root_ / "bios.rom").string()});
    if (c.line.empty()) {
      // No user program: the boot loader waits for the host.
      EXPECT_TRUE(board_->wait_for_line("usb: ", kStartTimeout)) << board_->err_text();
      board_->kill_now();
    } else {
      std::optional<int> status;
      board_end(&status);
      bool found = false;
      for (const auto& l : board_->err_lines()) found = found || l.rfind(c.line, 0) == 0;
      EXPECT_TRUE(found) << board_->err_text();
    }
    if (c.loader_after.empty()) {
      EXPECT_FALSE(fs::exists(drive_ / "_qbxboot.exe"));
    } else {
      EXPECT_TRUE(holds(drive_ / "_qbxboot.exe", c.loader_after));
    }
    EXPECT_FALSE(fs::exists(drive_ / "_qbxboot.old"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cpu, EmulatedBoard, ::testing::Values(Cpu{"emulated", true}),
                         [](const ::testing::TestParamInfo<Cpu>& i) { return std::string(i.param.name); });
#endif

INSTANTIATE_TEST_SUITE_P(Cpu, E2e,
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
