// The board under full bus load, on each CPU: the boot loader receives one
// user program from the built-in USB host, at the bus's pace. On the
// emulated CPU it is the shipping DOS program (qbxboot_ri.exe); on the hosted
// CPU the same sources compiled for the host. Prints each board's speed
// (virtual seconds per wall second) over the whole run and over the body
// of the upload, and, for the emulated CPU, the instructions it executed
// per uploaded byte; then the emulated board's speed when it idles (no
// host traffic) for ten virtual seconds, past the point where the clock's
// product outgrows 32 bits. The emulated rows come twice: with every check,
// and in the fast mode (--cpu emulated-fast, without the limit checks).
//
//   qbx-bench-emu [--cpu CPU[,CPU...]] [--no-idle] IMAGE.exe [KIB ...]
//
// --cpu names the CPUs to run (hosted, emulated, emulated-fast; all three by
// default), --no-idle leaves out the idle runs: one mode alone, for a profile.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/board_program/boot_board.h"
#include "sim/dos/dos_services.h"
#include "sim/emu/engine.h"
#include "tools/qbxload/protocol.h"

extern "C" int qbxboot_main(void);

namespace {

namespace proto = qbx::protocol;
using Clock = std::chrono::steady_clock;

struct Figures {
  double wall_s = 0, virtual_s = 0;
  double body_wall_s = 0, body_virtual_s = 0;
  uint64_t instructions = 0, body_instructions = 0, body_pauses = 0;
  bool stored = false;
  std::string end;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  uint32_t x = 12345;
  for (auto& v : b) v = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  return b;
}

enum class Cpu { kHosted, kEmulated, kEmulatedFast };
const char* cpu_name(Cpu c) {
  return c == Cpu::kHosted ? "hosted" : c == Cpu::kEmulated ? "emulated" : "emulated-fast";
}

// `size` 0: no upload, the emulated board idles for `idle_ns`.
Figures run(const std::filesystem::path& image, Cpu cpu, size_t size, sim::Nanos idle_ns = 0) {
  const bool emulated = cpu != Cpu::kHosted;
  namespace bp = sim::board_program;
  auto dir = std::filesystem::temp_directory_path() / ("qbx-bench-emu-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "drive");
  std::filesystem::copy_file(image, dir / "drive" / "_qbxboot.exe");

  bp::BootBoardConfig c;
  c.variant = bp::Variant::kRingIndicator;
  c.board.drive = dir / "drive";
  c.board.timer_irq = emulated;  // the DOS program's clock counts BIOS ticks
  c.request = true;
  c.board.emu_fast = cpu == Cpu::kEmulatedFast;
  bp::BootBoard bb(c, [](const std::string&) {});
  sim::Board& board = bb.board();
  sim::emu::DosServices dos(board.machine(), board.dos(), board.dos_memory());
  dos.console = [](int, std::string_view) {};
  std::optional<sim::emu::Engine> engine_store;
  if (emulated) engine_store.emplace(board);
  sim::emu::Engine* engine = emulated ? &*engine_store : nullptr;
  auto instructions = [&] { return engine ? engine->stats().instructions : 0; };
  auto pauses = [&] { return engine ? engine->stats().pauses : 0; };
  if (engine) {
    sim::emu::connect(*engine, dos);
    sim::emu::LoadResult boot = dos.start("_qbxboot.exe");
    if (boot.error) {
      std::fprintf(stderr, "DOS refuses the image\n");
      std::exit(1);
    }
    engine->start(boot.start);
  }

  // The host: waits for the port, sends the request, reads the replies.
  std::vector<uint8_t> request =
      proto::encode_request(proto::kCmdFramed, proto::encode_file_body(proto::PacketType::kUserProgram,
                                                                       "_zembrio.exe", pattern(size), 1));
  sim::Machine& m = board.machine();
  size_t sent = 0, replies = 0;
  Figures f;
  Clock::time_point body_start{};
  sim::Nanos body_vstart = 0;
  uint64_t body_istart = 0, body_pstart = 0;
  std::function<void()> tick = [&] {
    auto& h = bb.host();
    if (!h.acm().bound()) return (void)m.schedule_in(sim::kMilli, tick);
    if (!h.pipe().is_open()) {
      if (!h.pipe().open()) return (void)m.schedule_in(sim::kMilli, tick);
      sim::usb::LineCoding lc;
      lc.rate = 115200;
      h.pipe().set_line_coding(lc);
    }
    if (sent == 0) {
      body_start = Clock::now();
      body_vstart = m.now();
      body_istart = instructions();
      body_pstart = pauses();
    }
    // All at once: the pipe hands it over as the driver has room, so the
    // bus, not the host, sets the pace.
    if (sent == 0) {
      h.pipe().write(request);
      sent = request.size();
    }
    replies += h.pipe().read_all().size();
    if (sent == request.size() && replies >= proto::chunk_count(size) + 1 && !f.stored) {
      f.stored = true;
      f.body_wall_s = std::chrono::duration<double>(Clock::now() - body_start).count();
      f.body_virtual_s = double(m.now() - body_vstart) / 1e9;
      f.body_instructions = instructions() - body_istart;
      f.body_pauses = pauses() - body_pstart;
    }
    m.schedule_in(sim::kMilli, tick);
  };
  if (size) m.schedule_in(sim::kMilli, tick);

  auto t0 = Clock::now();
  if (engine) {
    sim::emu::RunResult r = engine->run_for(size ? 120 * sim::kSecond : idle_ns);
    f.end = r.kind == sim::emu::RunResult::kExited ? "exit " + std::to_string(r.status)
            : r.kind == sim::emu::RunResult::kFault ? r.report
                                                    : "still running";
  } else {
    bp::Outcome o = bb.run(qbxboot_main);
    f.end = "status " + std::to_string(o.status);
  }
  f.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  f.virtual_s = double(m.now()) / 1e9;
  f.instructions = instructions();
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

bool parse_cpus(const std::string& list, std::vector<Cpu>& out) {
  out.clear();
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(at, end - at);
    Cpu c;
    if (name == "hosted") c = Cpu::kHosted;
    else if (name == "emulated") c = Cpu::kEmulated;
    else if (name == "emulated-fast") c = Cpu::kEmulatedFast;
    else return false;
    out.push_back(c);
    at = end + 1;
  }
  return !out.empty();
}

int usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--cpu hosted,emulated,emulated-fast] [--no-idle] qbxboot_ri.exe [KIB ...]\n", argv0);
  return 2;
}

