#include "board.h"

#include <cstdio>
#include <cstdlib>

#include "sim/bios/bios.h"
#include "sim/lines/can_bus.h"
#include "sim/devices/can_controller.h"
#include "sim/dos/dos.h"
#include "sim/dos/dos_memory.h"
#include "sim/dpmi/dpmi_host.h"
#include "sim/devices/gpio.h"
#include "sim/dos/heap.h"
#include "sim/devices/pci_host.h"
#include "sim/devices/pic8259.h"
#include "sim/devices/pit8254.h"
#include "sim/devices/presets.h"
#include "sim/devices/soc_bridges.h"
#include "sim/devices/udc.h"
#include "sim/devices/soc_uarts.h"

namespace sim {
namespace {
Board* g_board = nullptr;
}

Board::Board(BoardConfig config) : config_(std::move(config)) {
  if (g_board) {
    std::fprintf(stderr, "board: a second board was built while one exists\n");
    std::abort();
  }
  preset_ = find_preset(config_.model);
  if (!preset_) {
    std::fprintf(stderr, "board: there is no SoC model %d\n", config_.model);
    std::exit(2);
  }
  g_board = this;
  machine_ = std::make_unique<Machine>(config_.clock);
  Machine& m = *machine_;
  bios_ = &m.make<Bios>(m);
  pic_ = &m.make<PicPair>(m);
  pit_ = &m.make<Pit8254>(m, config_.timer_irq ? &m.irq(0) : nullptr);
  bios_power_on();
  pci_ = &m.make<PciHost>(m);
  bridges_ = &m.make<SocBridges>(*pci_, *preset_);
  uint64_t ram = uint64_t(config_.ram_mib) << 20;
  // DOS and its drivers keep the first 64 KiB; the arena runs from there to
  // video memory.
  dos_memory_ = &m.make<DosArena>(m.conventional(), uint16_t((DpmiHost::kDosLow >> 4) - 1),
                                  uint16_t(DpmiHost::kDosHigh >> 4));
  dpmi_ = &m.make<DpmiHost>(m, ram, *dos_memory_);
  heap_ = &m.make<Heap>(m, ram > Heap::kReserved ? ram - Heap::kReserved : 0);
  dos_ = &m.make<Dos>(config_.drive, config_.disk_free);

  // ---- on-chip devices -------------------------------------------------
  // Later devices (USB device controller, GPIO block, UARTs, CAN) are added
  // here, after the buses, the interrupt controllers and the PCI functions
  // they hang on: declare the model in its own sim/<device>.h, build it with
  // m.make<Device>(m, ...) so the machine owns it, keep a pointer member and
  // an accessor in board.h next to the others, and take its configuration
  // (bases, IRQ lines) from the preset.
  can_bus_ = &m.make<CanBus>(m);
  add_gpio_and_usb();
  uarts_ = &m.make<SocUarts>(m, *bridges_, *preset_);
}

namespace {
// A PCI interrupt line is level triggered: the BIOS sets its ELCR bit.
void level_triggered(PicPair& pic, int irq) {
  pic.set_elcr(irq >> 3, uint8_t(pic.elcr(irq >> 3) | 1u << (irq & 7)));
}
}  // namespace

void Board::add_gpio_and_usb() {
  Machine& m = *machine_;
  gpio_ = &m.make<GpioBlock>(m);
  GpioBlock* gpio = gpio_;
  bridges_->follow_base(SB_GPIO_BASE, [gpio](uint16_t base, bool on) { gpio->set_config_base(base, on); });
  bridges_->follow_base(SB_CROSSBAR_BASE, [gpio](uint16_t base, bool on) { gpio->set_crossbar_base(base, on); });

  if (const UsbPreset* u = usb_preset(config_.model)) {
    // Serial bus controller, USB, programming interface 0xFE: a USB device.
    PciFunction& f = pci_->add(kUsbDev, 0, kSocVendor, kUsbDeviceId, 1, 0x0C03FE);
    f.define_bar(0, BarKind::kIo, UsbDeviceController::kRegionSize, u->io_base);
    f.set(PCI_INTERRUPT_LINE, 1, u->irq);
    f.set(PCI_INTERRUPT_PIN, 1, 1);
    level_triggered(*pic_, u->irq);
    udc_ = &m.make<UsbDeviceController>(m, u->irq);
    udc_->attach_pci(f);
    // The bus switch is active low: a low pin connects the D+ pull-up.
    UsbDeviceController* udc = udc_;
    gpio_->on_pin_change([udc](GpioPin pin, bool level) {
      if (pin == board_pins::kUsbBusSwitch) udc->set_pullup(!level);
    });
  }
  if (const CanPreset* c = can_preset(config_.model)) {
    // Serial bus controller, CAN bus.
    PciFunction& f = pci_->add(kCanDev, 0, kSocVendor, kCanDeviceId, 1, 0x0C0900);
    f.define_bar(0, BarKind::kMemory32, 128, c->mmio_base);
    f.define_bar(1, BarKind::kIo, 128, c->io_base);
    f.set(PCI_INTERRUPT_LINE, 1, c->irq);
    f.set(PCI_INTERRUPT_PIN, 1, 1);
    level_triggered(*pic_, c->irq);
    can_ = &m.make<CanController>(m, *can_bus_, &m.irq(c->irq));
    can_->attach_pci(f);
  }
}

void Board::bios_power_on() {
  pic_->reset_to_bios();
  pit_->bios_init();
  if (config_.timer_irq) pic_->master().write(1, uint8_t(pic_->master().imr() & ~1u));  // the BIOS lets the tick in
}

Board::~Board() {
  machine_.reset();
  g_board = nullptr;
}

Board& Board::current() {
  if (!g_board) {
    std::fprintf(stderr, "board: the firmware ran without a board\n");
    std::abort();
  }
  return *g_board;
}

bool Board::exists() { return g_board != nullptr; }

}  // namespace sim
