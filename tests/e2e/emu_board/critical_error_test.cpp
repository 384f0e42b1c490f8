// Critical disk errors on the emulated board: the boot loader's own
// critical-error handler fails the DOS call, so that an upload that meets
// one is refused as a failed file operation; the user program starts with
// DOS's handler again, which waits at its prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "support/boot_fixture.h"
#include "sim/machine/machine.h"

namespace fs = std::filesystem;
using namespace boot_test;

namespace {

// A DOS program that ends at once (MOV AX,4C00h; INT 21h).
Bytes exiting_program() {
  Bytes f(32, 0);
  const Bytes code = {0xB8, 0x00, 0x4C, 0xCD, 0x21};
  f[0] = 'M', f[1] = 'Z';
  f[2] = uint8_t(32 + code.size());
  f[4] = 1;
  f[8] = 2;
  f[0x0A] = 0x10, f[0x0C] = 0x10;
  f[0x11] = 0x01;
  f[0x18] = 0x1C;
  f.insert(f.end(), code.begin(), code.end());
  return f;
}

// A COM program without a critical-error handler of its own: creates
// T.TXT, writes "abcd" to it and ends.
const Bytes kWriter = {
    0xB4, 0x3C, 0x31, 0xC9, 0xBA, 0x1C, 0x01, 0xCD, 0x21,  // create T.TXT
    0x72, 0x0C, 0x89, 0xC3,                                // on error: end
    0xB4, 0x40, 0xB9, 0x04, 0x00, 0xBA, 0x22, 0x01, 0xCD, 0x21,  // write 4 bytes
    0xB8, 0x00, 0x4C, 0xCD, 0x21,                          // exit 0
    'T', '.', 'T', 'X', 'T', 0, 'a', 'b', 'c', 'd'};

using Listing = std::map<std::string, Bytes>;

Listing listing(const fs::path& drive) {
  Listing l;
  for (auto& e : fs::directory_iterator(drive)) {
    std::ifstream in(e.path(), std::ios::binary);
    l[e.path().filename().string()] = Bytes(std::istreambuf_iterator<char>(in), {});
  }
  return l;
}

class CriticalOnBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "qbx-emu-crit-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void fresh(const fs::path& drive, const Bytes& user) {
    fs::remove_all(drive);
    fs::create_directories(drive);
    fs::copy_file(fs::path(QBX_DOS_DIR) / "qbxboot_gp.exe", drive / "_qbxboot.exe");
    std::ofstream(drive / "_zembrio.exe", std::ios::binary)
        .write(reinterpret_cast<const char*>(user.data()), std::streamsize(user.size()));
  }
  BootBoardConfig config(const fs::path& drive, bool request) {
    BootBoardConfig c;
    c.variant = Variant::kGpio;
    c.board.drive = drive;
    c.board.timer_irq = true;
    c.request = request;
    return c;
  }

  // An upload of a new user program whose file operation `op` on the
  // temporary file meets `verdict` once; what the host got and how the
  // board went on.
  struct Upload {
    Bytes received;
    Outcome out;
    std::vector<std::string> reports;
  };
  Upload upload(const fs::path& drive, sim::FileOp op, sim::FileOpVerdict verdict) {
    fresh(drive, exiting_program());
    Upload u;
    BootBoard* board = nullptr;
    BootBoard bb(config(drive, true), [&](const std::string& line) {
      u.reports.push_back(line);
      // Without the boot loader's handler the board would hang here.
      if (line.find("critical-error prompt") != std::string::npos) board->stop();
    });
    board = &bb;
    bool hit = false;
    bb.set_file_fault([&](sim::FileOp o, uint64_t, const std::string& name) {
      if (hit || o != op || name != "___zbtmp.$$$") return sim::FileOpVerdict::kProceed;
      hit = true;
      return verdict;
    });
    Bytes program = exiting_program();
    program.resize(20000, 0x90);
    HostScript host(bb);
    host.connect().send(file_packet(20, "_zembrio.exe", program, 1));
    u.out = bb.run_dos([](int, std::string_view) {});
    u.received = host.received();
    EXPECT_TRUE(hit);
    return u;
  }
  fs::path dir_;
};

