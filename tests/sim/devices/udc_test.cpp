// The USB device controller model driven as the firmware drives it: port
// I/O on the board's bus, packet buffers in conventional memory, time
// stepped on the machine; the host side by single transactions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/board/board.h"
#include "sim/devices/gpio.h"
#include "sim/devices/pci_host.h"
#include "sim/devices/presets.h"
#include "sim/devices/soc_bridges.h"
#include "sim/devices/udc.h"

namespace {

using sim::kMicro;
using sim::kMilli;
using sim::UsbDeviceController;
using sim::usb::Handshake;
using sim::usb::Pid;
using U = UsbDeviceController;

constexpr uint16_t kBase = 0xFE00;
// The endpoint 2 buffers are 64 bytes each and adjacent: IN ends at 0x2005F and OUT starts at
// 0x20060, so an overlong IN buffer would run into OUT.
constexpr uint32_t kSetupBuf = 0x20000, kEp0In = 0x20008, kEp0Out = 0x20010, kEp2In = 0x20020,
                   kEp2Out = 0x20060;
constexpr int kIrq = 10;

class Udc : public testing::Test {
 protected:
  void SetUp() override {
    // What discovery does: I/O decoding and bus mastering on.
    pci_write(sim::PCI_COMMAND, 2, sim::PCI_COMMAND_IO | sim::PCI_COMMAND_MASTER);
    // Set directly on the model here; BusSwitchPinPutsTheDeviceOnTheBus takes the way through the
    // GPIO pins instead.
    udc.set_pullup(true);
  }

  // The low two register bits pick the data port, so a write of one or two bytes touches only
  // those bytes of the selected dword.
  void pci_write(uint8_t reg, unsigned size, uint32_t v) {
    m.port_write(0xCF8, 4, 0x80000000u | sim::kUsbDev << 11 | (reg & 0xFC));
    m.port_write(uint16_t(0xCFC + (reg & 3)), size, v);
  }
  // Fixed to kBase: once a test moves BAR0, in() and out() no longer reach the controller and the
  // ports must be accessed directly.
  uint32_t in(uint8_t off, unsigned size) { return m.port_read(uint16_t(kBase + off), size); }
  void out(uint8_t off, unsigned size, uint32_t v) { m.port_write(uint16_t(kBase + off), size, v); }

  // The controller set up as the driver does it, enabled at address 0.
  void start() {
    out(U::kSetupBuf, 4, kSetupBuf);
    out(U::in_buf(0), 4, kEp0In);
    out(U::out_buf(0), 4, kEp0Out);
    out(U::in_buf(2), 4, kEp2In);
    out(U::out_buf(2), 4, kEp2Out);
    out(U::kEp0Ctl, 2, 0x2008);
    out(U::in_ctl(2), 2, 0x3040);
    out(U::out_ctl(2), 2, 0x3040);
    out(U::kSetupDlr, 4, U::kDlrReady);
    // Enabled last, when the buffers, endpoint controls and SETUP buffer are already in place for
    // the first host token.
    out(U::kAddr, 1, 0x80);
    m.run_for(5 * kMicro);
    // A failed ASSERT leaves only start(), not the test that called it, so later failures in that
    // test may merely follow from this one.
    ASSERT_EQ(in(U::kAddr, 1), 0x80u);
  }
  // Points into the machine's live memory, so tests see what the controller writes and can change
  // what it will send. The address is not checked and must lie below kConventionalSize.
  uint8_t* mem(uint32_t phys) { return m.conventional() + phys; }

