// On-chip device discovery: the USB device controller and the CAN
// controller found through PCI configuration space on the QM model, nothing
// (and no configuration cycle) on every other model.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/io.h"
#include "lib/kavrin.h"
#include "sim/board/board.h"
#include "sim/devices/pci_host.h"
#include "sim/devices/presets.h"

namespace {

constexpr uint8_t kUsbDev = 0x0F;
constexpr uint8_t kCanDev = 0x11;

sim::BoardConfig model(int code) {
  sim::BoardConfig c;
  c.model = code;
  return c;
}

// The function at bus 0 `dev` function 0, placed when the board has none.
sim::PciFunction& function_at(sim::Board& board, uint8_t dev) {
  if (sim::PciFunction* f = board.pci().find(0, dev, 0)) return *f;
  return board.pci().add(dev, 0, 0x17F3, uint16_t(0x1000 + dev), 1, 0x0C0300);
}

class Discovery : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(io_Init()); }
  void TearDown() override { io_Close(); }
  sim::Board board{model(51)};
  sim::PciFunction& usb = function_at(board, kUsbDev);
  sim::PciFunction& can = function_at(board, kCanDev);
};

TEST(DiscoveryOtherModels, ReturnZeroWithoutTouchingPciSpace) {
  for (const sim::Preset& p : sim::presets()) {
    if (p.model == KVX_QM_CPUID) continue;
    SCOPED_TRACE(p.model);
    sim::Board board{model(p.model)};
    function_at(board, kUsbDev).set(sim::PCI_BAR0, 4, 0xFE81);
    function_at(board, kCanDev).set(sim::PCI_BAR0, 4, 0xFEB00000);
    ASSERT_TRUE(io_Init());
    board.machine().trace_ports(true);
    EXPECT_EQ(kvx_GetUSBDevAddr(), 0);
    EXPECT_EQ(kvx_GetUSBDevIRQ(), 0);
    EXPECT_EQ(kvx_GetCANBusMMIOAddr(), 0u);
    EXPECT_EQ(kvx_GetCANBusIOAddr(), 0);
    EXPECT_EQ(kvx_GetCANBusIRQ(), 0);
    board.machine().trace_ports(false);
    EXPECT_TRUE(board.machine().port_trace().empty());
    io_Close();
  }
}

TEST_F(Discovery, UsbBaseKeepsBitsAboveTheBlockAndSwitchesDecodingAndMasteringOn) {
  struct Case {
    uint32_t bar0;
    uint16_t base;
  } cases[] = {{0x0000FE81, 0xFE80}, {0x0000FEFD, 0xFE80}, {0x0000C001, 0xC000}, {0x00010081, 0x0080}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bar0);
    usb.set(sim::PCI_BAR0, 4, c.bar0);
    usb.set(sim::PCI_COMMAND, 2, 0);
    EXPECT_EQ(kvx_GetUSBDevAddr(), c.base);
    // I/O decode and bus master in the low byte, SERR# in the high byte.
    EXPECT_EQ(usb.command(), sim::PCI_COMMAND_IO | sim::PCI_COMMAND_MASTER | sim::PCI_COMMAND_SERR);
  }
}

TEST_F(Discovery, InterruptLinesAreTakenAsFound) {
  usb.set(sim::PCI_INTERRUPT_LINE, 1, 10);
  usb.set(sim::PCI_INTERRUPT_PIN, 1, 1);  // only the low byte of the 16-bit read counts
  can.set(sim::PCI_INTERRUPT_LINE, 1, 11);
  can.set(sim::PCI_INTERRUPT_PIN, 1, 1);
  EXPECT_EQ(kvx_GetUSBDevIRQ(), 10);
  EXPECT_EQ(kvx_GetCANBusIRQ(), 11);
}

TEST_F(Discovery, CanBasesAndBothDecodersOn) {
  can.set(sim::PCI_BAR0, 4, 0xFEB000F0);  // low 7 bits are not address bits
  can.set(0x14, 4, 0x0000FD41);
  can.set(sim::PCI_COMMAND, 2, sim::PCI_COMMAND_MASTER);
  EXPECT_EQ(kvx_GetCANBusMMIOAddr(), 0xFEB00080u);
  EXPECT_EQ(can.command(), sim::PCI_COMMAND_MASTER | sim::PCI_COMMAND_IO | sim::PCI_COMMAND_MEMORY);
  can.set(sim::PCI_COMMAND, 2, 0);
  EXPECT_EQ(kvx_GetCANBusIOAddr(), 0xFD00);
  EXPECT_EQ(can.command(), sim::PCI_COMMAND_IO | sim::PCI_COMMAND_MEMORY);
}

TEST_F(Discovery, NoHandleMeansNoDeviceAndNoWrite) {
  usb.set(sim::PCI_BAR0, 4, 0xFE81);
  usb.set(sim::PCI_COMMAND, 2, 0);
  can.set(sim::PCI_COMMAND, 2, 0);
  std::vector<PCI_BASE_t*> taken;
  testing::internal::CaptureStderr();
  while (PCI_BASE_t* h = pci_Alloc(0, 0, 0)) taken.push_back(h);
  EXPECT_EQ(kvx_GetUSBDevAddr(), 0);
  EXPECT_EQ(kvx_GetCANBusMMIOAddr(), 0u);
  EXPECT_EQ(kvx_GetCANBusIOAddr(), 0);
  testing::internal::GetCapturedStderr();
  for (PCI_BASE_t* h : taken) pci_Free(h);
  EXPECT_EQ(usb.command(), 0);
  EXPECT_EQ(can.command(), 0);
  // The handles are given back: the next call finds the controller.
  EXPECT_EQ(kvx_GetUSBDevAddr(), 0xFE80);
}

}  // namespace