// Each critical error meets the boot loader's handler, which answers
// "fail": the session answers the failed operation as it answers a refused
// one, the drive is left as a refused upload leaves it, and the board goes
// on to the old user program.
TEST_F(CriticalOnBoard, TheBootLoaderFailsTheCallAndTheSessionAnswersIt) {
  struct Case {
    sim::FileOp op;
    sim::FileOpVerdict critical;
    uint16_t status;
  } cases[] = {
      {sim::FileOp::kOpen, sim::FileOpVerdict::kNotReady, 0x10},
      {sim::FileOp::kWrite, sim::FileOpVerdict::kWriteProtected, 0x20},
      {sim::FileOp::kWrite, sim::FileOpVerdict::kSectorNotFound, 0x20},
      {sim::FileOp::kRename, sim::FileOpVerdict::kNotReady, 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(sim::file_op_name(c.op)) + " " + std::to_string(int(c.critical)));
    const Upload refused = upload(dir_ / "refused", c.op, sim::FileOpVerdict::kFail);
    const Upload critical = upload(dir_ / "critical", c.op, c.critical);
    const Bytes answer = status(20, c.status);
    ASSERT_GE(critical.received.size(), answer.size());
    EXPECT_EQ(Bytes(critical.received.end() - long(answer.size()), critical.received.end()), answer);
    EXPECT_EQ(critical.received, refused.received);
    EXPECT_EQ(listing(dir_ / "critical"), listing(dir_ / "refused"));
    EXPECT_EQ(critical.out.end, refused.out.end);
    EXPECT_EQ(critical.out.status, refused.out.status);
    for (const std::string& line : critical.reports) EXPECT_EQ(line.find("critical-error prompt"), std::string::npos) << line;
  }
}

// The user program starts with the critical-error vector the boot loader
// found (DOS's own): a program without a handler of its own that meets a
// disk error waits at DOS's prompt, printed on the console, and the board
// says so once and runs on as a hung board does.
TEST_F(CriticalOnBoard, AUserProgramWithoutAHandlerIsReportedAtThePrompt) {
  const fs::path drive = dir_ / "drive";
  fresh(drive, kWriter);
  std::vector<std::string> reports;
  uint32_t vector_at_prompt = 0;
  BootBoard* board = nullptr;
  BootBoard bb(config(drive, false), [&](const std::string& line) {
    reports.push_back(line);
    if (line.find("critical-error prompt") == std::string::npos) return;
    const uint8_t* ivt = board->machine().conventional() + 0x24 * 4;
    vector_at_prompt = uint32_t(ivt[0] | ivt[1] << 8 | ivt[2] << 16 | ivt[3] << 24);
    board->machine().schedule_in(100 * sim::kMilli, [board] { board->stop(); });
  });
  board = &bb;
  bb.set_file_fault([](sim::FileOp op, uint64_t, const std::string& name) {
    return op == sim::FileOp::kWrite && name == "T.TXT" ? sim::FileOpVerdict::kWriteProtected
                                                        : sim::FileOpVerdict::kProceed;
  });
  std::string console;
  bb.run_dos([&](int, std::string_view bytes) { console += bytes; });
  EXPECT_NE(console.find("\nWrite protect error writing drive C\nAbort, Retry, Fail?"), std::string::npos) << console;
  size_t prompts = 0;
  for (const std::string& line : reports)
    if (line.find("critical-error prompt") != std::string::npos) {
      ++prompts;
      EXPECT_NE(line.find("drive C:, write-protected writing"), std::string::npos) << line;
    }
  EXPECT_EQ(prompts, 1u);
  // DOS's own handler, as at power-on: F000:(its stub), not the boot loader's block.
  EXPECT_EQ(vector_at_prompt >> 16, 0xF000u) << std::hex << vector_at_prompt;
  EXPECT_EQ(fs::file_size(drive / "T.TXT"), 0u);
}

}  // namespace
