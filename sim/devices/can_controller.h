// The chip's CAN controller: 32-bit registers reached both through its I/O
// port block and its memory-mapped block (the same registers), three
// transmit buffers, one receive buffer, a 32-slot acceptance table, bit
// timing from a 20 MHz clock, error counters and eleven interrupt sources.
//
// Bus-off: the controller drops its pending buffers and takes no part in
// bus traffic until the driver restarts it (the run bit set again after it
// was cleared). It then waits for 128 occurrences of 11 recessive bits, as
// CAN requires, and is error-active again with both counters at 0; buffers
// requested meanwhile go out after that. A reset ends bus-off at once.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "sim/lines/can_bus.h"
#include "sim/machine/machine.h"
#include "pci_host.h"

namespace sim {

// Register offsets.
constexpr uint32_t CAN_GCTRL = 0x00;     // global control
constexpr uint32_t CAN_CKDIV = 0x04;     // clock divider
constexpr uint32_t CAN_BTIME = 0x08;     // bit timing
constexpr uint32_t CAN_IE = 0x0C;        // interrupt enable
constexpr uint32_t CAN_IS = 0x10;        // interrupt status, write 1 to clear
constexpr uint32_t CAN_REQ = 0x18;       // transmit request / receive release
constexpr uint32_t CAN_TXSTAT0 = 0x1C;   // status of transmit buffer 0 (then +4, +8)
constexpr uint32_t CAN_RXSTAT = 0x28;    // receive status
constexpr uint32_t CAN_EWL = 0x2C;       // error-warning limit
constexpr uint32_t CAN_ACC_INDEX = 0x34; // acceptance-table index
constexpr uint32_t CAN_ACC_ID = 0x38;    // acceptance identifier
constexpr uint32_t CAN_ACC_MASK = 0x3C;  // acceptance mask
constexpr uint32_t CAN_TXBUF0 = 0x40;    // transmit buffer 0 (then +0x10, +0x20)
constexpr uint32_t CAN_RXBUF = 0x70;     // receive buffer
constexpr uint32_t CAN_REGION_SIZE = 0x80;

// Global control bits.
constexpr uint32_t CAN_GCTRL_RESET = 1u << 0;      // reads 1 until the reset is done
constexpr uint32_t CAN_GCTRL_RUN = 1u << 1;        // take part in bus traffic
constexpr uint32_t CAN_GCTRL_CLR_TABLE = 1u << 16; // reads 1 until the table is clear
constexpr uint32_t CAN_GCTRL_BYPASS = 1u << 18;    // accept every frame

// Interrupt sources.
constexpr uint32_t CAN_INT_RX = 1u << 0;
constexpr uint32_t CAN_INT_TX0 = 1u << 1;  // then TX1, TX2
constexpr uint32_t CAN_INT_WARNING = 1u << 4;
constexpr uint32_t CAN_INT_PASSIVE = 1u << 5;
constexpr uint32_t CAN_INT_BUSOFF = 1u << 6;
constexpr uint32_t CAN_INT_ARB_LOST = 1u << 7;
constexpr uint32_t CAN_INT_RX_ERROR = 1u << 8;
constexpr uint32_t CAN_INT_OVERRUN = 1u << 9;
constexpr uint32_t CAN_INT_WAKE = 1u << 10;
constexpr uint32_t CAN_INT_ALL = 0x7FF;

// Transmit buffer status.
constexpr uint32_t CAN_TXST_PENDING = 1;  // completion code: waiting for the bus
constexpr uint32_t CAN_TXST_SENT = 5;     // completion code: sent and acknowledged
constexpr uint32_t CAN_TXST_ABORTED = 6;  // completion code: dropped at bus-off
constexpr uint32_t CAN_TXST_ERROR = 1u << 5;

// Acceptance identifier bits.
constexpr uint32_t CAN_ACC_VALID = 1u << 31;
constexpr uint32_t CAN_ACC_EXT = 1u << 30;

constexpr uint32_t kCanClockHz = 20000000;

class CanController : public CanNode {
 public:
  CanController(Machine& m, CanBus& bus, IrqLine* irq);
  ~CanController() override;

  // Bus glue: the same register file at an I/O base and a memory base,
  // decoded as the PCI function's BARs and command register say.
  void attach_pci(PciFunction& fn);
  void map_io(uint16_t base);
  void map_mmio(uint32_t base);
  void unmap();

  uint32_t read(uint32_t offset);
  void write(uint32_t offset, uint32_t value);

  // For tests and the board's display.
  uint32_t tec() const { return tec_; }
  uint32_t rec() const { return rec_; }
  bool bus_off() const { return bus_off_; }
  bool recovering() const { return recovery_ != 0; }
  uint32_t configured_bit_rate() const;

  // CanNode.
  uint32_t bit_rate() const override { return configured_bit_rate(); }
  bool listening() const override;
  std::optional<CanFrame> pending() override;
  void transmitted(const CanFrame& f) override;
  void transmit_failed(CanError e) override;
  void received(const CanFrame& f) override;
  void receive_error(CanError e) override;

 private:
  struct TxBuffer {
    uint32_t info = 0, id = 0, data_lo = 0, data_hi = 0, status = 0;
    bool requested = false;
  };
  struct Slot {
    uint32_t id = 0, mask = 0;
  };

  void reset();
  void update_irq();
  void raise(uint32_t bits);
  void count_tx_error();
  void update_error_state();
  void start_recovery();
  bool accepts(const CanFrame& f) const;
  CanFrame frame_of(const TxBuffer& b) const;

  Machine& m_;
  CanBus& bus_;
  IrqPin irq_;
  int io_map_ = 0, mmio_map_ = 0;

  uint32_t gctrl_ = 0, ckdiv_ = 0, btime_ = 0, ie_ = 0, is_ = 0, rxstat_ = 0, ewl_ = 96;
  uint32_t acc_index_ = 0, acc_id_ = 0, acc_mask_ = 0;
  std::array<TxBuffer, 3> tx_{};
  std::deque<int> tx_order_;  // buffers in the order they were requested
  int in_flight_ = -1;        // the buffer whose frame is on the wire
  uint32_t rx_[4] = {};
  bool rx_full_ = false;
  std::array<Slot, 32> table_{};
  uint32_t tec_ = 0, rec_ = 0;
  bool warning_ = false, passive_ = false, bus_off_ = false;
  EventId reset_done_ = 0, clear_done_ = 0;
  EventId recovery_ = 0;  // bus-off recovery under way
};

}  // namespace sim
