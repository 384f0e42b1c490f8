// A 16550-compatible UART of the chip, with its extensions: a receive and a
// transmit FIFO of 16 or 32 bytes (the 32-byte depth is switched from the
// chip's configuration, not from the UART) and a baud clock whose rate at
// divisor 1 follows the chip's clock setting.
//
// Shape: the register file is the state; read(offset) and write(offset)
// carry every side effect; update_irq() is called after every change that
// can move the interrupt line. Characters take their real time on the line
// in virtual time: start, data, parity and stop bits at the programmed rate.
//
// The line side is a pair of callbacks and a few inputs, so that a line
// backend (null modem, pty, scripted peer) can be attached without the
// model knowing it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/machine/machine.h"

namespace sim {

// Register offsets from the base.
namespace uart_reg {
constexpr unsigned kRbrThr = 0;  // receive buffer / transmit holding; DLL with DLAB
constexpr unsigned kIer = 1;     // interrupt enable; DLM with DLAB
constexpr unsigned kIirFcr = 2;  // interrupt identification (read) / FIFO control (write)
constexpr unsigned kLcr = 3;
constexpr unsigned kMcr = 4;
constexpr unsigned kLsr = 5;
constexpr unsigned kMsr = 6;
constexpr unsigned kScr = 7;
constexpr unsigned kCount = 8;
}  // namespace uart_reg

// Register bits.
namespace uart_bit {
constexpr uint8_t kIerRda = 0x01;   // received data available (and character time-out)
constexpr uint8_t kIerThre = 0x02;  // transmit holding register empty
constexpr uint8_t kIerRls = 0x04;   // receiver line status
constexpr uint8_t kIerMs = 0x08;    // modem status

constexpr uint8_t kIirNoInt = 0x01;   // no interrupt pending
constexpr uint8_t kIirMs = 0x00;      // modem status
constexpr uint8_t kIirThre = 0x02;    // transmit holding register empty
constexpr uint8_t kIirRda = 0x04;     // received data available
constexpr uint8_t kIirRls = 0x06;     // receiver line status
constexpr uint8_t kIirTimeout = 0x0C; // character time-out
constexpr uint8_t kIirFifos = 0xC0;   // FIFOs enabled

constexpr uint8_t kFcrEnable = 0x01;
constexpr uint8_t kFcrRxReset = 0x02;
constexpr uint8_t kFcrTxReset = 0x04;
constexpr uint8_t kFcrTrigger = 0xC0;

constexpr uint8_t kLcrWordLen = 0x03;  // 5..8 data bits
constexpr uint8_t kLcrStop2 = 0x04;    // 2 stop bits (1.5 with 5 data bits)
constexpr uint8_t kLcrParity = 0x08;   // parity enable
constexpr uint8_t kLcrEven = 0x10;     // even parity
constexpr uint8_t kLcrStick = 0x20;    // stick parity
constexpr uint8_t kLcrBreak = 0x40;    // set break
constexpr uint8_t kLcrDlab = 0x80;     // divisor latch access

constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut1 = 0x04;
constexpr uint8_t kMcrOut2 = 0x08;  // gates the interrupt line of the port
constexpr uint8_t kMcrLoop = 0x10;

constexpr uint8_t kLsrDr = 0x01;    // data ready
constexpr uint8_t kLsrOe = 0x02;    // overrun error
constexpr uint8_t kLsrPe = 0x04;    // parity error
constexpr uint8_t kLsrFe = 0x08;    // framing error
constexpr uint8_t kLsrBi = 0x10;    // break interrupt
constexpr uint8_t kLsrThre = 0x20;  // transmit holding register (FIFO) empty
constexpr uint8_t kLsrTemt = 0x40;  // transmitter (holding and shift register) empty
constexpr uint8_t kLsrFifoErr = 0x80;  // an error character is in the receive FIFO
constexpr uint8_t kLsrErrors = kLsrOe | kLsrPe | kLsrFe | kLsrBi;

constexpr uint8_t kMsrDcts = 0x01;
constexpr uint8_t kMsrDdsr = 0x02;
constexpr uint8_t kMsrTeri = 0x04;  // trailing edge of the ring indicator
constexpr uint8_t kMsrDdcd = 0x08;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDsr = 0x20;
constexpr uint8_t kMsrRi = 0x40;
constexpr uint8_t kMsrDcd = 0x80;
constexpr uint8_t kMsrDeltas = 0x0F;
}  // namespace uart_bit

// One character as it travels on the line: the sender's data, its bit rate
// and frame format (an LCR value). The receiver samples the sender's bit
// stream at its own rate, so a rate or format mismatch shows up as garbled
// data, parity and framing errors, as on a wire. A break holds the line
// spacing for at least one frame.
struct LineChar {
  uint8_t data = 0;
  uint32_t bps = 115200;
  uint8_t lcr = 0x03;  // 8N1
  bool brk = false;
};

// Modem control outputs as the line sees them.
struct ModemOutputs {
  bool dtr = false;
  bool rts = false;
  bool out1 = false;
  bool out2 = false;
};

class Uart16550 {
 public:
  static constexpr uint32_t kDefaultMaxRate = 115200;  // 1.8432 MHz / 16

