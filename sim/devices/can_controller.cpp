/*
 * Models a CAN controller as a register file for the driver and as a node on a simulated bus. A
 * request write queues a transmit buffer and kicks the bus; pending() then offers the oldest
 * queued frame, and transmitted() or transmit_failed() settles it. Incoming frames pass the
 * acceptance table into a single receive buffer, which stays occupied until the driver releases
 * it. Both directions feed the error counters, whose thresholds lead to warning, passive and
 * bus-off. Reset, table clearing and bus-off recovery finish later through scheduled machine
 * events.
 */
#include "can_controller.h"

#include <algorithm>

namespace sim {
namespace {
constexpr Nanos kResetTime = 2 * kMicro;       // reset bit reads 1 this long
constexpr Nanos kTableClearTime = 4 * kMicro;  // acceptance-table clear
constexpr uint32_t kErrorPassive = 128;
constexpr uint32_t kBusOff = 256;
constexpr uint64_t kRecoveryBits = 128 * 11;  // recessive bits before bus-off ends
}  // namespace

// irq_ has to be set before reset(), because reset() ends in update_irq(), which drives the pin.
// With a null irq the pin keeps its default-constructed state.
CanController::CanController(Machine& m, CanBus& bus, IrqLine* irq) : m_(m), bus_(bus) {
  if (irq) irq_ = IrqPin(irq);
  bus_.attach(this);
  reset();
}

CanController::~CanController() {
  unmap();
  bus_.detach(this);
  // The scheduled callbacks capture this, so any still outstanding must be cancelled before the
  // object goes away.
  if (reset_done_) m_.cancel(reset_done_);
  if (clear_done_) m_.cancel(clear_done_);
  if (recovery_) m_.cancel(recovery_);
}

void CanController::attach_pci(PciFunction& fn) {
  auto apply = [this, &fn] {
    // Both windows are dropped and rebuilt from the current command and BAR values, so a moved or
    // disabled BAR leaves no old mapping behind. A base of 0 counts as unassigned.
    unmap();
    uint16_t cmd = fn.command();
    if ((cmd & PCI_COMMAND_MEMORY) && fn.bar_base(0)) map_mmio(fn.bar_base(0));
    if ((cmd & PCI_COMMAND_IO) && fn.bar_base(1)) map_io(uint16_t(fn.bar_base(1)));
  };
  fn.observe(PCI_BAR0, 4, [apply](uint32_t) { apply(); });
  fn.observe(PCI_BAR0 + 4, 4, [apply](uint32_t) { apply(); });
  fn.observe(PCI_COMMAND, 2, [apply](uint32_t) { apply(); });
  // The observers report later changes only, so one direct call picks up what is configured
  // already.
  apply();
}

void CanController::map_io(uint16_t base) {
  if (io_map_) m_.ports().unmap(io_map_);
  io_map_ = m_.ports().map(base, CAN_REGION_SIZE,
                           BusHandler{[this](uint32_t off, unsigned) { return read(off); },
                                      [this](uint32_t off, unsigned, uint32_t v) { write(off, v); }},
                           "CAN controller (I/O)");
}

void CanController::map_mmio(uint32_t base) {
  if (mmio_map_) m_.memory_bus().unmap(mmio_map_);
  mmio_map_ = m_.memory_bus().map(base, CAN_REGION_SIZE,
                                  BusHandler{[this](uint32_t off, unsigned) { return read(off); },
                                             [this](uint32_t off, unsigned, uint32_t v) { write(off, v); }},
                                  "CAN controller (memory)");
}

void CanController::unmap() {
  if (io_map_) m_.ports().unmap(io_map_);
  if (mmio_map_) m_.memory_bus().unmap(mmio_map_);
  io_map_ = mmio_map_ = 0;
}

// gctrl_ is left alone, so the reset bit stored by write() keeps reading 1 until the timer clears
// it.
void CanController::reset() {
  // Everything but the acceptance table returns to its power-on value.
  ckdiv_ = btime_ = ie_ = is_ = rxstat_ = 0;
  ewl_ = 96;
  for (TxBuffer& b : tx_) b = TxBuffer{};
  tx_order_.clear();
  in_flight_ = -1;
  std::fill(std::begin(rx_), std::end(rx_), 0);
  rx_full_ = false;
  tec_ = rec_ = 0;
  warning_ = passive_ = bus_off_ = false;
  // A recovery left running would later wipe the error counters and flags gathered after the
  // reset.
  if (recovery_) m_.cancel(recovery_);
  recovery_ = 0;
  update_irq();
}

void CanController::start_recovery() {
  uint32_t rate = std::max<uint32_t>(configured_bit_rate(), 1);
  // Example: at 500000 bit/s the 1408 recessive bits take 2.816 ms. The rate is sampled here, so
  // later timing writes do not change a wait already begun.
  Nanos wait = Nanos(kRecoveryBits * uint64_t(kSecond) / rate);
  recovery_ = m_.schedule_in(wait, [this] {
    recovery_ = 0;
    bus_off_ = warning_ = passive_ = false;
    tec_ = rec_ = 0;
    // bus_off_ must be cleared before this test, since listening() is false during bus-off.
    // Requests queued during the wait start here.
    if (listening() && !tx_order_.empty()) bus_.kick();
  });
}

// Each field holds its value minus one, and the extra 1 in the sum is the sync segment. Example:
// ckdiv_ 0 divides by 2, and btime_ 0x277 gives 1 + 8 + 8 + 3 = 20 quanta, so 20 MHz / 2 / 20 =
// 500000 bit/s.
uint32_t CanController::configured_bit_rate() const {
  uint32_t ckdiv = ((ckdiv_ & 0x3F) + 1) * 2;
  uint32_t prog = (btime_ & 7) + 1, ps1 = ((btime_ >> 4) & 7) + 1, ps2 = ((btime_ >> 8) & 7) + 1;
  return kCanClockHz / ckdiv / (1 + prog + ps1 + ps2);
}

bool CanController::listening() const {
  return (gctrl_ & CAN_GCTRL_RUN) && !(gctrl_ & CAN_GCTRL_RESET) && !bus_off_;
}

// The line is a level derived from is_ and ie_, so code that changes either one has to call this
// afterwards.
void CanController::update_irq() { irq_.set((is_ & ie_ & CAN_INT_ALL) != 0); }

void CanController::raise(uint32_t bits) {
  is_ |= bits & CAN_INT_ALL;
  update_irq();
}

// Reads have no side effects: status bits stay set and the receive buffer stays full until a write
// clears them. Offsets that match no register give 0.
uint32_t CanController::read(uint32_t off) {
  switch (off) {
    case CAN_GCTRL: return gctrl_;
    case CAN_CKDIV: return ckdiv_;
    case CAN_BTIME: return btime_;
    case CAN_IE: return ie_;
    case CAN_IS: return is_;
    case CAN_REQ: {
      uint32_t r = 0;
      // Request bits sit two apart, so buffers 0, 1 and 2 show as bits 0, 2 and 4.
      for (int i = 0; i < 3; ++i)
        if (tx_[i].requested) r |= 1u << (2 * i);
      return r;
    }
    case CAN_TXSTAT0: case CAN_TXSTAT0 + 4: case CAN_TXSTAT0 + 8: return tx_[(off - CAN_TXSTAT0) / 4].status;
    case CAN_RXSTAT: return rxstat_;
    case CAN_EWL: return ewl_;
    case CAN_ACC_INDEX: return acc_index_;
    case CAN_ACC_ID: return acc_id_;
    case CAN_ACC_MASK: return acc_mask_;
    case CAN_RXBUF: case CAN_RXBUF + 4: case CAN_RXBUF + 8: case CAN_RXBUF + 12: return rx_[(off - CAN_RXBUF) / 4];
    default:
      // Each buffer spans 16 bytes. Offset 0x58 is 0x18 into the area, hence buffer 1, register 8,
      // data_lo.
      if (off >= CAN_TXBUF0 && off < CAN_TXBUF0 + 0x30) {
        const TxBuffer& b = tx_[(off - CAN_TXBUF0) / 16];
        switch ((off - CAN_TXBUF0) % 16) {
          case 0: return b.info;
          case 4: return b.id;
          case 8: return b.data_lo;
          case 12: return b.data_hi;
        }
      }
      return 0;
  }
}

void CanController::write(uint32_t off, uint32_t v) {
  switch (off) {
    case CAN_GCTRL: {
      // Reset and table-clear bits that are still set are carried over, so the driver cannot end
      // either operation early by writing 0.
      uint32_t busy = gctrl_ & (CAN_GCTRL_RESET | CAN_GCTRL_CLR_TABLE);
      // Both old states are taken before gctrl_ changes; the edge tests below depend on them.
      bool was_listening = listening();
      bool was_running = gctrl_ & CAN_GCTRL_RUN;
      gctrl_ = v | busy;
      // The driver restarts a bus-off controller by setting the run bit again.
      if (bus_off_ && !recovery_ && !was_running && (v & CAN_GCTRL_RUN) && !(v & CAN_GCTRL_RESET)) start_recovery();
      // A second reset request while the timer runs neither resets again nor extends the time.
      if ((v & CAN_GCTRL_RESET) && !reset_done_) {
        reset();
        reset_done_ = m_.schedule_in(kResetTime, [this] {
          reset_done_ = 0;
          gctrl_ &= ~CAN_GCTRL_RESET;
        });
      }
      if ((v & CAN_GCTRL_CLR_TABLE) && !clear_done_) {
        clear_done_ = m_.schedule_in(kTableClearTime, [this] {
          clear_done_ = 0;
          table_.fill(Slot{});
          gctrl_ &= ~CAN_GCTRL_CLR_TABLE;
        });
      }
      // Buffers requested while the controller was stopped wait in tx_order_, so starting it has
      // to wake the bus.
      if (!was_listening && listening() && !tx_order_.empty()) bus_.kick();
      return;
    }
    case CAN_CKDIV: ckdiv_ = v & 0x8000003F; return;
    case CAN_BTIME: btime_ = v & 0xB777; return;
    // Enabling a source whose status bit is already latched asserts the interrupt at once.
    case CAN_IE: ie_ = v & CAN_INT_ALL; update_irq(); return;
    case CAN_IS: is_ &= ~v; update_irq(); return;
    case CAN_REQ:
      if (v & 0x100) {  // the receive buffer is free again
        rx_full_ = false;
      }
      for (int i = 0; i < 3; ++i) {
        // A buffer already pending is skipped, so tx_order_ holds no duplicates. During bus-off a
        // request counts only once recovery has begun. Writing 0x15 queues buffers 0, 1 and 2 in
        // that order.
        if ((v & (1u << (2 * i))) && !tx_[i].requested && (!bus_off_ || recovery_)) {
          tx_[i].requested = true;
          tx_[i].status = CAN_TXST_PENDING;
          tx_order_.push_back(i);
        }
      }
      if (listening() && !tx_order_.empty()) bus_.kick();
      return;
    // The new limit takes effect the next time update_error_state() runs.
    case CAN_EWL: ewl_ = v & 0xFF; return;
    case CAN_ACC_INDEX: {
      acc_index_ = v & 0x1FF;
      // The low five bits pick the slot and bit 8 the direction: 0x103 stores the identifier and
      // mask registers in slot 3, while 0x003 loads them from it.
      Slot& s = table_[v & 0x1F];
      if (v & 0x100) {
        s.id = acc_id_;
        s.mask = acc_mask_;
      } else {  // select: the identifier and mask registers show the slot
        acc_id_ = s.id;
        acc_mask_ = s.mask;
      }
      return;
    }
    case CAN_ACC_ID: acc_id_ = v; return;
    case CAN_ACC_MASK: acc_mask_ = v; return;
    default:
      if (off >= CAN_TXBUF0 && off < CAN_TXBUF0 + 0x30) {
        TxBuffer& b = tx_[(off - CAN_TXBUF0) / 16];
        if (b.requested) return;  // a pending buffer is locked
        switch ((off - CAN_TXBUF0) % 16) {
          case 0: b.info = v & 0xFF; break;
          case 4: b.id = v; break;
          case 8: b.data_lo = v; break;
          case 12: b.data_hi = v; break;
        }
      }
      return;
  }
}

CanFrame CanController::frame_of(const TxBuffer& b) const {
  CanFrame f;
  uint32_t kind = b.info & 3;
  f.extended = kind & 1;
  f.remote = kind & 2;
  f.id = b.id & (f.extended ? 0x1FFFFFFF : 0x7FF);
  // Example: info 0x81 is an extended data frame with length code 8. All eight data bytes are
  // copied whatever the length, lowest byte first.
  f.dlc = (b.info >> 4) & 0xF;
  for (int i = 0; i < 4; ++i) {
    f.data[i] = uint8_t(b.data_lo >> (8 * i));
    f.data[4 + i] = uint8_t(b.data_hi >> (8 * i));
  }
  return f;
}

std::optional<CanFrame> CanController::pending() {
  if (!listening() || tx_order_.empty()) return std::nullopt;
  // The buffer is only marked, not removed from the queue, so a failed frame is offered again
  // first.
  in_flight_ = tx_order_.front();
  return frame_of(tx_[in_flight_]);
}

void CanController::transmitted(const CanFrame&) {
  // A reset in mid-frame sets in_flight_ to -1, and the late completion is then ignored.
  if (in_flight_ < 0) return;
  TxBuffer& b = tx_[in_flight_];
  b.requested = false;
  b.status = CAN_TXST_SENT;
  // The entry is still queued: only reset and bus-off empty the queue, and both happen with
  // in_flight_ at -1.
  tx_order_.erase(std::find(tx_order_.begin(), tx_order_.end(), in_flight_));
  raise(CAN_INT_TX0 << in_flight_);
  in_flight_ = -1;
  if (tec_ > 0) --tec_;
  update_error_state();
}

void CanController::transmit_failed(CanError e) {
  if (in_flight_ < 0) return;
  TxBuffer& b = tx_[in_flight_];
  // The buffer stays requested: the controller retransmits on its own.
  b.status = CAN_TXST_ERROR | (uint32_t(e) & 7) << 16 | CAN_TXST_PENDING;
  // The index is saved because counting the error may cause bus-off, which replaces the status
  // just written with the aborted code.
  int buffer = in_flight_;
  in_flight_ = -1;
  // An error-passive transmitter that is merely not acknowledged does not
  // count further, so a node alone on the bus never goes bus-off.
  if (!(e == CanError::kAck && passive_)) count_tx_error();
  raise(CAN_INT_TX0 << buffer);
}

void CanController::count_tx_error() {
  // From 0 with the default limit of 96, 12 failures in a row give the warning, 16 error-passive
  // and 32 bus-off.
  tec_ += 8;
  update_error_state();
}

// Interrupts are raised on entering a state only; falling below a threshold just clears the flag.
// Bus-off depends on tec_ alone and is not left here.
void CanController::update_error_state() {
  uint32_t worst = std::max(tec_, rec_);
  if (!warning_ && worst >= ewl_) {
    warning_ = true;
    raise(CAN_INT_WARNING);
  } else if (warning_ && worst < ewl_) {
    warning_ = false;
  }
  if (!passive_ && worst >= kErrorPassive) {
    passive_ = true;
    raise(CAN_INT_PASSIVE);
  } else if (passive_ && worst < kErrorPassive) {
    passive_ = false;
  }
  if (!bus_off_ && tec_ >= kBusOff) {
    bus_off_ = true;
    for (int i = 0; i < 3; ++i) {
      if (tx_[i].requested) {
        tx_[i].requested = false;
        tx_[i].status = CAN_TXST_ABORTED;
      }
    }
    tx_order_.clear();
    raise(CAN_INT_BUSOFF);
  }
}

bool CanController::accepts(const CanFrame& f) const {
  if (gctrl_ & CAN_GCTRL_BYPASS) return true;
  bool any_valid = false;
  for (const Slot& s : table_) {
    if (!(s.id & CAN_ACC_VALID)) continue;
    // This is set before the frame kind is compared, so a table with only extended entries rejects
    // standard frames.
    any_valid = true;
    bool ext = s.id & CAN_ACC_EXT;
    if (ext != f.extended) continue;
    // Mask bits mark identifier bits that need not match.
    uint32_t care = ~s.mask & (ext ? 0x1FFFFFFF : 0x7FF);
    // Example: standard id 0x120 with mask 0x00F compares bits 0x7F0 and accepts 0x120 to 0x12F.
    // The valid and extended flags lie outside care.
    if (((s.id ^ f.id) & care) == 0) return true;
  }
  // A table without a valid entry accepts everything.
  return !any_valid;
}

void CanController::received(const CanFrame& f) {
  // A good frame lowers the counter even when the filter then rejects it.
  if (rec_ > 0) --rec_;
  update_error_state();
  if (!accepts(f)) return;
  // The older frame is kept until the driver writes 0x100 to the request register.
  if (rx_full_) {
    raise(CAN_INT_OVERRUN);  // the frame is lost
    return;
  }
  uint32_t kind = (f.extended ? 1 : 0) | (f.remote ? 2 : 0);
  rx_[0] = kind | uint32_t(f.dlc & 0xF) << 4;
  rx_[1] = f.id;
  rx_[2] = rx_[3] = 0;
  for (int i = 0; i < 4; ++i) {
    rx_[2] |= uint32_t(f.data[i]) << (8 * i);
    rx_[3] |= uint32_t(f.data[4 + i]) << (8 * i);
  }
  rx_full_ = true;
  raise(CAN_INT_RX);
}

void CanController::receive_error(CanError e) {
  // rec_ stops at 255, so receive errors can make the node passive but not bus-off.
  rec_ = std::min<uint32_t>(rec_ + 1, 255);
  rxstat_ = (uint32_t(e) & 7) << 4;
  raise(CAN_INT_RX_ERROR);
  update_error_state();
}

}  // namespace sim
