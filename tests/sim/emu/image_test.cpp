// The shipping boot loader (the DOS program, stub and 32-bit image) on the
// emulated board: the same upload twice gives the same port-I/O trace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/board_program/boot_board.h"
#include "tools/qbxload/protocol.h"

namespace {

namespace bp = sim::board_program;
namespace proto = qbx::protocol;

// What one run leaves behind to compare with another: the port cycles, the file as stored on the
// drive, the bytes sent back, and the virtual time at the end.
struct Upload {
  std::vector<sim::BusCycle> trace;
  std::vector<uint8_t> stored;
  std::vector<uint8_t> replies;
  bp::Outcome outcome;
  sim::Nanos ended_at = 0;
};

// A fixed seed makes the same bytes at every call. The state wraps at 32 bits and bits 16 to 23
// are taken: 7 becomes 3429651764, which gives 0x6C as the first byte.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  uint32_t x = 7;
  for (auto& v : b) v = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  return b;
}

Upload upload_once(const std::vector<uint8_t>& data) {
  auto dir = std::filesystem::temp_directory_path() / ("qbx-emu-image-" + std::to_string(getpid()));
  // Both runs use the same path, so it is emptied first; a file left from an earlier run could
  // otherwise pass for this one's result.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "drive");
  std::filesystem::copy_file(std::string(QBX_DOS_DIR) + "/qbxboot_ri.exe", dir / "drive" / "_qbxboot.exe");
  bp::BootBoardConfig c;
  c.variant = bp::Variant::kRingIndicator;
  c.board.drive = dir / "drive";
  c.board.timer_irq = true;  // DOS's clock counts the BIOS's ticks
  c.request = true;
  bp::BootBoard bb(c, [](const std::string&) {});
  sim::Machine& m = bb.machine();
  m.trace_ports(true);
  // A board that does not finish is stopped, not waited for.
  m.schedule_in(30 * sim::kSecond, [&bb] { bb.stop(); });

  Upload u;
  std::vector<uint8_t> request = proto::encode_request(
      proto::kCmdFramed, proto::encode_file_body(proto::PacketType::kNamedFile, "DATA.BIN", data, 1));
  bool sent = false;
  // The host's side, run once per virtual millisecond. It is a named std::function so that it can
  // schedule itself again by reference, which means it and the locals it captures must live until
  // run_dos() returns.
  std::function<void()> tick = [&] {
    auto& h = bb.host();
    // open() may fail while the device is not ready; the next tick then tries again.
    if (h.acm().bound() && !h.pipe().is_open() && h.pipe().open()) {
      sim::usb::LineCoding lc;
      lc.rate = 115200;
      h.pipe().set_line_coding(lc);
    }
    if (h.pipe().is_open() && !sent) {
      h.pipe().write(request);
      sent = true;
    }
    if (h.pipe().is_open()) {
      auto got = h.pipe().read_all();
      u.replies.insert(u.replies.end(), got.begin(), got.end());
    }
    m.schedule_in(sim::kMilli, tick);
  };
  m.schedule_in(sim::kMilli, tick);
  u.outcome = bb.run_dos([](int, std::string_view) {});
  u.trace = m.port_trace();
  u.ended_at = m.now();
  // Read only after the board has ended. A missing file leaves `stored` empty, which the caller's
  // comparison reports.
  std::ifstream f(dir / "drive" / "DATA.BIN", std::ios::binary);
  u.stored.assign(std::istreambuf_iterator<char>(f), {});
  std::filesystem::remove_all(dir);
  return u;
}

TEST(EmuImage, TheSameUploadTwiceGivesTheSamePortTrace) {
  if (!bp::BootBoard::has_emulated_cpu()) GTEST_SKIP() << "no CPU emulator in this build";
  std::vector<uint8_t> data = pattern(20000);
  Upload a = upload_once(data);
  ASSERT_EQ(a.stored, data);
  EXPECT_FALSE(a.replies.empty());
  EXPECT_LT(a.ended_at, 30 * sim::kSecond) << "the boot loader did not end by itself";
  Upload b = upload_once(data);
  ASSERT_EQ(b.stored, data);
  EXPECT_EQ(a.replies, b.replies);
  EXPECT_EQ(a.ended_at, b.ended_at);
  ASSERT_GT(a.trace.size(), 1000u);
  ASSERT_EQ(a.trace.size(), b.trace.size());
  size_t differ = 0;
  // Equal lengths were asserted above, so one index serves both traces. Five differences are
  // enough, as one early shift in time can make every later cycle differ.
  for (size_t i = 0; i < a.trace.size() && differ < 5; ++i) {
    const sim::BusCycle &x = a.trace[i], &y = b.trace[i];
    if (x.kind != y.kind || x.port != y.port || x.value != y.value || x.time != y.time) {
      ADD_FAILURE() << "cycle " << i << " differs: port " << x.port << "/" << y.port << " time " << x.time << "/"
                    << y.time;
      ++differ;
    }
  }
}

}  // namespace
