// qbx-port-trace-emu: one upload on the emulated board, in-process and so
// repeatable to the nanosecond, with the port-I/O trace on: the shipping
// DOS program (IMAGE, qbxboot_ri.exe) under the board's DOS and DPMI host
// receives BYTES of a user program from the built-in USB host. Prints the
// number of port cycles, a digest over every cycle (direction, width, port,
// value, virtual time) and the board's virtual time at the end; two builds
// that print the same line ran the firmware through the same port cycles
// at the same instants (scripts/compare-port-trace.sh --cpu emulated).
//
//   qbx-port-trace-emu IMAGE [BYTES [DUMP_FILE]]     (default 65536 bytes)
//
// The script copies it into the older tree when that has none (it needs
// the DOS services' connect() and LoadResult).
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/board_program/boot_board.h"
#include "sim/dos/dos_services.h"
#include "sim/emu/engine.h"
#include "tools/qbxload/protocol.h"

namespace proto = qbx::protocol;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE.exe [BYTES [DUMP_FILE]]\n", argv[0]);
    return 2;
  }
  const size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 65536;
  const char* dump = argc > 3 ? argv[3] : nullptr;
  namespace bp = sim::board_program;
  auto dir = std::filesystem::temp_directory_path() / ("qbx-port-trace-emu-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "drive");
  std::filesystem::copy_file(argv[1], dir / "drive" / "_qbxboot.exe");

  int status = 0;
  {
    bp::BootBoardConfig c;
    c.variant = bp::Variant::kRingIndicator;
    c.board.drive = dir / "drive";
    c.board.timer_irq = true;
    c.request = true;
    bp::BootBoard bb(c, [](const std::string&) {});
    sim::Board& board = bb.board();
    sim::emu::DosServices dos(board.machine(), board.dos(), board.dos_memory());
    dos.console = [](int, std::string_view) {};
    sim::emu::Engine engine(board);
    sim::emu::connect(engine, dos);
    sim::emu::LoadResult boot = dos.start("_qbxboot.exe");
    if (boot.error) {
      std::fprintf(stderr, "qbx-port-trace-emu: DOS refuses the image\n");
      return 1;
    }
    engine.start(boot.start);

    // A user program of pseudo-random bytes, sent whole once the port is
    // open; the replies are counted.
    std::vector<uint8_t> program(size);
    uint32_t x = 12345;
    for (auto& v : program) v = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    const std::vector<uint8_t> request = proto::encode_request(
        proto::kCmdFramed, proto::encode_file_body(proto::PacketType::kUserProgram, "_zembrio.exe", program, 1));
    sim::Machine& m = board.machine();
    m.trace_ports(true);
    bool sent = false;
    size_t replies = 0;
    std::function<void()> tick = [&] {
      auto& h = bb.host();
      if (!h.acm().bound()) return (void)m.schedule_in(sim::kMilli, tick);
      if (!h.pipe().is_open()) {
        if (!h.pipe().open()) return (void)m.schedule_in(sim::kMilli, tick);
        sim::usb::LineCoding lc;
        lc.rate = 115200;
        h.pipe().set_line_coding(lc);
      }
      if (!sent) {
        h.pipe().write(request);
        sent = true;
      }
      replies += h.pipe().read_all().size();
      m.schedule_in(sim::kMilli, tick);
    };
    m.schedule_in(sim::kMilli, tick);
    engine.run_for(60 * sim::kSecond);
    if (replies < proto::chunk_count(size) + 1) {
      std::fprintf(stderr, "qbx-port-trace-emu: the upload did not complete\n");
      status = 1;
    }

    // FNV-1a over the fields of every cycle.
    uint64_t digest = 1469598103934665603ull;
    auto mix = [&digest](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) {
        digest ^= (v >> (8 * i)) & 0xFF;
        digest *= 1099511628211ull;
      }
    };
    const auto& trace = m.port_trace();
    FILE* f = dump ? std::fopen(dump, "w") : nullptr;
    for (const sim::BusCycle& b : trace) {
      mix(b.kind, 1);
      mix(b.size, 1);
      mix(b.port, 2);
      mix(b.value, 4);
      mix(b.time, 8);
      if (f)
        std::fprintf(f, "%" PRIu64 " %s%u %04X %08X\n", uint64_t(b.time), b.kind == sim::BusCycle::kIn ? "in" : "out",
                     unsigned(b.size), unsigned(b.port), unsigned(b.value));
    }
    if (f) std::fclose(f);
    std::printf("bytes %zu cycles %zu digest %016" PRIx64 " virtual-ns %" PRIu64 "\n", size, trace.size(), digest,
                uint64_t(m.now()));
  }
  std::filesystem::remove_all(dir);
  return status;
}
