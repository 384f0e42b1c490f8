/*
 * Runs the boot loader's entry as host code against the simulated board. The constructor hooks the
 * keyboard controller's reset and the DOS system, spawn and file operations to this object; run()
 * then calls the entry and turns its return, or a BoardReset or ProgramEnd thrown from a hook,
 * into an Outcome. Stored files are found by comparing snapshots of the drive, with seen_ as the
 * state last reported.
 */
#include "boot_board.h"

#include <dlfcn.h>

#include <system_error>

#include "platform.h"
#include "sim/board_program/led_report.h"
#include "sim/devices/gpio.h"
#include "sim/devices/soc_uarts.h"
#include "sim/devices/uart16550.h"
#include "sim/devices/udc.h"
#include "sim/dos/dos_startup.h"

namespace sim::board_program {
namespace {

constexpr uint16_t kRingIndicatorPort = 0x2E8;  // the serial port whose RI asks for an upload
constexpr const char* kTempFile = "___zbtmp.$$$";
constexpr const char* kCommitRecord = "___zbrec.$$$";  // the boot loader's note of a replacement under way
constexpr Nanos kScanDelay = 100 * kMicro;      // a rename has completed by then

using UserEntry = int (*)(int argc, char** argv);

}  // namespace

std::filesystem::path default_bios_flash(const std::filesystem::path& drive) {
  std::filesystem::path d = std::filesystem::absolute(drive).lexically_normal();
  // A trailing slash leaves an empty last component, which is dropped: /a/drive/ and /a/drive both
  // give /a/drive.bios.rom.
  if (d.filename().empty()) d = d.parent_path();
  return d.parent_path() / (d.filename().string() + ".bios.rom");
}

BootBoard::BootBoard(BootBoardConfig config, Report report)
    : config_(std::move(config)), report_(std::move(report)) {
  std::error_code ec;
  std::filesystem::create_directories(config_.board.drive, ec);
  board_ = std::make_unique<Board>(config_.board);
  Machine& m = board_->machine();

  kbc_ = &m.make<Kbc>(m);
  kbc_->on_reset([this] {
    report_("reset");
    // The exception unwinds from the port access through the boot loader's code up to run().
    throw BoardReset{};
  });

  ri_port_ = board_->uarts().at_base(kRingIndicatorPort);
  // The board's own UART at this base is preferred. One is added only if no device claims the
  // port; otherwise ri_port_ stays null and set_ring_indicator() does nothing.
  if (!ri_port_ && !m.ports().claimed(kRingIndicatorPort)) ri_port_ = &m.make<Uart16550>(m, "COM4", kRingIndicatorPort, 0);

  board_->gpio().set_mailbox(config_.mailbox);
  if (config_.variant == Variant::kGpio)
    set_gpio_request(config_.request);
  else
    set_ring_indicator(config_.request);

  Dos& dos = board_->dos();
  flash_ = std::make_unique<FlashTool>(
      [&dos](const std::string& name) -> std::optional<std::filesystem::path> {
        auto p = dos.resolve(name);
        std::error_code e;
        if (!p || !std::filesystem::is_regular_file(*p, e)) return std::nullopt;
        return p;
      },
      config_.bios_flash ? *config_.bios_flash : default_bios_flash(config_.board.drive));
  dos.system_handler = [this](const std::string& cmd) { return system(cmd); };
  dos.spawn_handler = [this](int mode, const std::string& name, const std::filesystem::path& file,
                             const std::vector<std::string>&) { return spawn(mode, name, file); };
  dos.on_file_op([this](FileOp op, uint64_t index, const std::string& name) {
    // A nonzero scan_event_ means a scan is already due, so a burst of renames shares one. The
    // scan has to wait because this hook is asked before the rename takes place.
    if (op == FileOp::kRename && !scan_event_)
      scan_event_ = machine().schedule_in(kScanDelay, [this] {
        // Cleared first, so that a later rename can schedule again and nobody cancels an event
        // that has fired.
        scan_event_ = 0;
        scan_drive();
      });
    // file_fault_ is read at each call, so a hook set after construction takes effect.
    return file_fault_ ? file_fault_(op, index, name) : FileOpVerdict::kProceed;
  });
  // The starting point for comparisons: files already on the drive are not reported as stored.
  seen_ = snapshot();

  if (board_->udc() && config_.usb_host) host_ = std::make_unique<usb::UsbHost>(*board_);
}

usb::UsbHost& BootBoard::host() {
  if (!host_) machine().halt("the board's SoC model has no USB device controller, so no USB host");
  return *host_;
}

BootBoard::~BootBoard() {
  // The pending scan captures `this`, so it must not fire once the members are being destroyed.
  if (scan_event_) machine().cancel(scan_event_);
  host_.reset();
}

void BootBoard::set_gpio_request(bool active) {
  if (active)
    board_->gpio().drive(board_pins::kUploadRequest, false);  // active low
  else
    board_->gpio().release(board_pins::kUploadRequest);       // the pull-up holds it high
}

void BootBoard::set_ring_indicator(bool active) {
  if (ri_port_) ri_port_->set_ri(active);
}

std::map<std::string, BootBoard::Seen> BootBoard::snapshot() const {
  std::map<std::string, Seen> files;
  std::error_code ec;
  const auto& root = board_->dos().root();
  // An error ends the walk without throwing, and the map then holds just the files reached so far.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    std::string name = it->path().lexically_relative(root).generic_string();
    // Names are relative to the root, so these match there only; a file of the same name in a
    // subfolder is still listed.
    if (name == kTempFile || name == kCommitRecord || name == kBootLoaderBackup) continue;  // passing files, not uploads
    files[name] = Seen{it->file_size(e), it->last_write_time(e)};
  }
  return files;
}

