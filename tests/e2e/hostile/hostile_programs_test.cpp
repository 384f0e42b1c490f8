// Hostile user programs on the emulated board, one fresh board program per
// program: the program is the drive's _zembrio.exe, which the boot loader
// starts at power-on. Whatever the program does, the board program ends by
// its own exit (never killed, never by a signal), with the status and the
// report lines a real board's machine gives for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace fs = std::filesystem;
using qbxload::testing::ChildProcess;
using namespace std::chrono_literals;

namespace {

#ifdef QBX_DOS_DIR

// A program that hangs where the machine should have answered is stopped
// here: a long way above what any of these takes.
constexpr auto kBoardTimeout = 30s;

struct Case {
  const char* program;  // HOSTILE_DIR/<program>.exe
  int status;           // the board program's exit status
  // Report lines ("board: " left out) that must appear, in this order.
  std::vector<std::string> lines;
  std::vector<std::string> extra_args = {};
  // What the drive (and the folder around it) holds afterwards.
  std::function<void(const fs::path& drive)> check_drive = {};
  std::string output = {};  // what the program's console output must hold
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.program; }

class Hostile : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qbx-hostile-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path drive() const { return root_ / "drive"; }

  std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& extra) {
    fs::create_directories(drive());
    fs::copy_file(std::string(HOSTILE_DIR) + "/" + program + ".exe", drive() / "_zembrio.exe");
    std::vector<std::string> args = {"--cpu",   "emulated", "--image", std::string(QBX_DOS_DIR) + "/qbxboot_gp.exe",
                                     "--drive", drive().string(), "--clock", "virtual",
                                     "--bios-flash", (root_ / "bios.rom").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(QBXBOOT_GP_BIN, args);
  }

  static std::vector<std::string> reports(const ChildProcess& board) {
    std::vector<std::string> r;
    for (const auto& l : board.err_lines())
      if (l.rfind("board: ", 0) == 0) r.push_back(l.substr(7));
    return r;
  }

  fs::path root_;
};

TEST_P(Hostile, BoardEndsWithTheMachinesAnswer) {
  const Case& c = GetParam();
  auto board = start(c.program, c.extra_args);
  std::optional<int> status = board->wait(kBoardTimeout);
  ASSERT_TRUE(status.has_value()) << "the board program did not end by itself\n" << board->err_text();
  EXPECT_EQ(*status, c.status) << board->err_text();
  const std::vector<std::string> got = reports(*board);
  size_t at = 0;
  for (const std::string& want : c.lines) {
    while (at < got.size() && got[at].find(want) == std::string::npos) ++at;
    EXPECT_LT(at, got.size()) << "no report line with \"" << want << "\" (in order)\n" << board->err_text();
  }
  if (c.check_drive) c.check_drive(drive());
  EXPECT_NE(board->out().find(c.output), std::string::npos) << board->out();
}

// With --stay-up a worker that died is replaced by a fresh one: the board
// powers on again, on the same pty, and runs the program again.
TEST_F(Hostile, AWorkerKilledByAFaultPowersTheBoardOnAgainWhenItStaysUp) {
  auto board = start("spin", {"--stay-up"});
  ASSERT_TRUE(board->wait_for_line("spinning", kBoardTimeout)) << board->err_text();
  const std::string pty = board->err_lines().front();
  std::ifstream children("/proc/" + std::to_string(board->pid()) + "/task/" + std::to_string(board->pid()) +
                         "/children");
  pid_t worker = 0;
  ASSERT_TRUE(children >> worker);
  ASSERT_EQ(::kill(worker, SIGSEGV), 0);
  ASSERT_TRUE(board->wait_for_line("board: stopped: the CPU emulator failed (signal 11)", kBoardTimeout))
      << board->err_text();
  ASSERT_TRUE(board->wait_for_line("board: power-on", kBoardTimeout)) << board->err_text();
  ASSERT_TRUE(board->wait_for_line("spinning", kBoardTimeout)) << board->err_text();
  EXPECT_EQ(pty.rfind("usb: ", 0), 0u);
  EXPECT_EQ(std::count(board->err_lines().begin(), board->err_lines().end(), pty), 1) << "a second pty\n"
                                                                                          << board->err_text();
  board->signal(SIGTERM);
  std::optional<int> status = board->wait(kBoardTimeout);
  ASSERT_TRUE(status.has_value()) << board->err_text();
  EXPECT_EQ(*status, 128 + SIGTERM);
}

