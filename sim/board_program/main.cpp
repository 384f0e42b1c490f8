// The virtual board program: the boot loader of one board variant running
// unchanged on a model-51 board whose USB serial port is a pty.
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qbxboot.h"
#include "sim/board_program/board_files.h"
#include "sim/board_program/board_links.h"
#include "sim/board_program/boot_board.h"
#include "sim/board_program/led_display.h"
#include "sim/board_program/options.h"
#include "sim/board_program/supervisor.h"
#include "sim/capture/can_capture.h"
#include "sim/devices/gpio.h"
#include "sim/lines/serial_line.h"
#include "sim/devices/soc_uarts.h"
#include "sim/devices/udc.h"
#include "sim/emu/gdb/server.h"
#include "sim/capture/usb_capture.h"
#include "sim/usbip/server.h"

#ifndef QBX_BOARD_VARIANT
#error "the build names the board variant (ri or gp)"
#endif

namespace {

using namespace sim::board_program;

// The symlinks to the ptys go with the board, also on Ctrl-C.
char g_link[4096];
char g_com2_link[4096];

void remove_link() {
  if (g_link[0]) unlink(g_link);
}

void on_signal(int sig) {
  if (g_link[0]) unlink(g_link);
  if (g_com2_link[0]) unlink(g_com2_link);
  _exit(128 + sig);
}

// COM2 on a pty. A path that is there and is not a symlink is left alone.
std::unique_ptr<sim::PtyLine> com2_line(BootBoard& board, const std::filesystem::path& link, std::string* why) {
  if (board.board().uarts().count() < 2) {
    *why = "this SoC model has no COM2";
    return nullptr;
  }
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(link, ec)) && !std::filesystem::is_symlink(link, ec)) {
    *why = link.string() + " exists and is not a symlink";
    return nullptr;
  }
  std::unique_ptr<sim::PtyLine> line;
  try {
    line = std::make_unique<sim::PtyLine>(board.machine(), board.board().uarts().uart(1), link);
  } catch (const std::exception& e) {
    *why = std::string("no pty for COM2: ") + e.what();
    return nullptr;
  }
  if (std::filesystem::read_symlink(link, ec) != line->device()) {
    *why = "cannot create " + link.string();
    return nullptr;
  }
  std::string s = link.string();
  if (s.size() < sizeof g_com2_link) std::memcpy(g_com2_link, s.c_str(), s.size() + 1);
  return line;
}

// Why --usb-link cannot name `link` (another board's, or not a symlink), or
// nothing; `own` is this board's pty once it has one.
bool link_refused(const std::filesystem::path& link, const std::string& own, std::string* why) {
  std::error_code ec;
  if (link_in_use(link, own)) {
    *why = link.string() + " is the link of a board that runs (to " +
           std::filesystem::read_symlink(link, ec).string() + "): stop that board, or give another --usb-link";
    return true;
  }
  if (!std::filesystem::is_symlink(link, ec) && std::filesystem::exists(link, ec)) {
    *why = link.string() + " exists and is not a symlink";
    return true;
  }
  return false;
}

bool make_link(const std::filesystem::path& link, const std::string& target, std::string* why) {
  std::error_code ec;
  if (link_refused(link, target, why)) return false;
  if (std::filesystem::is_symlink(link, ec)) std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(target, link, ec);
  if (ec) {
    *why = "cannot create " + link.string() + ": " + ec.message();
    return false;
  }
  std::string s = link.string();
  if (s.size() < sizeof g_link) std::memcpy(g_link, s.c_str(), s.size() + 1);
  return true;
}

