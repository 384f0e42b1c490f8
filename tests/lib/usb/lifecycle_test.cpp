// The device record's life cycle: creating, starting and stopping, the
// board lines (cable sense, bus switch, LEDs) through the GPIO block, the
// I/O reference the device holds, and the null-device refusals.
#include "lib/io.h"
#include "lib/irq.h"
#include "lib/usb/usb_internal.h"
#include "sim/dpmi/dpmi_host.h"
#include "sim/devices/pci_host.h"
#include "sim/devices/presets.h"
#include "sim/devices/soc_bridges.h"
#include "usb_fixture.h"

namespace usbtest {
namespace {

using sim::board_pins::kUsbBusSwitch;
using sim::board_pins::kUsbCableSense;
using sim::board_pins::kUsbRxLed;
using sim::board_pins::kUsbTxLed;

// The I/O access system is up exactly while someone holds a reference:
// the model code reads 0 while it is down.
bool io_up() { return kvx_CpuID() != 0; }

// Only the model code is set; the rest of the configuration keeps its defaults, so the processor
// model alone decides whether a USB controller is found.
sim::BoardConfig model(int code) {
  sim::BoardConfig c;
  c.model = code;
  return c;
}

// The failure path of CreateUSBDevice has to give back the I/O reference it took while looking for
// the controller. It also stays silent, since a board without one is an ordinary result.
TEST(UsbCreate, NoControllerNoDeviceAndNothingLeftOpen) {
  sim::Board board{model(41)};
  // A non-null start value, so that the null checked below can only have come from the call.
  usb_device* dev = reinterpret_cast<usb_device*>(1);
  EXPECT_EQ(stderr_of([&] { dev = CreateUSBDevice(); }), "");
  EXPECT_EQ(dev, nullptr);
  EXPECT_FALSE(io_up());
}

TEST(UsbCreate, RecordPortsAndLeds) {
  sim::Board board;
  const sim::UsbPreset* u = sim::usb_preset(51);
  ASSERT_NE(u, nullptr);
  usb_device* dev = CreateUSBDevice();
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(io_up());
  EXPECT_EQ(dev->addr, u->io_base);
  EXPECT_EQ(dev->irq, u->irq);
  EXPECT_EQ(dev->state, USB_STATE_CREATED);
  EXPECT_EQ(dev->timeout, -1);
  EXPECT_EQ(dev->in_use, 0);
  EXPECT_EQ(dev->rxq->size, 4096);
  EXPECT_EQ(dev->txq->size, 4096);
  // Each port is the I/O base plus a fixed offset, worked out once at creation. With a base of
  // 0xFE80, for instance, the IN buffer port of endpoint 2 is 0xFEDC.
  const uint16_t a = dev->addr;
  EXPECT_EQ(dev->int_status_port, a + 0x0C);
  EXPECT_EQ(dev->misc_port, a + 0x68);
  EXPECT_EQ(dev->ep[0].ctl_port, a + 0x10);
  EXPECT_EQ(dev->ep[0].setup_dlr_port, a + 0x20);
  EXPECT_EQ(dev->ep[0].in_dlr_port, a + 0x28);
  EXPECT_EQ(dev->ep[2].out_ctl_port, a + 0x16);
  EXPECT_EQ(dev->ep[2].in_ctl_port, a + 0x18);
  EXPECT_EQ(dev->ep[2].out_dlr_port, a + 0x34);
  EXPECT_EQ(dev->ep[2].in_buf_port, a + 0x5C);
  EXPECT_EQ(dev->ep[1].setup_dlr_port, 0);  // endpoint 0 only
  // Both LEDs are outputs and off (active low); the block got the default
  // addresses of port 7.
  sim::GpioBlock& gpio = board.gpio();
  for (sim::GpioPin led : {kUsbTxLed, kUsbRxLed}) {
    EXPECT_TRUE(gpio.is_output(led));
    EXPECT_TRUE(gpio.level(led));
  }
  EXPECT_EQ(gpio.config_base(), 0x0D00);
  EXPECT_EQ(gpio.data_address(7), 0xF107);
  EXPECT_EQ(gpio.direction_address(7), 0xF111);
  // Bit 0 of the register switches decoding on, so the base 0x0D00 reads back as 0x0D01 while
  // config_base() gives the address without that bit.
  EXPECT_EQ(board.bridges().sb().read(sim::SB_GPIO_BASE, 2), 0x0D01u);
  usb_Close(dev);
  EXPECT_FALSE(io_up());  // the reference of the device is handed back
}

// Covers a start that fails at its first allocation: no interrupt handler stays installed, the
// device is not marked in use, and the record remains valid for usb_Close.
TEST(UsbCreate, AStartFailureUndoesItsStepsAndCloseStillFrees) {
  sim::Board board;
  usb_device* dev = CreateUSBDevice();
  ASSERT_NE(dev, nullptr);
  // No conventional memory left for the packet buffers.
  int sel = 0;
  // Takes blocks of 0x10000 paragraphs (1 MiB) until one is refused, then halves the size, down to
  // a single paragraph of 16 bytes. Trying one size alone would leave smaller gaps in which the
  // packet buffers might still fit.
  for (uint32_t paras = 0x10000; paras > 0; paras /= 2)
    while (board.dpmi().allocate_dos(paras, &sel) != -1) {
    }
  bool ok = true;
  EXPECT_EQ(stderr_of([&] { ok = usb_Init(dev); }), "usb_Init: Alloc endpoint buffers error!!\n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(dev->in_use, 0);
  // The failed start has already handed back the reference taken at creation, although the record
  // still exists.
  EXPECT_FALSE(io_up());
  EXPECT_EQ(IRQ_inUse, 0);
  // The caller still owns the record after a failed start. Closing it must neither complain nor
  // bring the I/O system up again.
  EXPECT_EQ(stderr_of([&] { usb_Close(dev); }), "");
  EXPECT_FALSE(io_up());
}

TEST(UsbCreate, AnUnroutedInterruptLineFailsTheStartInsteadOfLeavingTheDeviceDeaf) {
  sim::Board board;
  // This has to come before CreateUSBDevice, which copies the interrupt line into dev->irq; a
  // later change would not reach the record.
  board.pci().find(0, 0x0F, 0)->set(sim::PCI_INTERRUPT_LINE, 1, 0xFF);  // "not connected"
  usb_device* dev = CreateUSBDevice();
  ASSERT_NE(dev, nullptr);
  ASSERT_TRUE(usb_SetUSBPins(dev, 7, 0, 7, 1));
  bool ok = true;
  std::string err = stderr_of([&] { ok = usb_Init(dev); });
  EXPECT_FALSE(ok);
  // Searched for rather than compared whole, so text printed by other layers on the way does not
  // matter.
  EXPECT_NE(err.find("usb_Init: install ISR fail.\n"), std::string::npos) << err;
  EXPECT_EQ(dev->in_use, 0);
  EXPECT_FALSE(board.udc()->attached());  // never put on the bus
  EXPECT_EQ(IRQ_inUse, 0);
  EXPECT_FALSE(io_up());
  EXPECT_EQ(board.dpmi().dos_blocks(), 0u);  // the packet buffers went back
  usb_Close(dev);
}

// A base already in the register wins over the default 0x0D00: only the decode bit is added, so
// 0x0C00 becomes 0x0C01 and the block does not move.
TEST(UsbCreate, AGpioBlockAlreadyPlacedIsUsedWhereItIs) {
  sim::Board board;
  board.bridges().sb().write(sim::SB_GPIO_BASE, 2, 0x0C00);
  usb_device* dev = CreateUSBDevice();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(board.bridges().sb().read(sim::SB_GPIO_BASE, 2), 0x0C01u);  // decoding switched on
  EXPECT_EQ(board.gpio().config_base(), 0x0C00);
  EXPECT_TRUE(board.gpio().is_output(kUsbTxLed));
  usb_Close(dev);
}

// The fixture creates no device, because the tests look at the steps before, during and after a
// start; each test creates and closes its own. The board is declared first since gpio and udc are
// references into it.
class UsbLifecycle : public testing::Test {
 protected:
  sim::Board board;
  sim::GpioBlock& gpio = board.gpio();
  sim::UsbDeviceController& udc = *board.udc();
  sim::Machine& m() { return board.machine(); }
};

TEST_F(UsbLifecycle, BusSwitchFollowsInitAndClose) {
  usb_device* dev = CreateUSBDevice();
  ASSERT_NE(dev, nullptr);
  ASSERT_TRUE(usb_SetUSBPins(dev, 7, 0, 7, 1));
  // An output driven high: off the bus until the device is started.
  EXPECT_TRUE(gpio.is_output(kUsbBusSwitch));
  EXPECT_TRUE(gpio.level(kUsbBusSwitch));
  EXPECT_FALSE(gpio.is_output(kUsbCableSense));
  EXPECT_FALSE(udc.attached());
  ASSERT_TRUE(usb_Init(dev));
  // Low closes the switch, and only now does the controller appear on the bus.
  EXPECT_FALSE(gpio.level(kUsbBusSwitch));
  EXPECT_TRUE(udc.attached());
  EXPECT_EQ(usb_State(dev), USB_STATE_POWERED);
  // Copied because usb_Close frees the record, and the interrupt list is looked up again after
  // that.
  const int irq = dev->irq;
  EXPECT_EQ(IRQ_lists[irq].isr_count, 1);
  usb_Close(dev);
  EXPECT_TRUE(gpio.level(kUsbBusSwitch));
  EXPECT_FALSE(udc.attached());
  EXPECT_FALSE(io_up());
  EXPECT_EQ(IRQ_inUse, 0);
  // With its last handler removed the line's list is empty again, so a later interrupt cannot
  // reach the freed record.
  EXPECT_EQ(IRQ_lists[irq].isrs, nullptr);
}

// The handler is called directly while the controller has no event pending, as happens when
// another device on a shared line raises the interrupt. It must answer ISR_NONE so that the
// interrupt is not counted as its own.
TEST_F(UsbLifecycle, AnInterruptThatIsNotTheDevicesIsLeftAlone) {
  usb_device* dev = CreateUSBDevice();
  ASSERT_TRUE(usb_SetUSBPins(dev, 7, 0, 7, 1));
  ASSERT_TRUE(usb_Init(dev));
  // Tracing covers the handler call alone; the port accesses of usb_Init would otherwise drown the
  // single read.
  m().trace_ports(true);
  EXPECT_EQ(USB_ISR(dev->irq, dev), ISR_NONE);
  m().trace_ports(false);
  // One read of the status register, nothing written.
  ASSERT_EQ(m().port_trace().size(), 1u);
  EXPECT_EQ(m().port_trace()[0].kind, sim::BusCycle::kIn);
  EXPECT_EQ(m().port_trace()[0].port, dev->int_status_port);
  usb_Close(dev);
}

// The pins have to be set first, but the device need not be started: USB_IsAttached takes no
// device and follows the input level in both directions.
TEST_F(UsbLifecycle, CableSenseReadsTheInput) {
  usb_device* dev = CreateUSBDevice();
  ASSERT_TRUE(usb_SetUSBPins(dev, 7, 0, 7, 1));
  gpio.drive(kUsbCableSense, false);
  EXPECT_EQ(USB_IsAttached(), 0);
  gpio.drive(kUsbCableSense, true);
  EXPECT_EQ(USB_IsAttached(), 1);
  usb_Close(dev);
}

// A repeated start reports success without a single port access, not even a status read, so a
// running connection is not disturbed.
TEST_F(UsbLifecycle, ASecondInitTouchesNothing) {
  usb_device* dev = CreateUSBDevice();
  ASSERT_TRUE(usb_SetUSBPins(dev, 7, 0, 7, 1));
  ASSERT_TRUE(usb_Init(dev));
  m().trace_ports(true);
  EXPECT_TRUE(usb_Init(dev));
  m().trace_ports(false);
  EXPECT_TRUE(m().port_trace().empty());
  usb_Close(dev);
}

// The I/O reference is taken at creation and not at the start, so usb_Close has to release it even
// when usb_Init was never called.
TEST_F(UsbLifecycle, ANeverStartedDeviceIsFreedAndHandsBackItsReference) {
  usb_device* dev = CreateUSBDevice();
  ASSERT_NE(dev, nullptr);
  ASSERT_TRUE(io_up());
  EXPECT_EQ(stderr_of([&] { usb_Close(dev); }), "");
  EXPECT_FALSE(io_up());
}

// Each call has one value out of range: pin 9, then port 32, then port -1. The last one sits in
// the second pair while the first pair is good.
TEST_F(UsbLifecycle, PinsOutsideTheBlockAreRefused) {
  usb_device* dev = CreateUSBDevice();
  bool ok = true;
  EXPECT_EQ(stderr_of([&] { ok = usb_SetUSBPins(dev, 7, 9, 7, 1); }), "usb_SetUSBPins: no such GPIO pin.\n");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(usb_SetUSBPins(dev, 32, 0, 7, 1));
  EXPECT_FALSE(usb_SetUSBPins(dev, 7, 0, -1, 1));
  EXPECT_FALSE(gpio.is_output(kUsbBusSwitch));  // nothing was touched
  usb_Close(dev);
}

// The refusal value depends on the operation. Where 0 could be a real answer, as for a byte read
// or the control lines, it is 0xFFFF; the queue counts give 0, and a null device is neither empty
// nor full.
TEST(UsbNull, EveryOperationRefusesANullDevice) {
  struct Case {
    const char* name;
    // A std::function rather than a plain pointer, because the usb_Send case captures buf.
    std::function<void()> call;
  };
  uint8_t buf[4];
  const Case cases[] = {
      {"usb_SetUSBPins", [] { EXPECT_FALSE(usb_SetUSBPins(nullptr, 7, 0, 7, 1)); }},
      {"usb_Close", [] { usb_Close(nullptr); }},
      {"usb_State", [] { EXPECT_EQ(usb_State(nullptr), 0); }},
      {"usb_Ready", [] { EXPECT_FALSE(usb_Ready(nullptr)); }},
      {"usb_GetLineCoding", [] { EXPECT_EQ(usb_GetLineCoding(nullptr), nullptr); }},
      {"usb_GetControlLineState", [] { EXPECT_EQ(usb_GetControlLineState(nullptr), 0xFFFF); }},
      {"usb_Send", [&] { EXPECT_EQ(usb_Send(nullptr, buf, 4), 0); }},
      {"usb_Read", [] { EXPECT_EQ(usb_Read(nullptr), 0xFFFF); }},
      {"usb_SetTimeOut", [] { usb_SetTimeOut(nullptr, 5); }},
      {"usb_TxReady", [] { EXPECT_FALSE(usb_TxReady(nullptr)); }},
      {"usb_TxQueueEmpty", [] { EXPECT_FALSE(usb_TxQueueEmpty(nullptr)); }},
      {"usb_RxQueueEmpty", [] { EXPECT_FALSE(usb_RxQueueEmpty(nullptr)); }},
      {"usb_TxQueueFull", [] { EXPECT_FALSE(usb_TxQueueFull(nullptr)); }},
      {"usb_RxQueueFull", [] { EXPECT_FALSE(usb_RxQueueFull(nullptr)); }},
      {"usb_QueryTxQueue", [] { EXPECT_EQ(usb_QueryTxQueue(nullptr), 0); }},
      {"usb_QueryRxQueue", [] { EXPECT_EQ(usb_QueryRxQueue(nullptr), 0); }},
      {"usb_FlushTxQueue", [] { usb_FlushTxQueue(nullptr); }},
      {"usb_FlushRxQueue", [] { usb_FlushRxQueue(nullptr); }},
      {"usb_FlushWFIFO", [] { usb_FlushWFIFO(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the expected prefix, so it must match the function's name exactly.
    // Comparing the whole output also shows that the message appears just once.
    EXPECT_EQ(stderr_of(c.call), std::string(c.name) + ": USB device is null.\n");
  }
  // The pass-through operations report under the name they pass to.
  EXPECT_EQ(stderr_of([] { EXPECT_FALSE(usb_Write(nullptr, 'x')); }), "usb_Send: USB device is null.\n");
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(usb_Receive(nullptr, buf, 4), 0); }), "usb_Read: USB device is null.\n");
  // These two stay out of the table: usb_SetSerialState ignores a null device without a message,
  // and for usb_Init only the return value is checked.
  EXPECT_EQ(stderr_of([] { usb_SetSerialState(nullptr, 3); }), "");
  EXPECT_FALSE(usb_Init(nullptr));
}

}  // namespace
}  // namespace usbtest