void BootBoard::scan_drive() {
  auto now = snapshot();
  for (const auto& [name, s] : now) {
    auto old = seen_.find(name);
    // Either a new size or a new time counts as a change, which catches a replacement of equal
    // length. Deletions are not reported, but they leave seen_, so a file that comes back counts
    // as new.
    if (old == seen_.end() || old->second.size != s.size || old->second.time != s.time)
      report_("stored " + name + " (" + std::to_string(s.size) + " bytes)");
  }
  seen_ = std::move(now);
}

int BootBoard::system(const std::string& command_line) {
  if (!FlashTool::handles(command_line)) {
    // Nothing uploaded is ever executed on the host.
    report_("command not run: " + command_line);
    return FlashTool::kNotACommand;
  }
  report_("run " + command_line);
  int status = flash_->run(command_line);
  report_(flash_->report());
  return status;
}

int BootBoard::spawn(int mode, const std::string& name, const std::filesystem::path& file) {
  if (mode != PLAT_P_OVERLAY) {
    report_("refused start of " + name + ": only overlay starts are supported");
    return -1;
  }
  auto program = inspect_program(file);
  // Fails without a report line, unlike the refusals below; the caller sees just -1.
  if (!program) return -1;
  // Without permission to run it, an inspected program counts as started and ends the run with
  // status 0.
  if (!config_.run_user_program) {
    scan_drive();
    report_(start_line(name, *program));
    started_ = program;
    throw ProgramEnd{0};
  }
  if (auto why = check_board_program(file)) {
    report_("refused start of " + name + ": " + *why);
    return -1;
  }
  // An absolute path makes dlopen() take this very file instead of searching the library folders.
  // RTLD_NOW turns an unresolved function into a refusal here rather than a failure midway through
  // the run.
  void* handle = dlopen(std::filesystem::absolute(file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    report_("refused start of " + name + ": " + dlerror());
    return -1;
  }
  auto entry = reinterpret_cast<UserEntry>(dlsym(handle, kUserEntry));
  if (!entry) {
    dlclose(handle);
    report_("refused start of " + name + ": it has no entry " + kUserEntry);
    return -1;
  }
  // Scanned before the start line, so that files stored by the boot loader are reported ahead of
  // the start.
  scan_drive();
  report_(start_line(name, *program));
  // Set before the entry is called: if the program exits by throwing ProgramEnd, run() must
  // already see that it was the user program.
  started_ = program;
  // The user program runs in the boot loader's place, on the same board;
  // what it does with the status LED is reported (the boot loader's
  // breathing LED is not).
  LedReport led(machine(), board_->gpio(), report_);
  std::string arg0 = name;
  char* argv[] = {arg0.data(), nullptr};
  int status = entry(1, argv);
  // An overlay start does not come back to its caller, so even a normal return ends the run by
  // exception.
  throw ProgramEnd{status};
}

// started_ is not cleared here. Call power_on_again() between runs, or a plain exit of the next
// boot loader would be taken for the user program's end.
Outcome BootBoard::run(int (*entry)()) {
  Outcome out;
  try {
    run_autoexec(board_->dos());
    out.status = entry();
    out.end = Outcome::End::kReturned;
  } catch (const BoardReset&) {
    out.end = Outcome::End::kReset;
    out.status = 0;
  } catch (const ProgramEnd& e) {
    out.status = e.status;
    out.end = started_ ? Outcome::End::kUserProgram : Outcome::End::kExit;
    out.started = started_;
  }
  // The scan below covers what the pending one would have found, so the event is dropped.
  if (scan_event_) {
    machine().cancel(scan_event_);
    scan_event_ = 0;
  }
  scan_drive();
  return out;
}

}  // namespace sim::board_program