// The last replies may still be on their way to the host's program: the
// board stays a moment (host side running) so that the pty is not torn down
// under bytes not yet read, and goes as soon as the port is closed.
void linger(BootBoard& board, sim::usb::PtyBridge& pty) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (pty.slave_open() && std::chrono::steady_clock::now() < until) {
    board.machine().run_for(sim::kMilli);
    pty.poll();  // the host's frames stop with the device gone
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The emulated CPU's boot loader on the drive: the file of --image, put in
// place when the board program starts, or the variant's DOS program
// installed beside this program on a new (empty) drive. A used drive keeps
// what it holds: one whose boot loader is gone shows what the board would,
// DOS finding nothing to start.
// `*elf` is the linked ELF of the file put in place, when there is one
// (find_dos_debug_file).
bool install_boot_loader(const Options& o, const std::string& program, std::string* elf) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = o.drive / QBX_BOOT_LOADER;
  for (const auto& e : fs::directory_iterator(o.drive, ec)) {
    std::string n = e.path().filename().string();
    if (strcasecmp(n.c_str(), QBX_BOOT_LOADER) == 0) target = e.path();  // DOS names ignore case
  }
  fs::path source;
  if (o.image) {
    source = *o.image;
  } else if (!fs::is_empty(o.drive, ec) || ec) {
    return true;
  } else {
    source = find_dos_program(program + ".exe");
    if (source.empty()) {
      std::fprintf(stderr,
                   "%s: no boot loader for the emulated CPU: the drive has no " QBX_BOOT_LOADER ", and no %s.exe is "
                   "installed beside this program (share/qbxboot/dos/; in a build folder: build the "
                   "qbx_dos_programs target), or give --image\n",
                   program.c_str(), program.c_str());
      return false;
    }
  }
  if (!fs::is_regular_file(source, ec)) {
    std::fprintf(stderr, "%s: no boot loader for the emulated CPU: %s is missing\n", program.c_str(),
                 source.string().c_str());
    return false;
  }
  if (fs::is_symlink(target, ec)) fs::remove(target, ec);
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "%s: cannot put %s on the drive: %s\n", program.c_str(), source.string().c_str(),
                 ec.message().c_str());
    return false;
  }
  fs::path linked = find_dos_debug_file(source);
  if (!linked.empty()) *elf = fs::absolute(linked, ec).string();
  return true;
}

// Why the boot loader's run ended, in one line (a fault has its own
// "stopped:" line already).
std::optional<std::string> end_line(const Outcome& out, const Options& o) {
  switch (out.end) {
    case Outcome::End::kReturned: {
      // DOS keeps the low byte of a program's status: the boot loader's -1
      // comes back from the emulated CPU as 255.
      const int status = o.cpu == CpuKind::kEmulated ? int(int8_t(out.status & 0xFF)) : out.status;
      std::string line = "the boot loader returned " + std::to_string(status);
      if (status != 0 && !drive_has_file(o.drive, QBX_USER_PROGRAM)) line += ": no " QBX_USER_PROGRAM " on the drive";
      return line;
    }
    case Outcome::End::kUserProgram:
      if (o.cpu == CpuKind::kHosted && !o.run_user_program)
        return std::string("the boot loader handed over to " QBX_USER_PROGRAM " (the hosted CPU runs it only with "
                           "--run-user-program)");
      return QBX_USER_PROGRAM " ended with status " + std::to_string(out.status);
    case Outcome::End::kReset:
      return std::string("the boot loader reset the board");
    case Outcome::End::kExit:
      return std::string("the board was stopped");
    case Outcome::End::kFault:
      return std::nullopt;
  }
  return std::nullopt;
}

// With --stay-up the board comes up again after every end but a fault of
// the boot loader itself, which would only fault again, and a stop.
bool powers_on_again(const Outcome& out) {
  if (out.end == Outcome::End::kExit) return false;
  if (out.end == Outcome::End::kFault) return out.started.has_value();
  return true;
}

// A line on the board program's standard error, behind `prefix`, that
// first ends the LED display's line when one is shown.
struct Say {
  LedDisplay* const* led;
  const char* prefix;
  void operator()(const std::string& line) const {
    if (*led) (*led)->break_line();
    std::fprintf(stderr, "%s: %s\n", prefix, line.c_str());
    std::fflush(stderr);
  }
};

BootBoardConfig board_config(const Options& o, const std::string& variant) {
  BootBoardConfig config;
  config.variant = variant == "ri" ? Variant::kRingIndicator : Variant::kGpio;
  config.board.model = o.model;
  config.board.clock = o.clock;
  config.board.ram_mib = o.ram_mib;
  config.board.drive = o.drive;
  config.board.disk_free = o.disk_free;
  config.board.timer_irq = o.cpu == CpuKind::kEmulated;  // DOS's clock ticks on the emulated CPU's board
  config.board.emu_fast = o.emu_fast;
  config.request = o.request;
  config.mailbox = o.mailbox;
  config.bios_flash = o.bios_flash;
  config.run_user_program = o.run_user_program;
  config.usb_host = !o.usbip;
  return config;
}

