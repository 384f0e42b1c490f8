// DOS's critical-error call on the emulated CPU: a disk error the drive
// reports goes to the program's INT 24h handler in real mode, and DOS acts
// on its answer; without a handler DOS waits at its prompt and the board
// says so.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/board.h"
#include "sim/dos/dos.h"
#include "sim/dos/dos_services.h"
#include "sim/emu/engine.h"
#include "support/sim_fixture.h"

namespace {

using sim::FileOp;
using sim::FileOpVerdict;
using sim::emu::RunResult;

std::vector<uint8_t> program(const std::string& name) {
  std::ifstream f(std::string(EMU_PROGRAM_DIR) + "/" + name + ".com", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

struct CriticalRun {
  simtest::TempDir tmp;
  sim::Board board{config()};
  sim::emu::Engine engine{board};
  sim::emu::DosServices dos{board.machine(), board.dos(), board.dos_memory()};
  std::vector<std::string> reports;
  std::string console;  // what DOS wrote to the console
  int faults = 0;  // critical errors the drive still reports
  uint16_t psp = 0;

  sim::BoardConfig config() {
    sim::BoardConfig c;
    c.drive = tmp.path();
    return c;
  }
  CriticalRun(const std::string& name, FileOpVerdict kind, FileOp on, int times) : faults(times) {
    if (on == FileOp::kRead) std::ofstream(tmp.path() / "T.TXT") << "wxyz";
    std::vector<uint8_t> image = program(name);
    EXPECT_FALSE(image.empty()) << name;
    std::ofstream(tmp.path() / "PROG.COM", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    board.dos().on_file_op([this, kind, on](FileOp op, uint64_t, const std::string&) {
      if (op != on || faults == 0) return FileOpVerdict::kProceed;
      --faults;
      return kind;
    });
    sim::emu::connect(engine, dos);
    dos.console = [this](int, std::string_view bytes) { console += bytes; };
    engine.on_report([this](const std::string& line) { reports.push_back(line); });
    sim::emu::LoadResult l = dos.start("PROG.COM");
    EXPECT_EQ(l.error, 0);
    psp = l.start.psp;
    engine.start(l.start);
  }
  uint8_t byte(uint16_t off) { return *engine.linear(uint32_t(psp) * 16 + off, 1); }
  uint16_t word(uint16_t off) { return uint16_t(byte(off) | byte(uint16_t(off + 1)) << 8); }
  std::string file() {
    std::ifstream f(tmp.path() / "T.TXT", std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

// The handler's answer decides the call's end. The handler saw DOS's
// registers: AH the flags (fail and retry allowed, the data area, a write),
// AL the drive (C:), DI the driver's error code, BP:SI a block device header.
// A DPMI client's protected-mode handler (pm_*) takes the call from
// protected mode, BP a selector; a real-mode vector the client set after it
// (pm_critical_rm) takes it back to real mode. A read (*_read*) meets the
// error as a write does, AH without the write bit.
TEST(CriticalError, TheHandlersAnswerEndsTheCall) {
  struct Case {
    const char* program;
    FileOpVerdict kind;
    uint8_t code;
    int status;        // the program's exit status
    int faults;        // the drive reports the error this often
    int calls;         // of the handler
    const char* file;  // what the drive holds after
    uint16_t error;    // the write's AX when it failed
    char which;        // the handler that ran: 'R' real mode, 'P' protected mode
    FileOp on = FileOp::kWrite;
  } cases[] = {
      {"rm_critical3", FileOpVerdict::kWriteProtected, 0x00, 0x22, 1, 1, "", 0x53, 'R'},   // fail
      {"rm_critical0", FileOpVerdict::kNotReady, 0x02, 0x22, 1, 1, "", 0x53, 'R'},         // ignore: not allowed, fail
      {"rm_critical1", FileOpVerdict::kSectorNotFound, 0x08, 0x11, 2, 2, "abcd", 0, 'R'},  // retry until the drive recovers
      {"rm_critical2", FileOpVerdict::kNotReady, 0x02, 0x00, 1, 1, "", 0, 'R'},            // abort: the program ends
      {"pm_critical3", FileOpVerdict::kWriteProtected, 0x00, 0x22, 1, 1, "", 0x53, 'P'},
      {"pm_critical0", FileOpVerdict::kNotReady, 0x02, 0x22, 1, 1, "", 0x53, 'P'},
      {"pm_critical1", FileOpVerdict::kSectorNotFound, 0x08, 0x11, 2, 2, "abcd", 0, 'P'},
      {"pm_critical2", FileOpVerdict::kNotReady, 0x02, 0x00, 1, 1, "", 0, 'P'},
      {"pm_critical_rm", FileOpVerdict::kNotReady, 0x02, 0x22, 1, 1, "", 0x53, 'R'},
      {"rm_read3", FileOpVerdict::kNotReady, 0x02, 0x22, 1, 1, "wxyz", 0x53, 'R', FileOp::kRead},
      {"pm_read1", FileOpVerdict::kSectorNotFound, 0x08, 0x11, 2, 2, "wxyz", 0, 'P', FileOp::kRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    CriticalRun r(c.program, c.kind, c.on, c.faults);
    RunResult res = r.engine.run_for(sim::kSecond);
    ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(r.byte(0x102), c.calls);
    EXPECT_EQ(r.word(0x104), c.on == FileOp::kRead ? 0x1E02 : 0x1F02) << std::hex << r.word(0x104);
    EXPECT_EQ(r.word(0x106) & 0xFF, c.code);
    EXPECT_EQ(r.byte(0x103), c.which);
    if (c.on == FileOp::kRead) {
      const std::string got(reinterpret_cast<const char*>(r.engine.linear(uint32_t(r.psp) * 16 + 0x110, 4)), 4);
      EXPECT_EQ(got, c.status == 0x11 ? "wxyz" : std::string(4, '\0'));
    }
    EXPECT_EQ(r.word(0x10E), 0x0842) << "a block device's attributes at BP:SI+4";
    if (c.which == 'R') {
      const uint32_t device = uint32_t(r.word(0x108)) * 16 + r.word(0x10A);
      EXPECT_EQ(*r.engine.linear(device + 4, 2), 0x42);
    } else {
      EXPECT_EQ(r.word(0x108) & 7, 7) << "an LDT selector of ring 3";
    }
    if (c.status == 0x22) {
      EXPECT_EQ(r.word(0x10C), c.error);
    }
    EXPECT_EQ(r.file(), c.file);
    EXPECT_TRUE(r.reports.empty());
    if (c.status != 0) {
      EXPECT_EQ(r.dos.open_files(), 0u);  // the first program's end ends the run
    }
  }
}

// Without a handler of the program's, DOS's own prints its prompt on the
// console and waits for a key: the program stands there (it neither fails
// nor goes on), the board says so once, and time and devices run on.
TEST(CriticalError, WithoutAHandlerDosWaitsAtItsPrompt) {
  struct Case {
    const char* program;
    FileOpVerdict kind;
    FileOp on;
    const char* report;  // in the board's line
    const char* prompt;  // on the console
    const char* file;
  } cases[] = {
      {"rm_critical_none", FileOpVerdict::kNotReady, FileOp::kWrite, "drive C:, drive not ready writing",
       "\nNot ready writing drive C\nAbort, Retry, Fail?", ""},
      {"rm_read_none", FileOpVerdict::kSectorNotFound, FileOp::kRead, "drive C:, sector not found reading",
       "\nSector not found reading drive C\nAbort, Retry, Fail?", "wxyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    CriticalRun r(c.program, c.kind, c.on, 1);
    const sim::Nanos before = r.board.machine().now();
    RunResult res = r.engine.run_for(200 * sim::kMilli);
    EXPECT_EQ(res.kind, RunResult::kStopped) << res.report;
    EXPECT_GE(r.board.machine().now() - before, 200 * sim::kMilli);
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_NE(r.reports[0].find("critical-error prompt"), std::string::npos) << r.reports[0];
    EXPECT_NE(r.reports[0].find(c.report), std::string::npos) << r.reports[0];
    EXPECT_EQ(r.console, c.prompt);
    res = r.engine.run_for(200 * sim::kMilli);
    EXPECT_EQ(res.kind, RunResult::kStopped);
    EXPECT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.console, c.prompt) << "printed once";
    EXPECT_EQ(r.file(), c.file);
  }
}

// A create that meets the error goes to the handler too (as a read of the
// directory is not modelled, the operation DOS was at counts as a write
// only for writes of data).
TEST(CriticalError, ACreateThatFailsReturnsItsError) {
  CriticalRun r("rm_critical3", FileOpVerdict::kNotReady, FileOp::kOpen, 1);
  RunResult res = r.engine.run_for(sim::kSecond);
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(res.status, 0x33);
  EXPECT_EQ(r.byte(0x102), 1);
  EXPECT_EQ(r.word(0x104), 0x1E02) << std::hex << r.word(0x104);
}

}  // namespace
