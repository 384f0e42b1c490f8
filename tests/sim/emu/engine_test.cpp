// The emulated CPU with programs of its own: real mode and DOS, the DPMI
// host's mode switch and services, faults, hardware interrupts, time.
#include "sim/emu/engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/dpmi/dpmi_host.h"
#include "sim/machine/machine.h"

namespace {

using sim::emu::DosOutcome;
using sim::emu::RealModeCall;
using sim::emu::RunResult;

constexpr uint16_t kPsp = 0x1000;

// A DOS just big enough for the programs: output, memory from a bump
// allocator, exit.
struct TinyDos {
  std::string out;
  int status = -1;
  int child_status = -1;
  uint16_t next_segment = 0x3000;
  uint8_t* memory = nullptr;
  std::vector<uint8_t> child;  // what EXEC starts, at 5000:0100
  std::vector<std::vector<uint8_t>> later_children;  // what the EXECs after it start
  std::vector<uint8_t> read_bytes;                     // what 3Fh reads
  DosOutcome call(RealModeCall& r) {
    uint8_t ah = uint8_t(r.eax >> 8);
    r.flags &= ~sim::emu::kFlagCarry;
    switch (ah) {
      case 0x02:
        out += char(r.edx & 0xFF);
        return DosOutcome::kDone;
      case 0x48:
        r.eax = (r.eax & 0xFFFF0000u) | next_segment;
        next_segment = uint16_t(next_segment + (r.ebx & 0xFFFF));
        return DosOutcome::kDone;
      case 0x49:
        return DosOutcome::kDone;
      case 0x4A:  // a block may grow up to 64 KiB
        if ((r.ebx & 0xFFFF) <= 0x1000) return DosOutcome::kDone;
        r.flags |= sim::emu::kFlagCarry;
        r.eax = (r.eax & 0xFFFF0000u) | 8;
        r.ebx = (r.ebx & 0xFFFF0000u) | 0x1000;
        return DosOutcome::kDone;
      case 0x3F: {
        const uint32_t at = sim::emu::real_linear(r.ds, uint16_t(r.edx));
        const size_t n = std::min<size_t>(read_bytes.size(), r.ecx & 0xFFFF);
        std::memcpy(memory + at, read_bytes.data(), n);
        r.eax = (r.eax & 0xFFFF0000u) | uint16_t(n);
        DosOutcome o;
        o.written = at, o.written_size = uint32_t(n);
        return o;
      }
      case 0x4B: {
        if (child.empty()) break;
        std::memset(memory + 0x50000, 0, 0x100);
        std::memcpy(memory + 0x50100, child.data(), child.size());
        if (!later_children.empty()) {
          child = later_children.front();
          later_children.erase(later_children.begin());
        }
        DosOutcome o(DosOutcome::kExec);
        o.program = {.psp = 0x5000, .cs = 0x5000, .ip = 0x100, .ss = 0x5000, .sp = 0xFFFE};
        o.written_size = 0x100000;
        return o;
      }
      case 0x4D:
        r.eax = (r.eax & 0xFFFF0000u) | uint16_t(child_status);
        return DosOutcome::kDone;
      case 0x4C: {
        status = int(r.eax & 0xFF);
        DosOutcome o(DosOutcome::kTerminate);
        o.status = status;
        return o;
      }
      default:
        break;
    }
    r.flags |= sim::emu::kFlagCarry;
    r.eax = (r.eax & 0xFFFF0000u) | 1;
    return DosOutcome::kDone;
  }
};

std::vector<uint8_t> program(const std::string& name) {
  std::ifstream f(std::string(EMU_PROGRAM_DIR) + "/" + name + ".com", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

sim::BoardConfig emu_config(bool fast) {
  sim::BoardConfig c;
  c.emu_fast = fast;
  return c;
}

struct EmuRun {
  sim::Board board;
  sim::emu::Engine engine{board};
  TinyDos dos;
  RunResult result;

  // `fast`: the engine's fast mode (--cpu emulated-fast).
  explicit EmuRun(const std::string& name, bool trace = false, bool fast = false)
      : EmuRun(name, trace, fast, emu_config(fast)) {}
  EmuRun(const std::string& name, bool trace, bool, const sim::BoardConfig& config) : board(config) {
    std::vector<uint8_t> image = program(name);
    EXPECT_FALSE(image.empty()) << name;
    uint8_t* psp = engine.linear(uint32_t(kPsp) << 4, 0x10000);
    std::memset(psp, 0, 0x100);
    psp[0] = 0xCD, psp[1] = 0x20;
    if (!image.empty()) std::memcpy(psp + 0x100, image.data(), image.size());
    dos.memory = engine.linear(0, 0x100000);
    engine.set_dos({.int21 = [this](RealModeCall& r) { return dos.call(r); },
                    .finish_exec =
                        [this](RealModeCall& r) {
                          dos.child_status = dos.status;
                          r.flags &= ~sim::emu::kFlagCarry;
                        }});
    engine.start({.psp = kPsp, .cs = kPsp, .ip = 0x100, .ss = kPsp, .sp = 0xFFFE});
    board.machine().trace_ports(trace);
  }
  RunResult go(uint64_t limit = 2 * sim::kSecond) { return result = engine.run_for(limit); }
};

// What holds in either mode of the emulated CPU: with every check (time
// kept by a hook at each block) and in the fast mode (time kept by the CPU
// in its translated code).
class EmuEveryMode : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Modes, EmuEveryMode, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Fast" : "EveryCheck"); });

TEST_P(EmuEveryMode, RealModeProgramReachesDosAndExits) {
  EmuRun r("rm_exit", false, GetParam());
  RunResult res = r.go();
  EXPECT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(res.status, 7);
  EXPECT_EQ(r.dos.out, "A");
}

// Code that DOS writes (a read into memory, a program loaded) replaces what
// the CPU had translated there: the program runs the new code.
TEST_P(EmuEveryMode, CodeThatDosWritesRunsAsWritten) {
  EmuRun r("rm_new_code", false, GetParam());
  r.dos.read_bytes = {0xB0, '2', 0xC3};  // mov al, '2'; ret
  auto child = [](char letter) {
    return std::vector<uint8_t>{0xB4, 0x02, 0xB2, uint8_t(letter), 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
  };
  r.dos.child = child('A');
  r.dos.later_children = {child('B')};
  RunResult res = r.go();
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(r.dos.out, "12AB");
}

// The host reaches memory in two buffers, conventional memory and what lies
// above it: a range across 1 MiB is none it can reach in one piece.
TEST(EmuEngine, HostRangesStopAtOneMiB) {
  EmuRun r("rm_exit");
  EXPECT_NE(r.engine.linear(0xFFFF0, 0x10), nullptr);
  EXPECT_NE(r.engine.linear(0x100000, 0x10), nullptr);
  EXPECT_EQ(r.engine.linear(0xFFFF0, 0x11), nullptr);
  EXPECT_EQ(r.engine.linear(0xFFFFF, 2), nullptr);
}

TEST_P(EmuEveryMode, ClientEntersProtectedModeAndTheHostRefusesWrongCalls) {
  // pm1 exits with 40h + n when the n-th call of its table is not refused
  // with the DPMI error code it expects.
  EmuRun r("pm1", false, GetParam());
  RunResult res = r.go();
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(res.status, 1);
  EXPECT_GT(r.engine.stats().dpmi_calls, 5u);
}

// The host keeps its books whatever the client does: pm12 frees a DOS
// block's descriptor alone and its data selector as a DOS block (both
// refused), unlocks half of a region it locked, hands 0500h a buffer that
// reaches past its data segment (refused: the host writes through the
// client's selector), and maps and frees a region a thousand times.
TEST_P(EmuEveryMode, HostKeepsItsBooksThroughWrongCalls) {
  EmuRun r("pm12", false, GetParam());
  RunResult res = r.go();
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(r.board.dpmi().locked_pages(), 0u);  // the client's end undid the other half
  EXPECT_EQ(r.board.dpmi().mappings(), 0u);
}

TEST_P(EmuEveryMode, DosBlockResizedWithItsDescriptor) {
  EmuRun r("pm13", false, GetParam());
  RunResult res = r.go();
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(res.status, 1);
}

// The emulator's translator aborts on a far CALL through a register; the
// board stops with the fault, the process lives on, and the CPU, whose
// translator was left halfway, runs nothing more.
TEST_P(EmuEveryMode, AnInstructionTheEmulatorCannotTranslateStopsOnlyTheBoard) {
  EmuRun r("pm15", false, GetParam());
  const RunResult first = r.go();
  ASSERT_EQ(first.kind, RunResult::kFault) << "status " << first.status;
  const RunResult again = r.engine.run_for(1000000);
  EXPECT_EQ(again.kind, RunResult::kFault);
  EXPECT_EQ(again.report, first.report);
}

struct FaultCase {
  const char* program;
  const char* report;  // the exception, where, and what was at fault
  bool fast_runs_on;   // a check the fast mode drops: there the program ends well
  bool patched_only = false;  // a check the system CPU library cannot make (reads)
};

class EmuFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EmuFault, StopsWithOneReportLine) {
#if !QBX_UNICORN_PATCHED
  if (GetParam().patched_only) GTEST_SKIP() << "the system CPU library checks the limits of writes alone";
#endif
  EmuRun r(GetParam().program);
  // The refused write of pm5 aims at the IVT (its selector's base is 0).
  std::vector<uint8_t> ivt(r.engine.linear(0, 0x400), r.engine.linear(0, 0x400) + 0x400);
  RunResult res = r.go();
  EXPECT_EQ(std::vector<uint8_t>(r.engine.linear(0, 0x400), r.engine.linear(0, 0x400) + 0x400), ivt);
  ASSERT_EQ(res.kind, RunResult::kFault) << "status " << res.status;
  EXPECT_NE(res.report.find(GetParam().report), std::string::npos) << res.report;
  EXPECT_EQ(res.report.find('\n'), std::string::npos);
  EXPECT_NE(res.report.find(" at "), std::string::npos) << res.report;
}

// The fast mode drops the limit checks and the guard on the host's memory,
// and nothing else.
TEST_P(EmuFault, FastModeDropsOnlyItsChecks) {
  EmuRun r(GetParam().program, false, true);
  RunResult res = r.go();
  if (GetParam().fast_runs_on) {
    ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
    EXPECT_EQ(res.status, 1);
  } else {
    ASSERT_EQ(res.kind, RunResult::kFault) << "status " << res.status;
    EXPECT_NE(res.report.find(GetParam().report), std::string::npos) << res.report;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EmuFault,
                         ::testing::Values(FaultCase{"pm2", "general protection fault (#GP) at 0027:00000172, selector 1234", false},
                                           FaultCase{"pm3", "invalid opcode (#UD) at 0027:0000016E", false},
                                           FaultCase{"pm4", "page fault (#PF) at 0027:7FFF0000, linear 80000000", false},
                                           FaultCase{"pm5", "general protection fault (#GP) at 0027:0000018B, write "
                                                            "of 1 byte at 002F:00000100 beyond the limit 000000FF", true},
                                           FaultCase{"pm14", "page fault (#PF) at 0027:000001DB, write of 1 byte at "
                                                             "002F:00000010, linear 01F80010 in the DPMI host's memory", true},
                                           FaultCase{"pm15", "invalid opcode (#UD) at 0027:0000016E, an instruction the "
                                                             "emulator cannot translate in the block that starts here", false},
                                           // a dword across the limit of a 64 KiB selector
                                           FaultCase{"pm16", "general protection fault (#GP) at 0027:0000019F, read of 4 bytes at "
                                                             "002F:0000FFFE beyond the limit 0000FFFF", true, true},
                                           FaultCase{"pm17", "general protection fault (#GP) at 0027:0000019F, write of 1 byte at "
                                                             "002F:00000000 through a selector that is not writable data", true},
                                           FaultCase{"pm18", "general protection fault (#GP) at 0027:000001A7, read of 2 bytes at "
                                                             "002F:00000FFF outside the expand-down limit 00000FFF", true, true}),
                         [](const auto& info) { return std::string(info.param.program); });

// An IRQ line pulsed from outside after `after`.
void pulse_irq(sim::Board& board, int irq, sim::Nanos after) {
  sim::Machine& m = board.machine();
  auto* pin = &m.make<sim::IrqPin>(&m.irq(irq));
  m.schedule_in(after, [pin, &m] {
    pin->set(true);
    m.schedule_in(sim::kMicro, [pin] { pin->set(false); });
  });
}
void pulse_irq5(sim::Board& board) { pulse_irq(board, 5, sim::kMilli); }

// A loop that reads a port in every block charges the board's time as it
// goes: the run still ends at its limit, and the interrupts still come.
TEST_P(EmuEveryMode, APortPollingLoopEndsItsRunAndTakesInterrupts) {
  EmuRun r("rm_poll", false, GetParam());
  for (int k = 1; k <= 3; ++k) pulse_irq(r.board, 5, k * 40 * sim::kMilli);
  const RunResult res = r.go(200 * sim::kMilli);
  EXPECT_EQ(res.kind, RunResult::kStopped) << res.report;
  EXPECT_EQ(r.engine.stats().interrupts, 3u);
  EXPECT_GE(r.board.machine().now(), 200 * sim::kMilli);
}

TEST_P(EmuEveryMode, HardwareInterruptReachesTheClientsHandler) {
  EmuRun r("pm6", false, GetParam());
  pulse_irq5(r.board);
  RunResult res = r.go();
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(r.engine.stats().interrupts, 1u);
  EXPECT_GE(r.board.machine().now(), sim::kMilli);
}

// IRQ 5's handler moves to a stack of its own and lets IRQ 3 in: the nested
// interrupt arrives on that stack and the outer one's frame on the host's
// stack stays whole.
TEST_P(EmuEveryMode, NestedInterruptStaysOnTheHandlersStack) {
  EmuRun r("pm11", false, GetParam());
  pulse_irq(r.board, 5, sim::kMilli);
  pulse_irq(r.board, 3, 2 * sim::kMilli);
  RunResult res = r.go();
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(r.engine.stats().interrupts, 2u);
}

TEST_P(EmuEveryMode, TwoRunsGiveTheSamePortTrace) {
  std::vector<sim::BusCycle> first;
  for (int i = 0; i < 2; ++i) {
    EmuRun r("pm6", true, GetParam());
    pulse_irq5(r.board);
    ASSERT_EQ(r.go().kind, RunResult::kExited);
    const auto& t = r.board.machine().port_trace();
    ASSERT_FALSE(t.empty());
    if (i == 0) {
      first = t;
      continue;
    }
    ASSERT_EQ(t.size(), first.size());
    for (size_t k = 0; k < t.size(); ++k) {
      EXPECT_EQ(t[k].port, first[k].port);
      EXPECT_EQ(t[k].value, first[k].value);
      EXPECT_EQ(t[k].time, first[k].time) << "cycle " << k;
    }
  }
}

TEST(EmuEngine, DeviceRegistersAreReachedThroughAPhysicalMapping) {
  EmuRun r("pm9");
  RunResult res = r.go();
  ASSERT_EQ(res.kind, RunResult::kFault) << "status " << res.status;
  EXPECT_NE(res.report.find("write of 4 bytes at "), std::string::npos) << res.report;
  EXPECT_NE(res.report.find(":00000080 beyond the limit 0000007F"), std::string::npos) << res.report;
}

TEST_P(EmuEveryMode, ExceptionsGoToTheClientsHandler) {
  EmuRun r("pm10", false, GetParam());
  RunResult res = r.go();
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(res.status, 1);
}

TEST_P(EmuEveryMode, ChildClientEndsAndItsParentGoesOn) {
  EmuRun r("pm8", false, GetParam());
  r.dos.child = program("pm1");
  RunResult res = r.go();
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(r.dos.child_status, 1);
  EXPECT_EQ(res.status, 1);
}

// A wait loop whose turns change nothing lets time run on to the next
// event at once; one that counts its turns takes a step of the clock at
// each (the pause cap, 10 us), so a wait by turns lasts as long as before.
TEST_P(EmuEveryMode, PauseRunsOnOnlyWhereNoTurnCanTellTheDifference) {
  {
    EmuRun still("pm19", false, GetParam());
    EXPECT_EQ(still.go(10 * sim::kMilli).kind, RunResult::kStopped);
    EXPECT_LT(still.engine.stats().pauses, 400u);  // 1000 steps of 10 us otherwise
  }
  EmuRun counting("pm20", false, GetParam());
  RunResult res = counting.go();
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(res.status, 1);
  EXPECT_GE(counting.engine.stats().pauses, 1000u);
  EXPECT_GE(counting.board.machine().now(), 1000 * 10 * sim::kMicro);
}

TEST_P(EmuEveryMode, TimeStampCounterAndPauseFollowVirtualTime) {
  EmuRun r("pm7", false, GetParam());
  RunResult res = r.go();
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(res.status, 1);
  EXPECT_GE(r.board.machine().now(), sim::kMilli);
  // The spin took few instructions: PAUSE let the clock run.
  EXPECT_LT(r.engine.stats().instructions, 200000u);
}

// An interrupt that waits at the controller comes as soon as the CPU may
// take it, not at the next event of the board: after an OUT that unmasks it
// with interrupts on (pm21: the CPU looks at the start of the next block,
// before the loop's second turn), and after the instruction that follows
// STI (pm22: not in STI's shadow).
TEST_P(EmuEveryMode, AWaitingInterruptComesWhereTheCpuMayTakeIt) {
  for (const char* program : {"pm21", "pm22"}) {
    SCOPED_TRACE(program);
#if !QBX_UNICORN_PATCHED
    if (std::string(program) == "pm22") continue;  // the system CPU library cannot tell STI's shadow
#endif
    EmuRun r(program, false, GetParam());
    sim::Machine& m = r.board.machine();
    auto* line = &m.make<sim::IrqPin>(&m.irq(5));
    m.schedule_in(sim::kMilli, [line] { line->set(true); });  // held: one edge
    RunResult res = r.go();
    ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
    EXPECT_EQ(res.status, 1) << "the loop's count when the handler ran";
    EXPECT_EQ(r.engine.stats().interrupts, 1u);
  }
}

// Code that stores into itself at every instruction has the emulator
// translate one instruction at a time: its translation buffer (1 MiB here)
// fills up many times over, and each time every translated block goes, the
// ones still in use included, and the program runs on to its end.
TEST_P(EmuEveryMode, CodeThatOverwritesItselfFillsTheTranslationBufferAgainAndAgain) {
#if !QBX_UNICORN_PATCHED
  GTEST_SKIP() << "the system CPU library's buffer is 1 GiB";
#endif
  sim::BoardConfig c = emu_config(GetParam());
  c.emu_code_buffer_mib = 1;
  EmuRun r("pm23", false, GetParam(), c);
  RunResult res = r.go();
  ASSERT_EQ(res.kind, RunResult::kExited) << res.report;
  EXPECT_EQ(res.status, 1);
  EXPECT_GT(r.engine.stats().instructions, 32768u);
}

}  // namespace
