// The virtual board as the boot loader meets it: the board with its USB
// host, the keyboard controller, the BIOS flash stand-in, the request
// inputs and the mailbox, and the ends of a program run (a start of the
// user program, a machine reset, a return from main).
//
// Shared by the board program and the tests, which drive the same board
// through the USB host's pipe instead of its pty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/dos/dos.h"
#include "sim/board_program/user_program.h"
#include "sim/bios/flash_tool.h"
#include "sim/devices/kbc.h"
#include "sim/devices/uart16550.h"
#include "sim/usb_host/usb_host.h"

namespace sim::emu {
class Engine;
}

namespace sim::emu::gdb {
class DebugSession;
}

namespace sim::board_program {

enum class Variant { kRingIndicator, kGpio };

struct BootBoardConfig {
  Variant variant = Variant::kGpio;
  BoardConfig board;
  bool request = false;   // the variant's upload-request input held active
  uint8_t mailbox = 0;    // power-on value of the mailbox byte at 0xF21A
  std::optional<std::filesystem::path> bios_flash;  // default: <drive>.bios.rom beside the drive
  bool run_user_program = false;
  // The built-in host on the USB port; without it the port is left for
  // another host side (the USB/IP export).
  bool usb_host = true;
  // The emulated CPU, each time it is set up for a power-on (checks that
  // watch the program from the CPU's side).
  std::function<void(emu::Engine&)> on_engine;
};

// How a program run ended.
struct Outcome {
  enum class End {
    kReturned,     // main returned `status`
    kUserProgram,  // the user program was started in the boot loader's place
    kReset,        // the machine was reset through the keyboard controller
    kExit,         // the program ended through DOS (exit)
    kFault,        // the emulated CPU stopped at a fault of the program, or DOS
                   // could not start the boot loader (status 70, as a halt)
  };
  End end = End::kReturned;
  int status = 0;                       // main's result or the exit status
  std::optional<ProgramFile> started;   // kUserProgram: what was started
};

// Thrown from the keyboard controller's reset pulse: the CPU stops where
// it is, as the real machine would.
struct BoardReset {};

class BootBoard {
 public:
  using Report = std::function<void(const std::string& line)>;

  // `report` gets the board's report lines (without the "board: " prefix).
  BootBoard(BootBoardConfig config, Report report);
  ~BootBoard();
  BootBoard(const BootBoard&) = delete;
  BootBoard& operator=(const BootBoard&) = delete;

  Board& board() { return *board_; }
  Machine& machine() { return board_->machine(); }
  Kbc& kbc() { return *kbc_; }
  FlashTool& flash() { return *flash_; }
  // The host at the USB port; only on SoC models with a USB device
  // controller (has_usb()).
  bool has_usb() const { return host_ != nullptr; }
  usb::UsbHost& host();
  const BootBoardConfig& config() const { return config_; }

  // The two request inputs; the configuration holds the variant's own one.
  void set_gpio_request(bool active);   // GPIO port 8 pin 0 low
  void set_ring_indicator(bool active); // RI of the serial port at 0x2E8

  // Runs the firmware's entry to its end.
  Outcome run(int (*entry)());
  // The emulated CPU: DOS starts _qbxboot.exe from the drive and runs it,
  // and the user program it hands over to, until the first program ends or
  // faults; a reset of the machine starts _qbxboot.exe again from the drive.
  // The console of the DOS programs goes to `console` (1 stdout, 2 stderr).
  Outcome run_dos(std::function<void(int stream, std::string_view bytes)> console);
  static bool has_emulated_cpu();  // false in a build without the CPU emulator
  // Stops a run of the emulated CPU at its next block (the board program's end).
  void stop();
  // A debugger for the emulated CPU (the --gdb server), and the ELF file of
  // the boot loader it runs (empty: not known), for `monitor program`.
  void set_debugger(emu::gdb::DebugSession* session, std::string boot_loader_elf) {
    debugger_ = session;
    boot_loader_elf_ = std::move(boot_loader_elf);
  }

  // Powers the board on again after a run ended, as after a reset: memory
  // cleared, the interrupt controllers and the timer as the BIOS leaves
  // them, the request input as configured. The devices, the drive and the
  // host at the USB port (its pty) stay.
  void power_on_again();

  // Reports files that appeared or changed on the drive since the last scan.
  void scan_drive();
  // Takes the drive as it is now as what the next scan compares with,
  // reporting nothing: a worker that replaces one that died starts from the
  // board as it was made, but the files the earlier worker stored are no
  // news (it reported them).
  void note_drive() { seen_ = snapshot(); }

  // Fault injection for tests: asked before every file operation of the
  // DOS stand-in (the board watches the operations too).
  using FileFault = std::function<FileOpVerdict(FileOp op, uint64_t index, const std::string& name)>;
  void set_file_fault(FileFault fn) { file_fault_ = std::move(fn); }

 private:
  struct Seen {
    uint64_t size;
    std::filesystem::file_time_type time;
  };
  int spawn(int mode, const std::string& name, const std::filesystem::path& file);
  int system(const std::string& command_line);
  std::map<std::string, Seen> snapshot() const;

  BootBoardConfig config_;
  Report report_;
  std::unique_ptr<Board> board_;
  Kbc* kbc_ = nullptr;
  Uart16550* ri_port_ = nullptr;
  std::unique_ptr<FlashTool> flash_;
  std::unique_ptr<usb::UsbHost> host_;
  std::map<std::string, Seen> seen_;
  EventId scan_event_ = 0;
  std::optional<ProgramFile> started_;
  FileFault file_fault_;
  std::function<void()> stop_;
  emu::gdb::DebugSession* debugger_ = nullptr;
  std::string boot_loader_elf_;
};

// The BIOS flash file of a drive folder: DIR.bios.rom beside it.
std::filesystem::path default_bios_flash(const std::filesystem::path& drive);

}  // namespace sim::board_program