// The board's USB port for the host: exported over USB/IP, or the built-in
// host's CDC ACM function on a pty. False (the message printed) when it
// cannot be had.
bool open_usb_port(const Options& o, const std::string& program, BootBoard& board, const Say& report,
                   const Say& say_usbip, sim::usb::PtyBridge** pty, std::unique_ptr<sim::usbip::Server>* usbip) {
  std::string why;
  if (o.usbip) {
    if (!board.board().udc()) {
      std::fprintf(stderr, "%s: no USB device controller on this SoC model: nothing to export\n", program.c_str());
      return false;
    }
    *usbip = std::make_unique<sim::usbip::Server>(board.machine(), *board.board().udc(), *o.usbip, say_usbip);
    if (!(*usbip)->ok()) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), (*usbip)->error().c_str());
      return false;
    }
    // VBUS of the exporting host's port is the board's cable-sense input.
    sim::GpioBlock& gpio = board.board().gpio();
    (*usbip)->device_port().hc().on_vbus([&gpio](bool on) { gpio.drive(sim::board_pins::kUsbCableSense, on); });
    say_usbip("listening on " + (*usbip)->address() + ":" + std::to_string((*usbip)->port()));
  } else if (!board.has_usb()) {
    report("no USB device controller on this SoC model: no USB serial port");
  } else {
    *pty = board.host().pty(&why);
    if (!*pty) {
      std::fprintf(stderr, "%s: no pty for the USB serial port: %s\n", program.c_str(), why.c_str());
      return false;
    }
    board.host().pipe().set_reading(false);  // the pty is the port's only reader
    board.host().acm().set_zero_packet_quirk(o.host_zero_packet);
    std::fprintf(stderr, "usb: %s\n", (*pty)->path().c_str());
    std::fflush(stderr);
  }
  return true;
}

// What the board program tells at its end: the CAN peer's echo, the bus's
// figures when asked, the virtual time.
void report_end(const Options& o, BootBoard& board, const BoardLinks& links, sim::usb::PtyBridge* pty,
                const Say& report) {
  if (const auto* echo = links.can_echo())
    report("can-peer echo: " + std::to_string(echo->answered()) + " frames answered, " +
           std::to_string(echo->dropped()) + " dropped");
  if (o.bus_stats && pty) {
    const sim::usb::BulkStats& b = board.host().hc().bulk_stats();
    const double wall = std::chrono::duration<double>(b.last_out_wall - b.first_out_wall).count();
    std::fprintf(stderr,
                 "board: bus-stats data-bytes=%llu data-packets=%llu frames=%llu virtual-s=%.6f wall-s=%.6f "
                 "out-naks=%llu out-naks-late=%llu zlps=%llu in-naks=%llu platform-calls=%llu\n",
                 (unsigned long long)b.out_bytes, (unsigned long long)b.out_packets,
                 (unsigned long long)(b.out_packets ? b.last_out_frame - b.first_out_frame + 1 : 0),
                 double(b.last_out - b.first_out) / double(sim::kSecond), wall, (unsigned long long)b.out_naks,
                 (unsigned long long)b.out_naks_late, (unsigned long long)b.out_zlps, (unsigned long long)b.in_naks,
                 (unsigned long long)board.machine().interrupt_points());
  }
  std::fprintf(stderr, "board: virtual-time=%.6f\n", double(board.machine().now()) / double(sim::kSecond));
  std::fflush(stderr);
}