// Interrupts off, then HLT: the CPU stops for good, which the board reports
// once; it goes on serving its devices until it is stopped.
TEST_F(Hostile, CliHltIsReportedOnceAndTheBoardStaysUntilStopped) {
  auto board = start("cli_hlt", {});
  ASSERT_TRUE(board->wait_for_line("board: halted: ", kBoardTimeout)) << board->err_text();
  std::this_thread::sleep_for(300ms);  // a halted board that ended would not end by SIGTERM below
  board->signal(SIGTERM);
  std::optional<int> status = board->wait(kBoardTimeout);
  ASSERT_TRUE(status.has_value()) << board->err_text();
  EXPECT_EQ(*status, 128 + SIGTERM);
  const auto got = reports(*board);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind("halted: ", 0) == 0; }),
            1)
      << board->err_text();
}

const Case kCases[] = {
    // DOS
    {"tsr", 5, {"start _zembrio.exe"}},
    {"folders", 0, {"start _zembrio.exe"}, {},
     [](const fs::path& d) {
       EXPECT_TRUE(fs::is_directory(d / "Keep"));
       EXPECT_FALSE(fs::exists(d / "SUB"));
       EXPECT_FALSE(fs::exists(d.parent_path() / "OUTSIDE"));
       EXPECT_FALSE(fs::exists(d.parent_path() / "outside"));
     }},
    {"big_file", 0, {"start _zembrio.exe"}, {}, [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "BIG.DAT")); }},
    {"disk_free", 0, {"start _zembrio.exe"}, {"--disk-free", "20000"}},
    // the BIOS
    {"bios_rom", 3, {"start _zembrio.exe"}},
    // real mode: limits, DOS's vectors, HLT, the vector table
    {"real_mode_past_64k", 70,
     {"start _zembrio.exe", "stopped: general protection fault (#GP) at ", "write of 4 bytes at linear 00100000"}},
    {"divide_own_handler", 6, {"start _zembrio.exe"}},
    {"divide_default", 0, {"start _zembrio.exe", "_zembrio.exe ended with status 0"}, {}, {}, "Divide overflow\n"},
    {"int3_into", 8, {"start _zembrio.exe"}},
    {"hlt_waits", 0, {"start _zembrio.exe"}},
    {"lidt_zero", 9, {"start _zembrio.exe", "reset", "start _zembrio.exe"}},
    // protected mode: the flags of a return to the client, error codes
    {"v86_escape", 3, {"start _zembrio.exe"}},
    {"error_codes", 70, {"start _zembrio.exe", "stopped: general protection fault (#GP) at ", "selector 7FF4"}},
    {"retf_past_limit", 70, {"start _zembrio.exe", ":00010000, code fetch beyond the limit 0000FFFF"}},
};

INSTANTIATE_TEST_SUITE_P(Programs, Hostile, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.program); });

// The emulated CPU's machine runs in a worker process: whatever kills it
// (here a signal as the CPU emulator's own faults raise it), the board
// program reports it with where the CPU was and ends by its own exit,
// taking its links with it.
TEST_F(Hostile, AWorkerKilledByAFaultIsReportedWithTheCpusPlace) {
  const fs::path link = root_ / "usb-link";
  auto board = start("spin", {"--usb-link", link.string()});
  ASSERT_TRUE(board->wait_for_line("spinning", kBoardTimeout)) << board->err_text();
  std::this_thread::sleep_for(300ms);  // past its INT 21h's return, into the loop
  ASSERT_TRUE(fs::is_symlink(link));
  std::ifstream children("/proc/" + std::to_string(board->pid()) + "/task/" + std::to_string(board->pid()) +
                         "/children");
  pid_t worker = 0;
  ASSERT_TRUE(children >> worker) << "the board program has no worker process";
  ASSERT_EQ(::kill(worker, SIGSEGV), 0);
  std::optional<int> status = board->wait(kBoardTimeout);
  ASSERT_TRUE(status.has_value()) << board->err_text();
  EXPECT_EQ(*status, 70);
  const auto got = reports(*board);
  // The program's JMP $ is at offset 1E0h of its code segment (or, rarely,
  // the CPU is in the BIOS's stub of the timer interrupt the loop takes).
  const std::string want = "stopped: the CPU emulator failed (signal 11) at ";
  auto line = std::find_if(got.begin(), got.end(), [&](const std::string& l) { return l.rfind(want, 0) == 0; });
  ASSERT_NE(line, got.end()) << board->err_text();
  const std::string site = line->substr(want.size());
  EXPECT_TRUE(site.substr(4) == ":000001E0" || site.rfind("F000:", 0) == 0) << *line;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

#endif  // QBX_DOS_DIR

}  // namespace