  // Must stay ahead of the two references below, which are initialized from it.
  sim::Board board;
  sim::Machine& m = board.machine();
  UsbDeviceController& udc = *board.udc();
  // A standard GET_DESCRIPTOR request for the 18-byte device descriptor.
  const uint8_t setup_bytes[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
};

TEST_F(Udc, ControllerResetReadsBusyForAWhileAndClearsTheRegisters) {
  start();
  out(U::kIntEnable, 4, 0x771F);
  // The interrupt enable bit goes in with the reset bit but does not outlast it: after 20
  // microseconds the whole control register reads 0.
  out(U::kCtrl, 1, U::kCtrlReset | U::kCtrlIntEnable);
  EXPECT_EQ(in(U::kCtrl, 1) & U::kCtrlReset, U::kCtrlReset);
  out(U::kIntEnable, 4, 0x1);  // held in reset: ignored
  m.run_for(20 * kMicro);
  EXPECT_EQ(in(U::kCtrl, 1), 0u);
  // Each register is read four bytes wide; for kAddr only the low byte is compared.
  for (uint8_t reg : {U::kAddr, U::kIntEnable, U::kIntStatus, U::kEp0Ctl, U::kSetupDlr, U::kSetupBuf, U::in_dlr(2)})
    EXPECT_EQ(in(reg, 4) & (reg == U::kAddr ? 0xFF : 0xFFFFFFFF), 0u) << "register 0x" << std::hex << int(reg);
  // Disabled again: the host gets no answer.
  EXPECT_EQ(udc.setup(0, setup_bytes), Handshake::kTimeout);
}

TEST_F(Udc, DeviceAnswersOnlyEnabledAtItsAddressWithThePullUpOn) {
  out(U::kSetupBuf, 4, kSetupBuf);
  out(U::kEp0Ctl, 2, 0x2008);
  out(U::kSetupDlr, 4, U::kDlrReady);
  EXPECT_EQ(udc.setup(0, setup_bytes), Handshake::kTimeout);  // not enabled
  out(U::kAddr, 1, 0x80);
  EXPECT_EQ(in(U::kAddr, 1), 0x00u) << "bit 7 reads back once the device is enabled";
  m.run_for(5 * kMicro);
  EXPECT_EQ(in(U::kAddr, 1), 0x80u);
  // Enable bit plus address 5; the device then ignores address 0 at once.
  out(U::kAddr, 1, 0x85);
  EXPECT_EQ(udc.setup(0, setup_bytes), Handshake::kTimeout);
  EXPECT_EQ(udc.setup(5, setup_bytes), Handshake::kAck);
  // The accepted SETUP used up the buffer. Arming it again leaves the missing pull-up as the only
  // reason for the next time-out.
  out(U::kSetupDlr, 4, U::kDlrReady);
  udc.set_pullup(false);
  EXPECT_EQ(udc.setup(5, setup_bytes), Handshake::kTimeout);
}

TEST_F(Udc, IrqLineFollowsEnabledStatusBitsWhileOutputIsOn) {
  start();
  sim::IrqLine& line = m.irq(kIrq);
  // The status bit stays set through the whole table, so only the enable mask and the output bit
  // decide the level.
  udc.sof(1);  // status bit 1
  struct Case {
    uint32_t enable;
    uint8_t ctrl;
    bool level;
  } cases[] = {
      {0x771F, 0x00, false},  // output off
      {0x771F, 0x01, true},
      {0x7711, 0x01, false},  // bit 1 not enabled
      {0x0002, 0x01, true},
  };
  for (const Case& c : cases) {
    out(U::kIntEnable, 4, c.enable);
    out(U::kCtrl, 1, c.ctrl);
    EXPECT_EQ(line.level(), c.level) << std::hex << c.enable << " ctrl " << int(c.ctrl);
  }
  // The table ended with only bit 1 enabled and output on. The reset adds a second status bit,
  // which must survive clearing the first and hold the line up once it is enabled.
  udc.sof(2);
  udc.bus_reset(true);
  EXPECT_EQ(in(U::kIntStatus, 4), U::kIntSof | U::kIntBusReset);
  out(U::kIntStatus, 4, U::kIntSof);  // write 1 to clear, only that bit
  EXPECT_EQ(in(U::kIntStatus, 4), U::kIntBusReset);
  out(U::kIntEnable, 4, 0x771F);
  EXPECT_TRUE(line.level());
  out(U::kIntStatus, 4, 0xFFFFFFFF);
  EXPECT_FALSE(line.level());
}

TEST_F(Udc, SetupNeedsAnArmedBufferAndEndsTheControlTransferInProgress) {
  start();
  out(U::in_dlr(0), 4, U::kDlrReady | 8);  // a stale data packet
  out(U::kSetupDlr, 4, 0);
  // An unarmed SETUP buffer gives NAK, unlike a disabled or detached device, which does not answer
  // at all. The refused SETUP also leaves the stale IN packet for the accepted one to drop.
  EXPECT_EQ(udc.setup(0, setup_bytes), Handshake::kNak);
  out(U::kSetupDlr, 4, U::kDlrReady);
  EXPECT_EQ(in(U::kSetupDlr, 4) & U::kDlrReady, U::kDlrReady);
  EXPECT_EQ(udc.setup(0, setup_bytes), Handshake::kAck);
  EXPECT_EQ(std::memcmp(mem(kSetupBuf), setup_bytes, 8), 0);
  EXPECT_EQ(in(U::kSetupDlr, 4), 8u) << "done, 8 bytes";
  EXPECT_EQ(in(U::kIntStatus, 4), U::kIntSetup);
  EXPECT_EQ(in(U::in_dlr(0), 4), 0u) << "the stale packet is dropped";
  // NAK confirms that the dropped packet is really gone and not just hidden from the register.
  EXPECT_EQ(udc.in(0, 0).handshake, Handshake::kNak);
  // The data stage after a SETUP starts with DATA1.
  out(U::in_dlr(0), 4, U::kDlrReady | 2);
  EXPECT_EQ(udc.in(0, 0).pid, Pid::kData1);
}

TEST_F(Udc, InSendsTheBytesInMemoryWhenTheTokenComes) {
  start();
  std::memcpy(mem(kEp2In), "first packet", 12);
  out(U::in_dlr(2), 4, U::kDlrReady | 12);
  // Shows that the data is fetched when the IN token arrives, not when the length register is
  // written; a driver must not reuse an armed buffer.
  std::memcpy(mem(kEp2In), "FIRST", 5);  // after arming, before the token
  EXPECT_EQ(in(U::in_dlr(2), 4) & U::kDlrReady, U::kDlrReady);
  auto r = udc.in(0, 2);
  ASSERT_EQ(r.handshake, Handshake::kAck);
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "FIRST packet");
  EXPECT_EQ(r.pid, Pid::kData0);
  EXPECT_EQ(in(U::in_dlr(2), 4) & U::kDlrReady, 0u);
  EXPECT_EQ(in(U::kIntStatus, 4), U::int_in(2));
  EXPECT_EQ(udc.in(0, 2).handshake, Handshake::kNak) << "not armed";

