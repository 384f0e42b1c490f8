// The virtual board: one machine with the chip's devices and the stand-ins
// for the BIOS, DOS and the DPMI host, wired as on the real board.
//
// A process has at most one board at a time (tests, the board program). The
// platform layer (platform/hosted/) reaches it through Board::current().
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "sim/machine/machine.h"

namespace sim {

class Bios;
class CanBus;
class CanController;
class PicPair;
class Pit8254;
class PciHost;
class SocBridges;
class DpmiHost;
class DosArena;
class Dos;
class Heap;
class GpioBlock;
class UsbDeviceController;
class SocUarts;
struct Preset;

struct BoardConfig {
  int model = 51;                        // SoC model code: 11, 20-23, 31, 32, 41, 42, 51
  ClockMode clock = ClockMode::kVirtual;
  uint32_t ram_mib = 32;                 // installed RAM; bounds the program's heap
  std::filesystem::path drive{};         // host folder that is the boot drive (A: and C:)
  std::optional<uint64_t> disk_free{};   // free bytes the drive reports instead of the host's
  // The 8254's counter 0 drives IRQ 0 (unmasked by the BIOS): the 18.2 Hz
  // tick of DOS's clock. The emulated CPU's board has it; the hosted CPU's
  // clock comes from virtual time directly, and its tests expect IRQ 0 to
  // stay quiet, so there the timer runs and reads alike but is not wired.
  bool timer_irq = false;
  // The emulated CPU's fast mode: no segment limit and type checks of the
  // program's data accesses or code, and no guard on the DPMI host's tables
  // (a program that breaks either runs on where the chip would fault), and
  // every PAUSE lets time run on to the next event (a timed wait may end
  // late by up to the gap to it). The CPU keeps time itself, per block.
  bool emu_fast = false;
  // The emulated CPU's translation buffer, per engine, in MiB (0: the CPU
  // library's own size, 1 GiB); with the patched library only.
  uint32_t emu_code_buffer_mib = 0;
};

class Board {
 public:
  // Builds and powers up the board. An unknown model code is a wiring fault
  // and stops the process with a message.
  explicit Board(BoardConfig config = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  static Board& current();  // stops the process when there is no board
  static bool exists();

  const BoardConfig& config() const { return config_; }
  const Preset& preset() const { return *preset_; }
  Machine& machine() { return *machine_; }

  // What the BIOS programs at power-on: the interrupt controllers' vectors
  // and masks, the timer's rate, and the timer's tick let in when the board
  // has it wired. At the start, and again after a reset.
  void bios_power_on();
  Bios& bios() { return *bios_; }
  PicPair& pic() { return *pic_; }
  Pit8254& pit() { return *pit_; }  // the 8254 timer; counter 0 drives IRQ 0
  PciHost& pci() { return *pci_; }
  SocBridges& bridges() { return *bridges_; }
  DpmiHost& dpmi() { return *dpmi_; }
  // DOS's memory arena in conventional memory (DPMI 0x0100 takes from it too).
  DosArena& dos_memory() { return *dos_memory_; }
  Dos& dos() { return *dos_; }
  Heap& heap() { return *heap_; }
  // GPIO ports, their configuration block and the pin crossbar.
  GpioBlock& gpio() { return *gpio_; }
  // The USB device controller; nullptr on a model without one.
  UsbDeviceController* udc() { return udc_; }
  // The virtual CAN bus (every board has one, for test peers) and the
  // chip's CAN controller on it (nullptr on a model without one).
  CanBus& can_bus() { return *can_bus_; }
  CanController* can() { return can_; }
  // The chip's UARTs, placed by its configuration (COM1 = uarts().uart(0)).
  SocUarts& uarts() { return *uarts_; }

 private:
  void add_gpio_and_usb();  // board.cpp: GPIO block, USB and CAN functions
  BoardConfig config_;
  const Preset* preset_ = nullptr;
  std::unique_ptr<Machine> machine_;
  // Owned by the machine (machine.make<T>()), so they go before its buses.
  Bios* bios_ = nullptr;
  PicPair* pic_ = nullptr;
  Pit8254* pit_ = nullptr;
  PciHost* pci_ = nullptr;
  SocBridges* bridges_ = nullptr;
  DosArena* dos_memory_ = nullptr;
  DpmiHost* dpmi_ = nullptr;
  Dos* dos_ = nullptr;
  Heap* heap_ = nullptr;
  // ---- on-chip devices added by later work go here (see board.cpp) ----
  GpioBlock* gpio_ = nullptr;
  UsbDeviceController* udc_ = nullptr;
  CanBus* can_bus_ = nullptr;
  CanController* can_ = nullptr;
  SocUarts* uarts_ = nullptr;
};

}  // namespace sim
