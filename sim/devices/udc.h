// The chip's USB full-speed device controller: four endpoints, packet
// buffers moved by bus-master DMA in conventional memory, one level IRQ.
//
// Registers (offsets from the I/O base, 128-byte block decoded through BAR0
// of its PCI function while I/O decoding is on):
//   0x00  8  device address: bit 7 enable (reads back 1 once the device is
//            enabled), bits 6..0 the address the device answers to
//   0x02  8  control: bit 0 interrupt output enable; bit 1 controller reset
//            (reads 1 until the reset is done, about 10 us)
//   0x06 16  frame number of the last start of frame (11 bits)
//   0x08 32  interrupt enable
//   0x0C 32  interrupt status, write 1 to clear
//   0x10 16  endpoint 0 control; 0x0E+4n / 0x10+4n endpoint n OUT / IN control
//            (bits 10..0 max packet size, 12..11 type, 13 enable). Writing an
//            endpoint control register resets that endpoint's data toggle.
//   0x20 32  endpoint 0 SETUP data length (DLR); 0x24+8n / 0x28+8n endpoint n
//            OUT / IN data length
//   0x44 32  SETUP buffer address; 0x48+8n / 0x4C+8n OUT / IN buffer address
//
// DLR command word: bit 31 READY (buffer handed over, reads 1 until the
// controller is done with it), bit 30 STALL (answer STALL while set), bit 29
// STATUS (zero-length DATA1 status handshake), bits 15..0 length (IN: bytes to
// send; OUT: size accepted, then the bytes received).
//
// Interrupt status: 0 bus reset, 1 start of frame, 2 suspend (3 ms without
// bus activity), 3 resume, 4 never set; 8 SETUP received; 9 + 2n endpoint n
// OUT packet received; 10 + 2n endpoint n IN packet sent. The IRQ line is
// high while (status AND enable) is non-zero and control bit 0 is set.
//
// Bus behaviour: tokens are answered only while the pull-up is on (the
// board's bus switch), the controller is out of reset, the device is
// enabled, the address matches and the endpoint is enabled; otherwise the
// host sees no answer. An unarmed buffer answers NAK, as does any data token
// while bus mastering is off. An IN sends the bytes read from memory at that
// moment. An OUT longer than the armed size or the endpoint's max packet size
// is not acknowledged and leaves the buffer armed. An OUT whose data toggle
// does not match is acknowledged and dropped (a retransmission). A SETUP
// needs the SETUP buffer armed (else NAK); it aborts the control transfer in
// progress: endpoint 0 IN and OUT are disarmed and unstalled and their toggles
// set to DATA1. A bus reset clears the address to 0 (the enable bit stays),
// every toggle to DATA0, every stall, and disarms every buffer but SETUP.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/usb_host/bus.h"

namespace sim {

class PciFunction;

struct UdcTiming {
  Nanos reset = 10 * kMicro;        // controller reset
  Nanos enable = 1 * kMicro;        // device enable after bit 7 is written
  Nanos suspend_idle = 3 * kMilli;  // bus idle before the device suspends
};

class UsbDeviceController : public usb::Device {
 public:
  static constexpr uint32_t kRegionSize = 128;

  // Register offsets.
  static constexpr uint8_t kAddr = 0x00, kCtrl = 0x02, kFrame = 0x06, kIntEnable = 0x08, kIntStatus = 0x0C;
  static constexpr uint8_t kEp0Ctl = 0x10, kSetupDlr = 0x20, kSetupBuf = 0x44;
  static constexpr uint8_t out_ctl(int n) { return uint8_t(0x0E + 4 * n); }  // n >= 1
  static constexpr uint8_t in_ctl(int n) { return uint8_t(0x10 + 4 * n); }   // n >= 1
  static constexpr uint8_t out_dlr(int n) { return uint8_t(0x24 + 8 * n); }
  static constexpr uint8_t in_dlr(int n) { return uint8_t(0x28 + 8 * n); }
  static constexpr uint8_t out_buf(int n) { return uint8_t(0x48 + 8 * n); }
  static constexpr uint8_t in_buf(int n) { return uint8_t(0x4C + 8 * n); }

  static constexpr uint8_t kAddrEnable = 0x80;
  static constexpr uint8_t kCtrlIntEnable = 0x01, kCtrlReset = 0x02;
  static constexpr uint16_t kEpEnable = 0x2000, kEpMaxPacket = 0x07FF;
  static constexpr uint32_t kDlrReady = 0x80000000u, kDlrStall = 0x40000000u, kDlrStatus = 0x20000000u;
  static constexpr uint32_t kDlrLength = 0x0000FFFFu;

