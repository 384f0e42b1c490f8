#include "board.h"

#include <cstdio>
#include <cstdlib>

#include "bios.h"
#include "dos.h"
#include "dpmi_host.h"
#include "heap.h"
#include "pci_host.h"
#include "pic8259.h"
#include "presets.h"
#include "soc_bridges.h"
#include "soc_uarts.h"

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
  pci_ = &m.make<PciHost>(m);
  bridges_ = &m.make<SocBridges>(*pci_, *preset_);
  uint64_t ram = uint64_t(config_.ram_mib) << 20;
  dpmi_ = &m.make<DpmiHost>(m, ram);
  heap_ = &m.make<Heap>(m, ram > Heap::kReserved ? ram - Heap::kReserved : 0);
  dos_ = &m.make<Dos>(config_.drive, config_.disk_free);

  // ---- on-chip devices -------------------------------------------------
  // Later devices (USB device controller, GPIO block, UARTs, CAN) are added
  // here, after the buses, the interrupt controllers and the PCI functions
  // they hang on: declare the model in its own sim/<device>.h, build it with
  // m.make<Device>(m, ...) so the machine owns it, keep a pointer member and
  // an accessor in board.h next to the others, and take its configuration
  // (bases, IRQ lines) from the preset.
  uarts_ = &m.make<SocUarts>(m, *bridges_, *preset_);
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