  // Entries build on each other. The packet above went out as DATA0, so the acknowledged ones
  // continue DATA1, DATA0, DATA1. A stall carries no data, so its pid is not compared. The last
  // entry shows that the stall bit works without the ready bit.
  struct Case {
    uint32_t dlr;
    Handshake h;
    size_t len;
    Pid pid;
  } cases[] = {
      {U::kDlrReady | 0, Handshake::kAck, 0, Pid::kData1},     // zero-length packet, next toggle
      {U::kDlrReady | 200, Handshake::kAck, 64, Pid::kData0},  // clipped to the max packet size
      {U::kDlrReady | U::kDlrStatus, Handshake::kAck, 0, Pid::kData1},
      {U::kDlrReady | U::kDlrStall, Handshake::kStall, 0, Pid::kData0},
      {U::kDlrStall, Handshake::kStall, 0, Pid::kData0},  // stays stalled
  };
  for (const Case& c : cases) {
    out(U::in_dlr(2), 4, c.dlr);
    auto r2 = udc.in(0, 2);
    EXPECT_EQ(r2.handshake, c.h) << std::hex << c.dlr;
    EXPECT_EQ(r2.data.size(), c.len) << std::hex << c.dlr;
    if (c.h == Handshake::kAck) {
      EXPECT_EQ(r2.pid, c.pid) << std::hex << c.dlr;
    }
  }
  EXPECT_EQ(udc.in(0, 3).handshake, Handshake::kTimeout) << "endpoint 3 is not enabled";
}

TEST_F(Udc, OutStoresThePacketAndTellsItsLength) {
  start();
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  // The refused packet must not advance the toggle: the same DATA0 is accepted as new once the
  // buffer is armed.
  EXPECT_EQ(udc.out(0, 2, Pid::kData0, data), Handshake::kNak);
  out(U::out_dlr(2), 4, U::kDlrReady | 64);
  EXPECT_EQ(udc.out(0, 2, Pid::kData0, data), Handshake::kAck);
  EXPECT_EQ(std::memcmp(mem(kEp2Out), data, 5), 0);
  // The armed size of 64 is replaced by the received length and the ready bit is gone, so one read
  // tells the driver both.
  EXPECT_EQ(in(U::out_dlr(2), 4), 5u);
  EXPECT_EQ(in(U::kIntStatus, 4), U::int_out(2));
  // Clears the first packet's interrupt, so that a status of 0 below proves the repeat raised
  // none.
  out(U::kIntStatus, 4, 0xFFFFFFFF);

  // A repeated packet (same toggle) is acknowledged and dropped.
  out(U::out_dlr(2), 4, U::kDlrReady | 64);
  const uint8_t again[3] = {9, 9, 9};
  EXPECT_EQ(udc.out(0, 2, Pid::kData0, again), Handshake::kAck);
  EXPECT_EQ(in(U::kIntStatus, 4), 0u);
  EXPECT_EQ(in(U::out_dlr(2), 4) & U::kDlrReady, U::kDlrReady);
  EXPECT_EQ(mem(kEp2Out)[0], 1);

  // More than the armed size is not acknowledged; the buffer stays armed.
  out(U::out_dlr(2), 4, U::kDlrReady | 4);
  // DATA1 is the toggle expected next, so the refusal comes from the size alone: five bytes
  // against an armed four.
  EXPECT_EQ(udc.out(0, 2, Pid::kData1, data), Handshake::kTimeout);
  EXPECT_EQ(in(U::out_dlr(2), 4), U::kDlrReady | 4);
  std::vector<uint8_t> big(65, 0xAA);
  // The armed size asks for far more than the endpoint's 64 bytes, and the packet of 65 is still
  // refused: the smaller limit counts.
  out(U::out_dlr(2), 4, U::kDlrReady | 0xFFFF);
  EXPECT_EQ(udc.out(0, 2, Pid::kData1, big), Handshake::kTimeout) << "beyond the max packet size";
  EXPECT_EQ(mem(kEp2Out)[64], 0) << "nothing written past the buffer";

  // The status handshake takes a zero-length packet.
  out(U::out_dlr(0), 4, U::kDlrReady | U::kDlrStatus);
  // An empty packet completes the status stage and disarms the buffer.
  EXPECT_EQ(udc.out(0, 0, Pid::kData1, {}), Handshake::kAck);
  EXPECT_EQ(in(U::out_dlr(0), 4) & U::kDlrReady, 0u);
  out(U::out_dlr(2), 4, U::kDlrReady | U::kDlrStall);
  EXPECT_EQ(udc.out(0, 2, Pid::kData1, data), Handshake::kStall);
}

TEST_F(Udc, EndpointControlWriteRestartsTheToggle) {
  start();
  for (Pid want : {Pid::kData0, Pid::kData1}) {
    out(U::in_dlr(2), 4, U::kDlrReady | 1);
    EXPECT_EQ(udc.in(0, 2).pid, want);
  }
  out(U::in_ctl(2), 2, 0x3040);
  out(U::in_dlr(2), 4, U::kDlrReady | 1);
  EXPECT_EQ(udc.in(0, 2).pid, Pid::kData0);
}

// A stall lives in the data-length register: restarting the toggle through
// the control register (what a driver does for Clear_Feature or a new
// configuration) leaves it in place; only a new word in the data-length
// register, or a bus reset, ends it.
TEST_F(Udc, AStallLastsUntilTheDataLengthRegisterIsWrittenAgain) {
  start();
  const std::vector<uint8_t> data = {1, 2, 3};
  out(U::out_dlr(2), 4, U::kDlrReady | U::kDlrStall | 64);
  out(U::in_dlr(2), 4, U::kDlrReady | U::kDlrStall | 1);
  // The same control values as in start(): they restart the toggles while both stalls stay in
  // force.
  out(U::out_ctl(2), 2, 0x3040);
  out(U::in_ctl(2), 2, 0x3040);
  EXPECT_EQ(udc.out(0, 2, Pid::kData0, data), Handshake::kStall);
  EXPECT_EQ(udc.in(0, 2).handshake, Handshake::kStall);
  // New length words without the stall bit end it, and the DATA0 packet below is taken as new.
  out(U::out_dlr(2), 4, U::kDlrReady | 64);
  out(U::in_dlr(2), 4, U::kDlrReady | 1);
  EXPECT_EQ(udc.out(0, 2, Pid::kData0, data), Handshake::kAck);
  EXPECT_EQ(udc.in(0, 2).handshake, Handshake::kAck);
}

TEST_F(Udc, BusResetClearsAddressTogglesAndEveryBufferButSetup) {
  start();
  out(U::kAddr, 1, 0x85);
  out(U::in_dlr(2), 4, U::kDlrReady | 1);
  // Moves the IN toggle on to DATA1, so that DATA0 at the end of the test can only come from the
  // reset.
  EXPECT_EQ(udc.in(5, 2).pid, Pid::kData0);
  out(U::in_dlr(2), 4, U::kDlrReady | 1);
  // The reset finds an armed IN buffer and a stalled OUT buffer, and has to clear both.
  out(U::out_dlr(2), 4, U::kDlrReady | U::kDlrStall | 64);
  udc.bus_reset(true);
  EXPECT_EQ(in(U::kIntStatus, 4) & U::kIntBusReset, U::kIntBusReset);
  EXPECT_EQ(udc.setup(0, setup_bytes), Handshake::kTimeout) << "no answers during the reset";
  udc.bus_reset(false);
  // The address is back to 0 but the enable bit is kept. With SETUP still armed, the host can
  // address the device again without any register write by the driver.
  EXPECT_EQ(in(U::kAddr, 1), 0x80u);
  EXPECT_EQ(in(U::in_dlr(2), 4), 0u);
  EXPECT_EQ(in(U::out_dlr(2), 4), 0u);
  EXPECT_EQ(in(U::kSetupDlr, 4), U::kDlrReady);
  EXPECT_EQ(udc.setup(0, setup_bytes), Handshake::kAck);
  out(U::in_dlr(2), 4, U::kDlrReady | 1);
  EXPECT_EQ(udc.in(0, 2).pid, Pid::kData0);
}

TEST_F(Udc, FramesKeepTheDeviceAwakeAndAnIdleBusSuspendsIt) {
  start();
  // Runs across the 11-bit limit: the last frame, 0x801, reads back as 1. Each pass ends with one
  // millisecond of time, so the bus has already been idle that long when the loop ends.
  for (uint16_t f = 0x7FE; f < 0x802; ++f) {
    udc.sof(f);
    m.run_for(kMilli);
  }
  EXPECT_EQ(in(U::kFrame, 2), 0x001u) << "11 bits";
  EXPECT_EQ(in(U::kIntStatus, 4), U::kIntSof);
  EXPECT_FALSE(udc.suspended());
  m.run_for(kMilli);  // 2 ms since the last frame
  EXPECT_FALSE(udc.suspended());
  // Four milliseconds since the last frame, past the 3 ms limit.
  m.run_for(2 * kMilli);  // 3 ms and more without activity
  EXPECT_TRUE(udc.suspended());
  EXPECT_EQ(in(U::kIntStatus, 4), U::kIntSof | U::kIntSuspend);
  udc.resume();
  EXPECT_FALSE(udc.suspended());
  EXPECT_EQ(in(U::kIntStatus, 4) & U::kIntResume, U::kIntResume);
}

TEST_F(Udc, PciFunctionDecidesDecodingPlacementAndBusMastering) {
  start();
  sim::PciFunction& fn = *board.pci().find(0, sim::kUsbDev, 0);
  // The base 0xFE00 with bit 0 set, which marks an I/O range.
  EXPECT_EQ(fn.read(sim::PCI_BAR0, 4), 0xFE01u);
  EXPECT_EQ(fn.read(sim::PCI_INTERRUPT_LINE, 1), uint32_t(kIrq));
  pci_write(sim::PCI_COMMAND, 2, sim::PCI_COMMAND_MASTER);
  EXPECT_EQ(in(U::kAddr, 1), 0xFFu) << "I/O decoding off";
  // Moved while decoding is off. The next command write turns I/O back on but leaves out bus
  // mastering, which sets up the NAK at the end.
  pci_write(sim::PCI_BAR0, 4, 0xFD81);
  pci_write(sim::PCI_COMMAND, 2, sim::PCI_COMMAND_IO);
  // The address register still holds its enable bit: moving the range does not reset the device.
  EXPECT_EQ(m.port_read(0xFD80, 1), 0x80u) << "moved with BAR0";
  EXPECT_EQ(udc.io_base(), 0xFD80);
  // Without bus mastering no buffer can be reached: NAK.
  m.port_write(0xFD80 + U::in_dlr(2), 4, U::kDlrReady | 1);
  EXPECT_EQ(udc.in(0, 2).handshake, Handshake::kNak);
}

TEST_F(Udc, BuffersOutsideConventionalMemoryNeverReachBeyondIt) {
  start();
  out(U::in_buf(2), 4, 0x40000000);  // no memory there
  out(U::in_dlr(2), 4, U::kDlrReady | 64);
  auto r = udc.in(0, 2);
  ASSERT_EQ(r.handshake, Handshake::kAck);
  EXPECT_EQ(r.data, std::vector<uint8_t>(64, 0xFF)) << "unclaimed memory reads all ones";
  // Four bytes of the packet fit and sixty lie past the end of conventional memory. The packet is
  // still acknowledged, and the part that fits is written up to the last byte.
  out(U::out_buf(2), 4, sim::Machine::kConventionalSize - 4);
  out(U::out_dlr(2), 4, U::kDlrReady | 64);
  std::vector<uint8_t> data(64, 0x5A);
  EXPECT_EQ(udc.out(0, 2, Pid::kData0, data), Handshake::kAck);
  EXPECT_EQ(mem(sim::Machine::kConventionalSize - 1)[0], 0x5A);
}

// Any register write, at any width and offset, and any host traffic leave
// the model consistent: DMA stays on the memory bus, nothing else is touched.
TEST_F(Udc, ArbitraryRegisterWritesAndTrafficStayInBounds) {
  start();
  std::vector<uint8_t> before(m.conventional(), m.conventional() + sim::Machine::kConventionalSize);
  // A fixed seed gives the same 20000 steps in each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  // An ordinary buffer, one that crosses the end of conventional memory, one that wraps past 32
  // bits and one at address 0. From 0xFFFFFFF8, 64 bytes wrap round to 0x37, inside the first 64
  // bytes that the final scan permits.
  const uint32_t bufs[] = {0x30000, sim::Machine::kConventionalSize - 3, 0xFFFFFFF8, 0};
  for (int i = 0; i < 20000; ++i) {
    uint32_t r = next();
    switch (r % 6) {
      case 0: {
        unsigned size = 1u << ((r >> 4) % 3);
        uint8_t off = uint8_t((r >> 8) % U::kRegionSize);
        uint32_t v = next();
        // Buffer registers get whole, aligned dwords from the list. A partial or random write
        // could form some other address, and the scan at the end would report a legitimate
        // transfer as stray.
        if (off >= U::kSetupBuf && off < 0x68) {  // buffers only where this test looks
          off &= uint8_t(~3u);
          size = 4;
          v = bufs[v % 4];
        }
        out(off, size, v);
        break;
      }
      case 1: {
        uint8_t pkt[8];
        for (auto& b : pkt) b = uint8_t(next());
        // Addresses 0 and 1 only, so that a good share of the tokens can match the address
        // register, which the random writes change as well.
        udc.setup(uint8_t(r >> 8) & 1, pkt);
        break;
      }
      case 2: udc.in(uint8_t(r >> 8) & 1, uint8_t((r >> 12) % 5)); break;
      case 3: {
        // Lengths 0 to 79, so some packets exceed the 64-byte maximum.
        std::vector<uint8_t> data((r >> 8) % 80, 0xC3);
        udc.out(uint8_t(r >> 16) & 1, uint8_t((r >> 12) % 5), Pid(r >> 20 & 1), data);
        break;
      }
      case 4: udc.sof(uint16_t(r >> 8)); break;
      // Steps of 0 to 49 microseconds let a reset or an enable started by a random write take
      // effect between the other operations.
      default: m.run_for((r >> 8) % 50 * kMicro); break;
    }
  }
  // Only the buffers the registers named were written.
  for (uint32_t a = 0; a < sim::Machine::kConventionalSize; ++a) {
    // Lists the places a transfer may touch: the four buffers from the list, cut to conventional
    // memory, and the fixed ones from start(). A new address in bufs needs its range added here.
    bool in_buffer = (a >= 0x30000 && a < 0x30000 + 64) || a >= sim::Machine::kConventionalSize - 3 ||
                     a < 64 || (a >= kSetupBuf && a < kEp2Out + 64);
    if (!in_buffer) {
      ASSERT_EQ(m.conventional()[a], before[a]) << std::hex << a;
    }
  }
}

TEST_F(Udc, BusSwitchPinPutsTheDeviceOnTheBus) {
  // SetUp has already attached the device. Detaching before the callback is registered keeps this
  // change out of the recorded list.
  udc.set_pullup(false);
  sim::GpioBlock& gpio = board.gpio();
  std::vector<bool> seen;
  udc.on_attach_change([&](bool a) { seen.push_back(a); });
  // The driver's way: port 7 through the block at 0x0D00.
  m.port_write(0xCF8, 4, 0x80000000u | sim::kSouthBridgeDev << 11 | 0x60);
  // Port 0xCFE is the upper half of the selected dword, so this writes register 0x62 and leaves
  // 0x60 alone.
  m.port_write(0xCFE, 2, 0x0D01);
  m.port_write(0x0D00, 4, 1u << 7);
  // Each port has a four-byte entry behind the first dword: port 7 has its data address at 0x0D20
  // and its direction address at 0x0D22.
  m.port_write(0x0D00 + 4 + 4 * 7, 2, 0xF107);
  m.port_write(0x0D00 + 6 + 4 * 7, 2, 0xF111);
  m.port_write(0xF111, 1, 0x02);  // bit 1 an output: the latch (1) keeps it off
  EXPECT_FALSE(udc.attached());
  // The switch is active low: clearing the latch bit attaches the device, setting it again
  // detaches it.
  m.port_write(0xF107, 1, 0x00);
  EXPECT_TRUE(udc.attached());
  EXPECT_FALSE(gpio.level(sim::board_pins::kUsbBusSwitch));
  m.port_write(0xF107, 1, 0x02);
  EXPECT_FALSE(udc.attached());
  // Exactly one call per change; making the pin an output with the latch at 1 must not report
  // anything.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

}  // namespace
