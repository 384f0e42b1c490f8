// Runs a DOS program on the emulated board and checks, each time a hardware
// interrupt enters one of the program's handlers, that the data named on
// the command line lies wholly inside regions the program has locked
// through the DPMI host. A host that pages may page out anything else, and
// a page fault inside an interrupt handler is fatal; the stand-in host
// locks whole pages, so a variable that merely shares a page with locked
// data would pass unnoticed on the board's own host too, until the layout
// changes. This looks at the regions as the program asked for them.
//
// usage: lock_probe PROGRAM.exe [--null-modem] [--can-echo] [--interrupts N]
//                   OFFSET:SIZE[@CODE+LENGTH]:NAME ...
// OFFSET is the variable's address in the image (hex), SIZE its size in
// bytes (decimal). With @CODE+LENGTH (hex, decimal) the variable belongs
// to the routine there and is checked only while that routine's code is
// locked: a program that never starts a driver need not lock its data.
// Prints one line per variable that was not locked at an
// interrupt, and how many interrupts were checked. Exit status 0 when
// every variable was locked at every one of them, 1 when not or when no
// interrupt reached the program, 2 on bad usage.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sim/board_program/board_links.h"
#include "sim/board_program/boot_board.h"
#include "sim/emu/engine.h"

namespace {

namespace bp = sim::board_program;
namespace fs = std::filesystem;

struct Watched {
  uint32_t offset = 0, size = 0;
  uint32_t owner = 0, owner_size = 0;  // the routine it belongs to; size 0: none
  std::string name;
  uint64_t missed = 0;       // interrupts at which it was not locked
  int first_vector = -1;     // the first of them
};

// A whole field as a number in `base`, none when it is not one or too big.
std::optional<uint32_t> number(const std::string& field, int base) {
  if (field.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(field.c_str(), &end, base);
  if (errno || *end || v > UINT32_MAX) return std::nullopt;
  return uint32_t(v);
}

bool parse_watched(const std::string& arg, Watched* w) {
  size_t a = arg.find(':');
  size_t b = a == std::string::npos ? a : arg.find(':', a + 1);
  if (b == std::string::npos || b + 1 >= arg.size()) return false;
  const std::string size_field = arg.substr(a + 1, b - a - 1);
  const size_t at = size_field.find('@');
  auto off = number(arg.substr(0, a), 16);
  auto size = number(size_field.substr(0, at), 10);
  if (!off || !size || *size == 0) return false;
  if (at != std::string::npos) {
    const std::string owner = size_field.substr(at + 1);
    const size_t plus = owner.find('+');
    if (plus == std::string::npos) return false;
    auto code = number(owner.substr(0, plus), 16);
    auto length = number(owner.substr(plus + 1), 10);
    if (!code || !length || *length == 0) return false;
    w->owner = *code;
    w->owner_size = *length;
  }
  w->offset = *off;
  w->size = *size;
  w->name = arg.substr(b + 1);
  return true;
}

// Whether [start, start + size) is covered by the union of the regions.
bool covered(std::vector<std::pair<uint32_t, uint32_t>> regions, uint64_t start, uint64_t size) {
  std::sort(regions.begin(), regions.end());
  uint64_t reach = start;  // covered up to here
  for (const auto& [linear, length] : regions) {
    if (linear > reach) break;
    reach = std::max<uint64_t>(reach, uint64_t(linear) + length);
    if (reach >= start + size) return true;
  }
  return reach >= start + size;
}

int usage() {
  std::fprintf(stderr,
               "usage: lock_probe PROGRAM.exe [--null-modem] [--can-echo] [--interrupts N] OFFSET:SIZE[@CODE+LENGTH]:NAME ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  fs::path program = argv[1];
  bp::LinkConfig links;
  uint64_t wanted = 200;  // interrupts to check before the run ends
  std::vector<Watched> watched;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--null-modem") {
      links.null_modem = std::pair(0, 1);
    } else if (a == "--can-echo") {
      links.can_echo_rate = 500000;
    } else if (a == "--interrupts" && i + 1 < argc) {
      auto n = number(argv[++i], 10);
      if (!n || *n == 0) return usage();
      wanted = *n;
    } else {
      Watched w;
      if (!parse_watched(a, &w)) return usage();
      watched.push_back(w);
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) {
    std::fprintf(stderr, "lock_probe: %s: no such program\n", program.c_str());
    return 2;
  }

  fs::path dir = fs::temp_directory_path() / ("qbx-lock-probe-" + std::to_string(getpid()));
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "drive");
  fs::copy_file(program, dir / "drive" / "_qbxboot.exe");

  uint64_t checked = 0;
  {
    bp::BootBoardConfig c;
    c.variant = bp::Variant::kGpio;
    c.board.drive = dir / "drive";
    c.board.timer_irq = true;
    c.request = true;  // a boot loader brings its USB device up
    bp::BootBoard* board = nullptr;
    c.on_engine = [&](sim::emu::Engine& engine) {
      engine.on_program_interrupt([&, e = &engine](int vector, uint16_t selector) {
        auto base = e->segment_base(selector);
        if (!base) return;
        auto regions = e->locked_regions();
        for (Watched& w : watched) {
          if (w.owner_size && !covered(regions, uint64_t(*base) + w.owner, w.owner_size)) continue;
          if (covered(regions, uint64_t(*base) + w.offset, w.size)) continue;
          if (w.missed++ == 0) w.first_vector = vector;
        }
        if (++checked >= wanted && board) board->stop();
      });
    };
    bp::BootBoard bb(c, [](const std::string&) {});
    board = &bb;
    std::string why;
    auto cables = bp::BoardLinks::make(bb.board(), links, &why);
    if (!cables) {
      std::fprintf(stderr, "lock_probe: %s\n", why.c_str());
      fs::remove_all(dir, ec);
      return 2;
    }
    sim::Machine& m = bb.machine();
    // A program that takes no interrupts within this time has no handler to check.
    m.schedule_in(5 * sim::kSecond, [&bb] { bb.stop(); });
    // The host opens the port once the device is there, as a terminal would.
    std::function<void()> tick = [&] {
      auto& h = bb.host();
      if (h.acm().bound() && !h.pipe().is_open()) h.pipe().open();
      m.schedule_in(sim::kMilli, tick);
    };
    m.schedule_in(sim::kMilli, tick);
    bb.run_dos([](int, std::string_view) {});
  }
  fs::remove_all(dir, ec);

  int faults = 0;
  for (const Watched& w : watched) {
    if (w.missed == 0) continue;
    ++faults;
    std::printf("%s: %s (%u bytes at 0x%x) is not locked at %llu of %llu interrupts, the first at vector 0x%02X\n",
                program.filename().c_str(), w.name.c_str(), w.size, w.offset, (unsigned long long)w.missed,
                (unsigned long long)checked, w.first_vector);
  }
  if (checked == 0) {
    std::printf("%s: no interrupt reached the program's handlers: nothing was checked\n", program.filename().c_str());
    return 1;
  }
  std::printf("%s: %zu variables checked at %llu interrupts, %d not locked\n", program.filename().c_str(),
              watched.size(), (unsigned long long)checked, faults);
  return faults ? 1 : 0;
}
