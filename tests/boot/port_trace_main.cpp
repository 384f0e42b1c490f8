// qbx-port-trace: one upload on the virtual board, in-process and so
// repeatable to the nanosecond, with the port-I/O trace on. Prints the number
// of port cycles, a digest over every cycle (direction, width, port, value,
// virtual time) and the board's virtual time at the end. Two builds that
// print the same line ran the firmware through the same port cycles at the
// same instants (scripts/compare-port-trace.sh).
//
//   qbx-port-trace [BYTES [DUMP_FILE]]     (default 65536 bytes)
//
// With DUMP_FILE every cycle is also written as one line of text, to find
// where two traces part.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/boot_fixture.h"

using namespace boot_test;

int main(int argc, char** argv) {
  const size_t bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 65536;
  const char* dump = argc > 2 ? argv[2] : nullptr;

  std::string tmpl = (std::filesystem::temp_directory_path() / "qbx-port-trace-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("qbx-port-trace: mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl, drive = dir / "drive";
  std::filesystem::create_directories(drive);

  int status = 0;
  {
    BootBoardConfig c;
    c.variant = kVariant;
    c.board.drive = drive;
    c.request = true;
    BootBoard bb(c, [](const std::string&) {});
    bb.machine().trace_ports(true);
    HostScript h(bb);
    h.connect().send(raw(QBX_CMD_RAW_USER, pattern(bytes, 7))).await(stored_acks(bytes).size());
    Outcome out = bb.run(qbxboot_main);
    if (out.end != Outcome::End::kUserProgram || h.received() != stored_acks(bytes)) {
      std::fprintf(stderr, "qbx-port-trace: the upload did not complete\n");
      status = 1;
    }
    const auto& trace = bb.machine().port_trace();
    // FNV-1a over the fields of every cycle.
    uint64_t digest = 1469598103934665603ull;
    auto mix = [&digest](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) {
        digest ^= (v >> (8 * i)) & 0xFF;
        digest *= 1099511628211ull;
      }
    };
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
    std::printf("bytes %zu cycles %zu digest %016" PRIx64 " virtual-ns %" PRIu64 "\n", bytes, trace.size(), digest,
                uint64_t(bb.machine().now()));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
