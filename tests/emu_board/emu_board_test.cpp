// The emulated board in one process: the GPIO variant's DOS program, as it
// goes onto the board, started by DOS from the drive and sent an upload
// through the USB host's byte stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "boot/boot_fixture.h"
#include "sim/machine.h"

namespace fs = std::filesystem;
using namespace boot_test;

namespace {

// A DOS program that ends at once (MOV AX,4C00h; INT 21h).
Bytes exiting_program() {
  Bytes f(32, 0);
  const Bytes code = {0xB8, 0x00, 0x4C, 0xCD, 0x21};
  f[0] = 'M';
  f[1] = 'Z';
  f[2] = uint8_t(32 + code.size());  // bytes in the only page
  f[4] = 1;
  f[8] = 2;     // header paragraphs
  f[0x0A] = 0x10;
  f[0x0C] = 0x10;
  f[0x11] = 0x01;  // SP 0x100
  f[0x18] = 0x1C;
  f.insert(f.end(), code.begin(), code.end());
  return f;
}

struct BoardRun {
  Outcome out;
  Bytes received;
  std::vector<sim::BusCycle> trace;
};

// One power-on of a fresh board: the user program uploaded in a session,
// the port cycles of the whole run recorded.
BoardRun upload_once(const fs::path& drive) {
  fs::remove_all(drive);
  fs::create_directories(drive);
  fs::copy_file(fs::path(QBX_DOS_DIR) / "qbxboot_gp.exe", drive / "_qbxboot.exe");
  BootBoardConfig c;
  c.variant = Variant::kGpio;
  c.board.drive = drive;
  c.board.timer_irq = true;
  c.request = true;
  BootBoard bb(c, [](const std::string&) {});
  bb.machine().trace_ports(true);
  const Bytes program = exiting_program();
  HostScript host(bb);
  host.connect().send(file_packet(20, "_zembrio.exe", program, 1)).await(stored_acks(program.size()).size() + 9);
  BoardRun r;
  r.out = bb.run_dos([](int, std::string_view) {});
  r.received = host.received();
  r.trace = bb.machine().port_trace();
  return r;
}

class EmulatedBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "qbx-emu-board-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(EmulatedBoard, TheSameUploadTwiceGivesTheSamePortTrace) {
  const BoardRun a = upload_once(dir_ / "a");
  const BoardRun b = upload_once(dir_ / "b");
  ASSERT_EQ(a.out.end, Outcome::End::kUserProgram);
  EXPECT_EQ(a.out.status, 0);
  EXPECT_EQ(a.received, cat({stored_acks(exiting_program().size()), status(20, 0)}));
  EXPECT_EQ(b.received, a.received);
  ASSERT_GT(a.trace.size(), 1000u) << "the boot loader's whole run";
  ASSERT_EQ(a.trace.size(), b.trace.size());
  size_t first = 0;
  auto same = [](const sim::BusCycle& x, const sim::BusCycle& y) {
    return x.kind == y.kind && x.size == y.size && x.port == y.port && x.value == y.value && x.time == y.time;
  };
  while (first < a.trace.size() && same(a.trace[first], b.trace[first])) ++first;
  EXPECT_EQ(first, a.trace.size()) << "the runs part at cycle " << first << " (port 0x" << std::hex
                                   << (first < a.trace.size() ? a.trace[first].port : 0) << ")";
}

}  // namespace