// The board program's exit status: a program's own, 70 for a fault.
int exit_status(const Outcome& out) {
  if (out.end == Outcome::End::kReturned) return out.status & 0xFF;
  if (out.end == Outcome::End::kFault) return 70;
  return out.status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string variant = QBX_BOARD_VARIANT;
  const std::string program = "qbxboot_" + variant;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parse_options(args, program, variant);
  if (auto* help = std::get_if<Help>(&parsed)) {
    std::fputs(help->text.c_str(), stdout);
    return 0;
  }
  if (auto* err = std::get_if<Error>(&parsed)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), err->message.c_str());
    return 2;
  }
  const Options& o = std::get<Options>(parsed);

  std::error_code ec;
  std::string why;
  // One board per drive: a second one would mix its files into the first
  // one's uploads and take over its boot loader. A drive in use, then a link
  // another board owns, are refused before anything is made or written: no
  // drive folder, no pty, no boot loader copied onto the drive.
  const bool had_drive = std::filesystem::is_directory(o.drive, ec);
  std::optional<DriveLock> early_lock = had_drive ? DriveLock::take(o.drive, &why) : std::optional<DriveLock>{};
  if (had_drive && !early_lock) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 2;
  }
  if (o.usb_link && link_refused(*o.usb_link, "", &why)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 2;
  }
  std::filesystem::create_directories(o.drive, ec);
  if (ec || !std::filesystem::is_directory(o.drive, ec)) {
    std::fprintf(stderr, "%s: cannot use %s as the drive\n", program.c_str(), o.drive.string().c_str());
    return 2;
  }
  auto drive_lock = early_lock ? std::move(early_lock) : DriveLock::take(o.drive, &why);
  if (!drive_lock) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 2;
  }

  const bool emulated = o.cpu == CpuKind::kEmulated;
  if (emulated && !BootBoard::has_emulated_cpu()) {
    std::fprintf(stderr, "%s: this build has no emulated CPU: install libunicorn-dev and build again\n",
                 program.c_str());
    return 2;
  }
  std::string boot_elf;
  if (emulated && !install_boot_loader(o, program, &boot_elf)) return 2;

  const BootBoardConfig config = board_config(o, variant);

  const bool terminal = isatty(STDERR_FILENO) == 1;
  LedDisplay* led = nullptr;
  const Say report{&led, "board"};
  BootBoard board(config, report);

  auto links = BoardLinks::make(board.board(), LinkConfig{o.null_modem, o.can_echo_rate}, &why);
  if (!links) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 2;
  }
  sim::usb::PtyBridge* pty = nullptr;
  std::unique_ptr<sim::usbip::Server> usbip;
  if (!open_usb_port(o, program, board, report, Say{&led, "usbip"}, &pty, &usbip)) return 1;
  // Captures start before the firmware runs, so they hold the whole
  // enumeration.
  std::unique_ptr<sim::UsbCapture> usb_capture;
  std::unique_ptr<sim::CanCapture> can_capture;
  try {
    if (o.capture_usb) {
      if (usbip)
        usb_capture = std::make_unique<sim::UsbCapture>(usbip->device_port().hc(), *o.capture_usb);
      else if (board.has_usb())
        usb_capture = std::make_unique<sim::UsbCapture>(board.host().hc(), *o.capture_usb);
      else
        report("no USB device controller on this SoC model: no USB capture");
    }
    if (o.capture_can) can_capture = std::make_unique<sim::CanCapture>(board.board().can_bus(), *o.capture_can);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
    return 1;
  }
  std::unique_ptr<sim::PtyLine> com2;
  if (o.com2_link) {
    com2 = com2_line(board, *o.com2_link, &why);
    if (!com2) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
      return 1;
    }
    std::fprintf(stderr, "com2: %s\n", com2->device().c_str());
    std::fflush(stderr);
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGHUP, on_signal);
  if (pty && o.usb_link && !make_link(*o.usb_link, pty->path(), &why)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 1;
  }

  // The debugger's server listens before the worker is made, as the pty is
  // opened: the port is the board program's. The worker serves it; with
  // --gdb-wait its CPU waits at power-on for a debugger.
  std::unique_ptr<sim::emu::gdb::Server> gdb;
  const Say say{&led, "gdb"};
  if (o.gdb) {
    gdb = std::make_unique<sim::emu::gdb::Server>(*o.gdb, say);
    if (!gdb->ok()) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), gdb->error().c_str());
      return 1;
    }
    say("listening on " + gdb->address() + ":" + std::to_string(gdb->port()) +
        (o.gdb_wait ? "; the CPU waits for a debugger" : ""));
  }

  // From here the machine runs in a worker process; this one keeps the
  // ports, the links and the drive for as long as the board program runs.
  SupervisorConfig supervision;
  supervision.report = report;
  supervision.power_on_again = o.stay_up;
  supervision.clean_up = [] {
    if (g_link[0]) unlink(g_link);
    if (g_com2_link[0]) unlink(g_com2_link);
  };
  if (auto status = supervise(supervision)) return *status;
  // A worker is made from the board as it was before the first run: its
  // scans compare with the drive as it is now, not with what an earlier
  // worker stored and reported.
  board.note_drive();
  if (gdb) {
    if (o.gdb_wait && !gdb->wait_for_debugger()) {
      std::fprintf(stderr, "%s: no debugger: the listening socket failed\n", program.c_str());
      return 1;
    }
    board.set_debugger(gdb.get(), boot_elf);
  }

  std::unique_ptr<LedDisplay> display;
  if (terminal) {
    display = std::make_unique<LedDisplay>(board.machine(), board.board().gpio(), stderr);
    led = display.get();
  }
  // The DOS programs' console is the board program's own stdout and stderr.
  auto console = [&](int stream, std::string_view bytes) {
    if (led) led->break_line();
    std::FILE* to = stream == 2 ? stderr : stdout;
    std::fwrite(bytes.data(), 1, bytes.size(), to);
    std::fflush(to);
  };
  Outcome out;
  while (true) {
    const auto began = std::chrono::steady_clock::now();
    out = emulated ? board.run_dos(console) : board.run(qbxboot_main);
    if (auto line = end_line(out, o)) report(*line);
    if (!o.stay_up || !powers_on_again(out)) break;
    // A board that ends at once (no upload requested, no user program)
    // comes up at most once a second, as a power supply would.
    std::this_thread::sleep_until(began + std::chrono::seconds(1));
    report("power-on");
    board.power_on_again();
  }
  display.reset();
  led = nullptr;
  if (pty) linger(board, *pty);

  report_end(o, board, *links, pty, report);
  remove_link();
  com2.reset();
  g_com2_link[0] = 0;
  return exit_status(out);
}
