// The emulated board in one process: the GPIO variant's DOS program, as it
// goes onto the board, started by DOS from the drive and sent an upload
// through the USB host's byte stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "support/boot_fixture.h"
#include "sim/machine/machine.h"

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

// The power goes before file operation `cut` of a boot loader replacement,
// and the board is powered up again on the same drive. Returns how the
// second power-on ended.
struct CutResult {
  bool cut = false;
  uint64_t ops = 0;           // file operations of the first power-on
  bool loader_missing = false;  // no _qbxboot.exe after the cut
  bool backup_there = false;    // _qbxboot.old after the cut
  std::optional<Outcome> next;
};

CutResult replace_loader_cut_at(const fs::path& drive, uint64_t cut, const Bytes& new_loader) {
  CutResult r;
  {
    BootBoardConfig c;
    c.variant = Variant::kGpio;
    c.board.drive = drive;
    c.board.timer_irq = true;
    c.request = true;
    BootBoard bb(c, [](const std::string&) {});
    // The cut: that operation and every later one fail, and the CPU stops
    // at its next block, as it would with the power gone.
    bb.set_file_fault([&](sim::FileOp op, uint64_t index, const std::string&) {
      if (op == sim::FileOp::kRead) return sim::FileOpVerdict::kProceed;  // counted apart, changes nothing
      if (index < cut) {
        r.ops = index + 1;
        return sim::FileOpVerdict::kProceed;
      }
      r.cut = true;
      bb.stop();
      return sim::FileOpVerdict::kFail;
    });
    HostScript host(bb);
    host.connect().send(file_packet(18, "_qbxboot.exe", new_loader, 1));
    bb.run_dos([](int, std::string_view) {});
  }
  r.loader_missing = !fs::exists(drive / "_qbxboot.exe");
  r.backup_there = fs::exists(drive / "_qbxboot.old");
  BootBoardConfig c;
  c.variant = Variant::kGpio;
  c.board.drive = drive;
  c.board.timer_irq = true;
  BootBoard bb(c, [](const std::string&) {});
  r.next = bb.run_dos([](int, std::string_view) {});
  return r;
}

Bytes slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The commit record on the board itself: after a power cut at any file
// operation of a boot loader replacement, the next power-on (through the
// board's start-up) runs the old boot loader or the new one and finds the
// drive with one whole boot loader and no record. In the one moment
// between the two renames the old copy is under its second name only; the
// start-up puts it back, and it finishes the replacement.
TEST_F(EmulatedBoard, APowerCutDuringALoaderReplacementLeavesOneWholeLoader) {
  const Bytes old_loader = slurp(fs::path(QBX_DOS_DIR) / "qbxboot_gp.exe");
  const Bytes new_loader = slurp(fs::path(QBX_DOS_DIR) / "qbxboot_ri.exe");
  const fs::path drive = dir_ / "drive";
  auto fresh = [&] {
    fs::remove_all(drive);
    fs::create_directories(drive);
    std::ofstream(drive / "_qbxboot.exe", std::ios::binary)
        .write(reinterpret_cast<const char*>(old_loader.data()), std::streamsize(old_loader.size()));
    const Bytes program = exiting_program();
    std::ofstream(drive / "_zembrio.exe", std::ios::binary)
        .write(reinterpret_cast<const char*>(program.data()), std::streamsize(program.size()));
  };
  fresh();
  const CutResult full = replace_loader_cut_at(drive, UINT64_MAX, new_loader);
  ASSERT_FALSE(full.cut);
  ASSERT_GT(full.ops, 10u);
  EXPECT_EQ(slurp(drive / "_qbxboot.exe"), new_loader);

  int no_loader = 0;
  for (uint64_t k = 0; k < full.ops; ++k) {
    SCOPED_TRACE("cut before file operation " + std::to_string(k) + " of " + std::to_string(full.ops));
    fresh();
    const CutResult r = replace_loader_cut_at(drive, k, new_loader);
    ASSERT_TRUE(r.cut);
    if (r.loader_missing) {
      ++no_loader;
      EXPECT_TRUE(r.backup_there) << "the old boot loader waits under its second name";
    }
    ASSERT_TRUE(fs::exists(drive / "_qbxboot.exe"));
    const Bytes now = slurp(drive / "_qbxboot.exe");
    EXPECT_TRUE(now == old_loader || now == new_loader) << now.size() << " bytes";
    if (r.loader_missing) {
      EXPECT_EQ(now, new_loader) << "the old boot loader finished the replacement";
    }
    EXPECT_FALSE(fs::exists(drive / "___zbrec.$$$"));
    EXPECT_FALSE(fs::exists(drive / "_qbxboot.old"));
    EXPECT_EQ(r.next->end, Outcome::End::kUserProgram) << "the loader ran and started the user program";
  }
  EXPECT_EQ(no_loader, 1);
}

// A program writes a whole request and closes the port at once (as "cat
// file > port" does): the DOS program handles and stores it while the port
// is closed, framed (the session kept open) or raw (which ends the session
// and starts the new program). The replies have nobody to go to: the next
// program to open the port gets the answer to its own request only.
TEST_F(EmulatedBoard, AWholeRequestThenCloseIsStored) {
  struct Case {
    size_t size;
    bool raw;
  };
  for (const Case c : {Case{2000, false}, Case{8193, false}, Case{20000, false}, Case{300000, false},
                       Case{2000, true}, Case{8193, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.raw ? " bytes raw" : " bytes framed"));
    const fs::path drive = dir_ / ("close-" + std::to_string(c.size) + (c.raw ? "-raw" : ""));
    fs::create_directories(drive);
    fs::copy_file(fs::path(QBX_DOS_DIR) / "qbxboot_gp.exe", drive / "_qbxboot.exe");
    const Bytes old_program = exiting_program();
    std::ofstream(drive / "_zembrio.exe", std::ios::binary)
        .write(reinterpret_cast<const char*>(old_program.data()), std::streamsize(old_program.size()));
    // A program DOS can start, padded behind what it loads.
    Bytes data = exiting_program();
    const Bytes pad = pattern(c.size - data.size(), 9);
    data.insert(data.end(), pad.begin(), pad.end());

    BootBoardConfig cfg;
    cfg.variant = Variant::kGpio;
    cfg.board.drive = drive;
    cfg.board.timer_irq = true;
    cfg.request = true;
    BootBoard bb(cfg, [](const std::string&) {});
    HostScript host(bb);
    size_t before_reopen = 0;
    host.connect().send(c.raw ? raw(proto::kCmdRawUserProgram, data) : file_packet(21, "big.bin", data, 2)).close_port();
    if (!c.raw) {
      host.closed()
          .then([&] { before_reopen = host.received().size(); })
          .connect()
          .send(query(17, 1))
          .await(1);
    }
    const Outcome out = bb.run_dos([](int, std::string_view) {});
    ASSERT_EQ(out.end, Outcome::End::kUserProgram);
    if (c.raw) {
      EXPECT_EQ(slurp(drive / "_zembrio.exe"), data);
      ASSERT_TRUE(out.started);
      EXPECT_EQ(out.started->size, c.size) << "the new program is started";
    } else {
      EXPECT_EQ(slurp(drive / "big.bin"), data);
      const Bytes after(host.received().begin() + ptrdiff_t(before_reopen), host.received().end());
      EXPECT_EQ(after, proto::encode_version_packet(17, "Tarnel 1.0", 0)) << "only the new program's answer";
    }
    EXPECT_FALSE(fs::exists(drive / "___zbtmp.$$$"));
  }
}