int main(int argc, char** argv) {
  std::vector<Cpu> cpus = {Cpu::kHosted, Cpu::kEmulated, Cpu::kEmulatedFast};
  bool idle_runs = true;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string a = argv[i];
    if (a == "--cpu" && i + 1 < argc) {
      if (!parse_cpus(argv[++i], cpus)) return usage(argv[0]);
    } else if (a == "--no-idle") {
      idle_runs = false;
    } else {
      return usage(argv[0]);
    }
  }
  if (i >= argc) return usage(argv[0]);
  const char* image = argv[i++];
  std::error_code ec;
  if (!std::filesystem::is_regular_file(image, ec)) {
    std::fprintf(stderr, "%s: no such image: %s\n", argv[0], image);
    return 2;
  }
  std::vector<size_t> sizes;
  for (; i < argc; ++i) {
    char* end = nullptr;
    unsigned long kib = std::strtoul(argv[i], &end, 10);
    if (end == argv[i] || *end || kib == 0 || kib > 64 * 1024) {
      std::fprintf(stderr, "%s: a size is KiB from 1 to 65536: %s\n", argv[0], argv[i]);
      return 2;
    }
    sizes.push_back(size_t(kib) * 1024);
  }
  if (sizes.empty()) sizes = {64 * 1024, 1024 * 1024};
  std::vector<Figures> all;
  std::printf("| CPU | size | virtual s | wall s | virtual s per wall s | body: virtual s | wall s | virtual s per "
              "wall s | instructions | PAUSE turns | end |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (Cpu cpu : cpus)
  for (size_t size : sizes) {
    Figures f = run(image, cpu, size);
    if (cpu == Cpu::kEmulated) all.push_back(f);
    std::printf("| %s | %zu KiB | %.3f | %.3f | %.2f | %.3f | %.3f | %.2f | %llu | %llu | %s%s |\n",
                cpu_name(cpu), size / 1024, f.virtual_s,
                f.wall_s, f.virtual_s / f.wall_s, f.body_virtual_s, f.body_wall_s,
                f.body_wall_s > 0 ? f.body_virtual_s / f.body_wall_s : 0.0,
                (unsigned long long)f.body_instructions, (unsigned long long)f.body_pauses, f.stored ? "" : "not stored; ", f.end.c_str());
  }
  if (all.size() >= 2 && all[0].stored && all.back().stored) {
    double per_byte = double(all.back().body_instructions - all[0].body_instructions) / double(sizes.back() - sizes[0]);
    std::printf("\ninstructions per uploaded byte (body phase, difference of the two sizes): %.1f\n", per_byte);
  }
  std::printf("\n");
  for (Cpu cpu : cpus) {
    if (!idle_runs || cpu == Cpu::kHosted) continue;
    Figures idle = run(image, cpu, 0, 10 * sim::kSecond);
    std::printf("%s, idle: %.3f virtual s in %.3f wall s, %.2f virtual s per wall s, %llu instructions\n",
                cpu_name(cpu), idle.virtual_s, idle.wall_s, idle.virtual_s / idle.wall_s,
                (unsigned long long)idle.instructions);
  }
  return 0;
}
