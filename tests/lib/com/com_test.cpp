// The COM port facade on the virtual board: opening by number, the
// operation table of each kind, empty slots and forwarding to the drivers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "com.h"
#include "sim/board/board.h"
#include "sim/lines/can_bus.h"
#include "sim/devices/can_controller.h"

namespace {

// Drives the com_* facade on a simulated board: opening and closing ports by number, sweeping a
// table of operations over one port of each kind, and passing real CAN frames to and from a
// simulated peer. operations() supplies the rows; ComTable runs them in order on a single open
// port and compares slot, printed text and returned value with what each row predicts. The fixture
// gives every test a fresh board. A number stays taken while its port is open, so tests close the
// ports they open.
class ComTest : public ::testing::Test {
 protected:
  sim::Board board_{sim::BoardConfig{.model = 51}};
};

// Both numbers miss the range, one above the CAN port 11 and one below 0. The empty capture
// matters as much as the null: this refusal is silent, unlike the one for missing USB pins.
TEST_F(ComTest, NumbersOutsideTheRangeAreRefusedWithoutAllocating) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(com_Init(12), nullptr);
  EXPECT_EQ(com_Init(-1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ComTest, UsbPortNeedsItsPinsFirst) {
  testing::internal::CaptureStderr();
  // No com_SetUSBPins call comes before this one, so port 10 is a valid number that still cannot
  // open. The message tells this case apart from a bad number.
  EXPECT_EQ(com_Init(10), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "com_Init: no set USB-Device pins.\n");
}

TEST_F(ComTest, AnOpenPortCannotBeOpenedTwice) {
  com_port* can = com_Init(11);
  ASSERT_NE(can, nullptr);
  // The second open must fail while the first handle is held. Opening again after com_Close shows
  // that closing releases the number.
  EXPECT_EQ(com_Init(11), nullptr);
  com_Close(can);
  com_port* again = com_Init(11);
  EXPECT_NE(again, nullptr);
  com_Close(again);
  com_Close(nullptr);  // nothing happens
}

// One row per operation: how to call it through the facade, what an empty
// slot answers, and which kinds fill the slot (UART, USB, CAN).
struct Op {
  const char* name;
  // Null means the sweep only checks whether the slot is filled and does not call the operation,
  // as for com_Write, com_Send and com_FlushWFIFO.
  std::function<long(com_port*)> call;
  // Compared only when the slot is empty. Operations without a result return 0L from their lambda,
  // so their rows carry 0 here.
  long empty;
  bool uart, usb, can;
  // Tests the function pointer itself without calling it, so a slot is checked separately from the
  // facade's behaviour.
  std::function<bool(com_port*)> filled;  // the slot of this operation
};

std::vector<Op> operations() {
  // These are static so that the lambdas can use them without a capture and they still exist when
  // the rows run, after operations() has returned.
  static uint8_t buf[8];
  static int a, b, c;
  static can_bit_time bt = {1, 0, 2, 1, 1, 4, 4};
  // Turns a pointer to member into a null check on that slot. The generic parameter accepts slots
  // of different function types, and the member is captured by value, so the check outlives this
  // call.
  auto ptr = [](auto member) { return [member](com_port* p) { return p->*member != nullptr; }; };
  // Row order counts, because the sweep runs all rows on the same port and settings carry over.
  // The read and receive rows set the timeout to 0 first so that they do not wait for data that no
  // one sends. An empty com_SetBPS answers 1, an empty com_GetControlLineState 0xFFFF; com_Read
  // also lists 0xFFFF, but every kind fills it, so that value is not compared here.
  return {
      {"com_SetBPS", [](com_port* p) { return long(com_SetBPS(p, 1000000)); }, 1, true, false, true, ptr(&com_port::SetBPS)},
      {"com_SetTimeOut", [](com_port* p) { com_SetTimeOut(p, 5); return 0L; }, 0, true, true, true, ptr(&com_port::SetTimeOut)},
      {"com_Read", [](com_port* p) { com_SetTimeOut(p, 0); return long(com_Read(p)); }, 0xFFFF, true, true, true, ptr(&com_port::Read)},
      {"com_Receive", [](com_port* p) { com_SetTimeOut(p, 0); return long(com_Receive(p, buf, 1)); }, 0, true, true, true, ptr(&com_port::Receive)},
      {"com_QueryRxQueue", [](com_port* p) { return long(com_QueryRxQueue(p)); }, 0, true, true, true, ptr(&com_port::QueryRxQueue)},
      {"com_RxQueueFull", [](com_port* p) { return long(com_RxQueueFull(p)); }, 0, true, true, true, ptr(&com_port::RxQueueFull)},
      {"com_RxQueueEmpty", [](com_port* p) { return long(com_RxQueueEmpty(p)); }, 0, true, true, true, ptr(&com_port::RxQueueEmpty)},
      {"com_FlushRxQueue", [](com_port* p) { com_FlushRxQueue(p); return 0L; }, 0, true, true, true, ptr(&com_port::FlushRxQueue)},
      {"com_Write", nullptr, 0, true, true, true, ptr(&com_port::Write)},
      {"com_Send", nullptr, 0, true, true, true, ptr(&com_port::Send)},
      {"com_QueryTxQueue", [](com_port* p) { return long(com_QueryTxQueue(p)); }, 0, true, true, true, ptr(&com_port::QueryTxQueue)},
      {"com_TxQueueFull", [](com_port* p) { return long(com_TxQueueFull(p)); }, 0, true, true, true, ptr(&com_port::TxQueueFull)},
      {"com_TxQueueEmpty", [](com_port* p) { return long(com_TxQueueEmpty(p)); }, 0, true, true, true, ptr(&com_port::TxQueueEmpty)},
      {"com_FlushTxQueue", [](com_port* p) { com_FlushTxQueue(p); return 0L; }, 0, true, true, true, ptr(&com_port::FlushTxQueue)},
      {"com_TxReady", [](com_port* p) { return long(com_TxReady(p)); }, 0, true, true, true, ptr(&com_port::TxReady)},
      {"com_FlushWFIFO", nullptr, 0, true, true, true, ptr(&com_port::FlushWFIFO)},
      {"com_SetFormat", [](com_port* p) { com_SetFormat(p, 0x03); return 0L; }, 0, true, false, false, ptr(&com_port::SetFormat)},
      {"com_SetFlowControl", [](com_port* p) { com_SetFlowControl(p, 0); return 0L; }, 0, true, false, false, ptr(&com_port::SetFlowControl)},
      {"com_EnableFIFO", [](com_port* p) { com_EnableFIFO(p, 16); return 0L; }, 0, true, false, false, ptr(&com_port::EnableFIFO)},
      {"com_SetWFIFOSize", [](com_port* p) { return long(com_SetWFIFOSize(p, 8)); }, 0, true, false, false, ptr(&com_port::SetWFIFOSize)},
      {"com_ClearRFIFO", [](com_port* p) { com_ClearRFIFO(p); return 0L; }, 0, true, false, false, ptr(&com_port::ClearRFIFO)},
      {"com_ClearWFIFO", [](com_port* p) { com_ClearWFIFO(p); return 0L; }, 0, true, false, false, ptr(&com_port::ClearWFIFO)},
      {"com_SetLSRHandler", [](com_port* p) { com_SetLSRHandler(p, nullptr); return 0L; }, 0, true, false, false, ptr(&com_port::SetLSRHandler)},
      {"com_SetMSRHandler", [](com_port* p) { com_SetMSRHandler(p, nullptr); return 0L; }, 0, true, false, false, ptr(&com_port::SetMSRHandler)},
      {"com_GetLSR", [](com_port* p) { return long(com_GetLSR(p)); }, 0, true, false, false, ptr(&com_port::GetLSR)},
      {"com_GetMSR", [](com_port* p) { return long(com_GetMSR(p)); }, 0, true, false, false, ptr(&com_port::GetMSR)},
      {"com_Ready", [](com_port* p) { return long(com_Ready(p)); }, 0, false, true, false, ptr(&com_port::Ready)},
      {"com_SetSerialState", [](com_port* p) { com_SetSerialState(p, 0); return 0L; }, 0, false, true, false, ptr(&com_port::SetSerialState)},
      {"com_GetLineCoding", [](com_port* p) { return long(com_GetLineCoding(p) != nullptr); }, 0, false, true, false, ptr(&com_port::GetLineCoding)},
      {"com_GetControlLineState", [](com_port* p) { return long(com_GetControlLineState(p)); }, 0xFFFF, false, true, false, ptr(&com_port::GetControlLineState)},
      {"com_SetBitTime", [](com_port* p) { return long(com_SetBitTime(p, &bt)); }, 0, false, false, true, ptr(&com_port::SetBitTime)},
      {"com_SetEWLimit", [](com_port* p) { return long(com_SetEWLimit(p, 96)); }, 0, false, false, true, ptr(&com_port::SetEWLimit)},
      {"com_AddIDFilter", [](com_port* p) { return long(com_AddIDFilter(p, 0, 1, 0)); }, 0, false, false, true, ptr(&com_port::AddIDFilter)},
      {"com_DelIDFilter", [](com_port* p) { return long(com_DelIDFilter(p, 0, 1, 0)); }, 0, false, false, true, ptr(&com_port::DelIDFilter)},
      {"com_ClearIDTable", [](com_port* p) { com_ClearIDTable(p); return 0L; }, 0, false, false, true, ptr(&com_port::ClearIDTable)},
      {"com_SetCANErrorHandler", [](com_port* p) { com_SetCANErrorHandler(p, nullptr); return 0L; }, 0, false, false, true, ptr(&com_port::SetCANErrorHandler)},
      {"com_SetCANBusOfHandler", [](com_port* p) { com_SetCANBusOfHandler(p, nullptr); return 0L; }, 0, false, false, true, ptr(&com_port::SetCANBusOfHandler)},
      {"com_GetSTAT", [](com_port* p) { return long(com_GetSTAT(p)); }, 0, false, false, true, ptr(&com_port::GetSTAT)},
      {"com_GetERROR", [](com_port* p) { return long(com_GetERROR(p)); }, 0, false, false, true, ptr(&com_port::GetERROR)},
      {"com_EnableBypass", [](com_port* p) { com_EnableBypass(p); return 0L; }, 0, false, false, true, ptr(&com_port::EnableBypass)},
      {"com_DisableBypass", [](com_port* p) { com_DisableBypass(p); return 0L; }, 0, false, false, true, ptr(&com_port::DisableBypass)},
      {"com_EnableStoreERROR", [](com_port* p) { com_EnableStoreERROR(p); return 0L; }, 0, false, false, true, ptr(&com_port::EnableStoreERROR)},
      {"com_DisableStoreERROR", [](com_port* p) { com_DisableStoreERROR(p); return 0L; }, 0, false, false, true, ptr(&com_port::DisableStoreERROR)},
      {"com_SetTxControl", [](com_port* p) { com_SetTxControl(p, 0, 1); return 0L; }, 0, false, false, true, ptr(&com_port::SetTxControl)},
      {"com_GetRxControl", [](com_port* p) { return long(com_GetRxControl(p, &a, &b, &c)); }, 0, false, false, true, ptr(&com_port::GetRxControl)},
  };
}

// Combines the board fixture with an int parameter, the port number, from which the test derives
// the kind.
class ComTable : public ComTest, public ::testing::WithParamInterface<int> {};

// Every slot of every kind: filled as the kind's table says; an empty slot
// prints its operation's name and gives the fixed answer; a filled one
// reaches the driver and prints nothing of the facade's.
TEST_P(ComTable, EverySlotOfTheKind) {
  int number = GetParam();
  // The pins are set for every kind, but it is port 10 that cannot open without them, so this must
  // precede com_Init.
  com_SetUSBPins(7, 0, 7, 1);
  com_port* port = com_Init(number);
  ASSERT_NE(port, nullptr);
  // Close has no row in the table, since calling it in the sweep would end the port that later
  // rows need.
  EXPECT_NE(port->Close, nullptr);
  for (const Op& op : operations()) {
    // Numbers up to 9 are UARTs, 10 is USB and the rest CAN. For com_SetBPS on port 10 this picks
    // op.usb, false, so the row must find a null slot, one message and the answer 1.
    bool expected = number <= 9 ? op.uart : number == 10 ? op.usb : op.can;
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.filled(port), expected);
    if (!op.call) continue;
    // A capture per operation ties the printed text to this row alone.
    testing::internal::CaptureStderr();
    long result = op.call(port);
    std::string err = testing::internal::GetCapturedStderr();
    if (expected) {
      // Only the facade's own message is ruled out; a driver may print something of its own, and
      // its result is not checked here.
      EXPECT_EQ(err.find("function pointer is null"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, std::string(op.name) + ": function pointer is null.\n");
      EXPECT_EQ(result, op.empty);
    }
  }
  com_Close(port);
}

// One port number stands for each kind. The lambda turns it into a readable suffix, so the
// instances end in uart, usb and can.
INSTANTIATE_TEST_SUITE_P(Kinds, ComTable, ::testing::Values(0, 10, 11),
                         [](const auto& info) { return info.param == 0 ? "uart" : info.param == 10 ? "usb" : "can"; });

TEST_F(ComTest, CanOperationsReachTheDriver) {
  // The peer uses the same bit rate that com_SetBPS sets below, because nodes on a CAN bus must
  // agree on it to exchange frames.
  sim::CanTestPeer peer(board_.can_bus(), 500000);
  com_port* port = com_Init(11);
  ASSERT_NE(port, nullptr);
  // The port's device pointer leads to the driver's own record, which lets the test see that a
  // facade call changed driver state.
  can_bus* bus = static_cast<can_bus*>(port->device);
  EXPECT_TRUE(com_SetBPS(port, 500000));
  EXPECT_EQ(board_.can()->configured_bit_rate(), 500000u);

  com_EnableStoreERROR(port);
  EXPECT_EQ(bus->store_error, 1);
  com_EnableBypass(port);
  com_DisableBypass(port);
  // Bit 18 of the 32-bit register at the controller's I/O base must read 0 once the bypass has
  // been switched on and off again.
  EXPECT_EQ(board_.machine().port_read(uint16_t(bus->io_addr), 4) & (1u << 18), 0u);

  com_SetTxControl(port, 0, 0x42);
  // Five bytes fit into one CAN frame of at most eight, so the peer must hold exactly one frame
  // after the flush, with the identifier 0x42 set just before.
  EXPECT_EQ(com_Send(port, "hello", 5), 5);
  com_FlushWFIFO(port);
  ASSERT_EQ(peer.frames_received().size(), 1u);
  EXPECT_EQ(peer.frames_received()[0].id, 0x42u);

  sim::CanFrame f;
  f.id = 0x7;
  f.dlc = 2;
  f.data[0] = 'o';
  f.data[1] = 'k';
  peer.send(f);
  // The reads may now wait for the peer's frame. Its two data bytes come out one per call, and the
  // third call gives 0xFFFF, which no byte value can equal.
  com_SetTimeOut(port, 100);
  EXPECT_EQ(com_Read(port), 'o');
  EXPECT_EQ(com_Read(port), 'k');
  EXPECT_EQ(com_Read(port), 0xFFFF);
  com_Close(port);
}

TEST_F(ComTest, UsbPortAnswersForTheKindsItLacks) {
  com_SetUSBPins(7, 0, 7, 1);
  com_port* port = com_Init(10);
  ASSERT_NE(port, nullptr);
  testing::internal::CaptureStderr();
  // The empty slot still answers true, so a caller that sets a speed on USB sees success. Both
  // messages land in one capture, in call order.
  EXPECT_TRUE(com_SetBPS(port, 115200));
  EXPECT_EQ(com_GetLSR(port), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "com_SetBPS: function pointer is null.\ncom_GetLSR: function pointer is null.\n");
  EXPECT_NE(com_GetLineCoding(port), nullptr);
  com_Close(port);
}

}  // namespace
