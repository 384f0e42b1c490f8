// The board with the emulated CPU: DOS starts the boot loader's DOS program
// from the drive, and whatever it starts, inside the emulator.
#include <cctype>
#include <cstring>

#include "boot/qbxboot.h"
#include "sim/bios/bios.h"
#include "sim/board_program/boot_board.h"
#include "sim/board_program/led_report.h"
#include "sim/dos/dos_memory.h"
#include "sim/dos/dos_startup.h"
#include "sim/devices/pic8259.h"
#include "sim/devices/pit8254.h"

#ifdef QBX_HAVE_EMU
#include "sim/dos/dos_services.h"
#include "sim/emu/engine.h"
#endif

namespace sim::board_program {
namespace {

constexpr const char* kBootLoader = QBX_BOOT_LOADER;
constexpr int kFaultStatus = 70;  // as the board's halt

[[maybe_unused]] std::string leaf_upper(const std::string& name) {
  size_t at = name.find_last_of("\\/:");
  std::string leaf = at == std::string::npos ? name : name.substr(at + 1);
  for (char& c : leaf) c = char(std::toupper(static_cast<unsigned char>(c)));
  return leaf;
}

}  // namespace

void BootBoard::stop() {
  if (stop_) stop_();
}

#ifndef QBX_HAVE_EMU

bool BootBoard::has_emulated_cpu() { return false; }

Outcome BootBoard::run_dos(std::function<void(int, std::string_view)>) {
  report_("stopped: this build has no emulated CPU (the unicorn library was not found)");
  return Outcome{Outcome::End::kFault, kFaultStatus, std::nullopt};
}

#else

bool BootBoard::has_emulated_cpu() { return true; }

}  // namespace sim::board_program

// The CPU emulator's translator keeps a little memory of its own until the
// process ends; a leak check of a sanitizer build must not count it as ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }

namespace sim::board_program {

Outcome BootBoard::run_dos(std::function<void(int, std::string_view)> console) {
  Machine& m = machine();
  while (true) {
    emu::Engine engine(*board_);
    emu::DosServices dos(m, board_->dos(), board_->dos_memory());
    if (console) dos.console = console;
    if (config_.on_engine) config_.on_engine(engine);
    std::unique_ptr<LedReport> led;
    bool reset = false;
    stop_ = [&engine] { engine.stop(); };
    // A reset pulse stops the CPU where it is; the board then powers up again.
    kbc_->on_reset([&] {
      report_("reset");
      reset = true;
      engine.stop();
    });
    engine.set_debugger(debugger_);
    dos.on_start = [&](const std::string& name, const std::filesystem::path& file) {
      engine.name_next_program(leaf_upper(name), "");
      if (leaf_upper(name) != leaf_upper(QBX_USER_PROGRAM)) return;
      auto program = inspect_program(file);
      if (!program) return;
      scan_drive();
      report_(start_line(name, *program));
      started_ = program;
      // What the user program does with the status LED is reported.
      led = std::make_unique<LedReport>(m, board_->gpio(), report_);
    };
    auto why = [](uint16_t error) {
      char code[8];
      std::snprintf(code, sizeof code, "%02Xh", error);
      return std::string(dos_error::text(error)) + " (DOS error " + code + ")";
    };
    bool booting = true;  // the boot loader's refusal is the board's stop line
    dos.on_refused = [&](const std::string& name, uint16_t error) {
      // A missing program fails quietly, as on the hosted CPU.
      if (booting || error == dos_error::kFileNotFound || error == dos_error::kPathNotFound) return;
      report_("refused start of " + name + ": " + why(error));
    };
    emu::connect(engine, dos);
    // The uploaded flashing tool (a real-mode flasher for the real chip) is
    // never run: the board's stand-in checks the image and writes the flash.
    dos.stand_in(leaf_upper(QBX_FLASH_TOOL), [this](const std::string& tail) {
      const std::string args = tail.empty() || tail[0] == ' ' ? tail : " " + tail;
      return board_->dos().system((QBX_FLASH_TOOL + args).c_str());
    });

    Outcome out;
    run_autoexec(board_->dos());
    emu::LoadResult boot = dos.start(kBootLoader);
    booting = false;
    if (boot.error) {
      report_(std::string("stopped: DOS cannot start ") + kBootLoader + ": " + why(boot.error));
      out = Outcome{Outcome::End::kFault, kFaultStatus, std::nullopt};
    } else {
      engine.name_next_program(leaf_upper(kBootLoader), boot_loader_elf_);
      engine.start(boot.start);
      engine.on_report(report_);
      emu::RunResult r = engine.run();
      led.reset();
      // A CPU that shut down (a triple fault) is reset by the chipset.
      if (r.kind == emu::RunResult::kReset && !reset) {
        report_("reset");
        reset = true;
      }
      if (reset) {
        stop_ = nullptr;
        power_on_again();
        continue;
      }
      switch (r.kind) {
        case emu::RunResult::kExited:
          out.end = started_ ? Outcome::End::kUserProgram : Outcome::End::kReturned;
          out.status = r.status;
          out.started = started_;
          break;
        case emu::RunResult::kFault:
          report_("stopped: " + r.report);
          out = Outcome{Outcome::End::kFault, kFaultStatus, started_};
          break;
        case emu::RunResult::kStopped:
        case emu::RunResult::kReset:
          out = Outcome{Outcome::End::kExit, 0, started_};
          break;
      }
    }
    stop_ = nullptr;
    kbc_->on_reset([this] {
      report_("reset");
      throw BoardReset{};
    });
    if (scan_event_) {
      machine().cancel(scan_event_);
      scan_event_ = 0;
    }
    scan_drive();
    return out;
  }
}

#endif

// What a reset does to the board before DOS boots again: memory is cleared
// by the BIOS's power-on test, the interrupt controllers and the timer are
// programmed afresh, and DOS builds its arena anew. The devices on the bus
// keep their state until the boot loader programs them, as on the board.
void BootBoard::power_on_again() {
  Machine& m = machine();
  started_.reset();  // nothing started yet since this power-on
  std::memset(m.conventional(), 0, Machine::kConventionalSize);
  board_->dos_memory().reset();
  board_->bios_power_on();
  if (config_.variant == Variant::kGpio)
    set_gpio_request(config_.request);
  else
    set_ring_indicator(config_.request);
}

}  // namespace sim::board_program