  // Interrupt status bits.
  static constexpr uint32_t kIntBusReset = 1u << 0, kIntSof = 1u << 1, kIntSuspend = 1u << 2,
                            kIntResume = 1u << 3, kIntSetup = 1u << 8;
  static constexpr uint32_t int_out(int n) { return 1u << (9 + 2 * n); }
  static constexpr uint32_t int_in(int n) { return 1u << (10 + 2 * n); }
  static constexpr uint32_t kIntImplemented = 0x1FF1F;

  using Timing = UdcTiming;

  UsbDeviceController(Machine& m, int irq, Timing timing = {});
  ~UsbDeviceController() override;
  UsbDeviceController(const UsbDeviceController&) = delete;
  UsbDeviceController& operator=(const UsbDeviceController&) = delete;

  // ---- bus glue -------------------------------------------------------
  // Follows BAR0 (I/O base) and the command register (I/O decode, bus
  // master) of the controller's PCI function.
  void attach_pci(PciFunction& fn);
  void map_io(uint16_t base);  // 0 stops decoding
  void set_bus_master(bool on) { bus_master_ = on; }
  uint16_t io_base() const { return io_base_; }
  // The D+ pull-up, switched by the board's bus switch.
  void set_pullup(bool on);

  // ---- usb::Device ------------------------------------------------------
  bool attached() const override { return pullup_; }
  void on_attach_change(std::function<void(bool)> fn) override { attach_listener_ = std::move(fn); }
  void bus_reset(bool asserted) override;
  void sof(uint16_t frame) override;
  void resume() override;
  usb::Handshake setup(uint8_t address, const uint8_t (&packet)[8]) override;
  usb::InResult in(uint8_t address, uint8_t endpoint) override;
  usb::Handshake out(uint8_t address, uint8_t endpoint, usb::Pid pid, std::span<const uint8_t> data) override;

  // ---- inspection (tests, the board) -----------------------------------
  uint32_t read(uint32_t offset, unsigned size);  // as a port read would see it
  void write(uint32_t offset, unsigned size, uint32_t value);
  bool irq_level() const;
  bool suspended() const { return suspended_; }
  bool enabled() const { return enabled_; }
  uint8_t address() const { return addr_ & 0x7F; }
  bool in_reset() const { return resetting_; }

 private:
  struct Channel {
    uint32_t dlr = 0;
    uint32_t buf = 0;
    usb::Pid toggle = usb::Pid::kData0;
  };
  enum Reg : uint8_t {
    R_ADDR, R_CTRL, R_FRAME, R_INT_ENABLE, R_INT_STATUS, R_EP_CTL, R_DLR, R_BUF, R_NONE
  };
  struct Decoded {
    Reg reg;
    int index;         // endpoint control index / channel index
    uint8_t start;     // first offset of the register
    unsigned width;    // bytes
  };
  static Decoded decode(uint32_t offset);
  uint32_t reg_read(const Decoded& d) const;
  void reg_write(const Decoded& d, uint32_t value, uint32_t mask);

  // Channels: 0 SETUP, 1 + 2n endpoint n OUT, 2 + 2n endpoint n IN.
  static int ch_setup() { return 0; }
  static int ch_out(int n) { return 1 + 2 * n; }
  static int ch_in(int n) { return 2 + 2 * n; }
  // Endpoint control registers: 0 endpoint 0, 1..3 OUT n, 4..6 IN n.
  uint16_t ep_ctl_out(int n) const { return n == 0 ? ep_ctl_[0] : ep_ctl_[n]; }
  uint16_t ep_ctl_in(int n) const { return n == 0 ? ep_ctl_[0] : ep_ctl_[3 + n]; }

  void power_on_state();
  void start_reset();
  void raise(uint32_t bits);
  void update_irq();
  void activity();
  void check_idle();
  bool answers(uint8_t address) const;
  void dma_read(uint32_t phys, uint8_t* out, size_t n);
  void dma_write(uint32_t phys, const uint8_t* data, size_t n);

  Machine& m_;
  IrqPin irq_;
  Timing timing_;
  int map_ = 0;
  uint16_t io_base_ = 0;
  bool bus_master_ = false;
  bool pullup_ = false;
  std::function<void(bool)> attach_listener_;

  // Registers.
  uint8_t addr_ = 0;
  uint8_t ctrl_ = 0;
  uint16_t frame_ = 0;
  uint32_t int_enable_ = 0;
  uint32_t int_status_ = 0;
  std::array<uint16_t, 7> ep_ctl_{};
  std::array<Channel, 9> ch_{};

  // Internal state.
  bool enabled_ = false;  // bit 7 as it reads back
  bool resetting_ = false;
  bool in_bus_reset_ = false;
  bool suspended_ = false;
  Nanos last_activity_ = 0;
  EventId reset_event_ = 0, enable_event_ = 0, idle_event_ = 0;
};

}  // namespace sim