  // `base` 0 leaves the port off the bus; `irq` 0 leaves it unconnected.
  Uart16550(Machine& m, std::string name, uint16_t base, int irq);
  ~Uart16550();
  Uart16550(const Uart16550&) = delete;
  Uart16550& operator=(const Uart16550&) = delete;

  // ---- bus glue (the chip's configuration moves and clocks the port) ----
  // Maps the port at `base` (0: unmapped). Refuses (false, port left
  // unmapped) when another device already decodes one of its 8 ports.
  bool set_base(uint16_t base);
  void set_irq(int irq);  // 0: not connected
  uint16_t base() const { return base_; }
  int irq() const { return irq_; }
  // The rate at divisor 1 under the chip's current clock setting; 0 when
  // the setting selects no clock (nothing is sent or received then).
  void set_max_rate(uint32_t bps);
  uint32_t max_rate() const { return max_rate_; }
  // FIFO depth when the FIFOs are enabled: 16, or 32 with the chip's
  // extension. Changing it empties both FIFOs.
  void set_fifo_depth(unsigned depth);
  unsigned fifo_depth() const { return depth_; }

  // ---- register access by offset (0..7) ----
  uint8_t read(unsigned offset);
  void write(unsigned offset, uint8_t value);

  // ---- line side ----
  // Called when a character has completely left the transmitter.
  std::function<void(const LineChar&)> on_transmit;
  // Called when DTR, RTS, OUT1 or OUT2 change (and not in loopback, where
  // the outputs are held inactive).
  std::function<void(const ModemOutputs&)> on_modem_outputs;
  // A character whose stop bit has just arrived on the receive line.
  void receive(const LineChar& c);
  // Modem status inputs (true = asserted).
  void set_cts(bool on);
  void set_dsr(bool on);
  void set_ri(bool on);
  void set_dcd(bool on);
  ModemOutputs modem_outputs() const;

  // ---- observation (tests, board) ----
  uint32_t bit_rate() const;      // max_rate / divisor
  Nanos char_time() const;        // one frame under the current LCR and rate
  uint8_t lcr() const { return lcr_; }
  uint8_t mcr() const { return mcr_; }
  uint8_t ier() const { return ier_; }
  uint16_t divisor() const { return uint16_t(dll_ | (dlm_ << 8)); }
  unsigned rx_count() const { return rx_.count; }
  unsigned tx_count() const { return tx_.count; }
  bool irq_level() const { return irq_level_; }
  bool interrupt_pending() const;  // INTR of the UART before OUT2 gating
  uint64_t overruns() const { return overruns_; }
  const std::string& name() const { return name_; }

 private:
  // Receive entries carry their own error bits (parity, framing, break).
  struct RxEntry {
    uint8_t data = 0;
    uint8_t errors = 0;
  };
  template <class T>
  struct Fifo {
    std::array<T, 32> slot{};
    unsigned head = 0, count = 0;
    void clear() { head = count = 0; }
    bool push(const T& v, unsigned cap) {
      if (count >= cap) return false;
      slot[(head + count) % slot.size()] = v;
      ++count;
      return true;
    }
    T pop() {
      T v = slot[head];
      head = (head + 1) % slot.size();
      --count;
      return v;
    }
    const T& front() const { return slot[head]; }
  };

  bool fifo_mode() const { return (fcr_ & uart_bit::kFcrEnable) != 0; }
  unsigned capacity() const { return fifo_mode() ? depth_ : 1; }
  unsigned rx_trigger() const;
  bool loopback() const { return (mcr_ & uart_bit::kMcrLoop) != 0; }
  uint8_t iir() const;
  uint8_t lsr() const;
  uint8_t msr_levels() const;  // bits 7..4 as the UART sees them now

  void write_fcr(uint8_t value);
  void write_mcr(uint8_t value);
  void write_lcr(uint8_t value);
  uint8_t read_rbr();
  void write_thr(uint8_t value);
  void start_transmitter();
  void transmit_done();
  void accept(const LineChar& c);
  void push_rx(uint8_t data, uint8_t errors);
  void reveal_head();
  void restart_timeout();
  void modem_inputs_changed(uint8_t before);
  void notify_outputs();
  void break_check();
  void update_irq();

  Machine& m_;
  std::string name_;
  uint16_t base_ = 0;
  int bus_handle_ = 0;
  int irq_ = 0;
  IrqPin pin_;
  bool irq_level_ = false;
  uint32_t max_rate_ = kDefaultMaxRate;
  unsigned depth_ = 16;

  // Registers.
  uint8_t dll_ = 0x0C, dlm_ = 0;  // 9600 at power-on
  uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
  uint8_t lsr_errors_ = 0;  // OE, PE, FE, BI as the CPU sees them
  uint8_t msr_deltas_ = 0;
  uint8_t last_rbr_ = 0;  // what an empty receiver reads back
  bool thr_ipending_ = false;
  bool timeout_pending_ = false;

  // Modem inputs from the line.
  bool cts_in_ = false, dsr_in_ = false, ri_in_ = false, dcd_in_ = false;
  ModemOutputs last_outputs_{};

  Fifo<RxEntry> rx_;
  Fifo<uint8_t> tx_;
  bool tsr_busy_ = false;
  uint8_t tsr_ = 0;
  LineChar tsr_char_{};
  EventId tx_event_ = 0;
  EventId timeout_event_ = 0;
  EventId break_event_ = 0;
  uint64_t overruns_ = 0;
};

}  // namespace sim
