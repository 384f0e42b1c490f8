// The CAN driver on the virtual board: the chip's controller on the virtual
// CAN bus with a test peer, driven only through the library's calls.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "can.h"
#include "common.h"
#include "sim/board/board.h"
#include "sim/lines/can_bus.h"
#include "sim/devices/can_controller.h"

namespace {

using sim::CanFrame;

class CanTest : public ::testing::Test {
 protected:
  explicit CanTest(int model = 51) : board_(sim::BoardConfig{.model = model}) {}

  // A started bus on port I/O (space 0) or memory (space 1).
  can_bus* start(int space = 0, uint32_t rate = 1000000) {
    can_bus* bus = CreateCANBus(space);
    if (!bus) return nullptr;
    EXPECT_TRUE(can_Init(bus, 0));
    EXPECT_TRUE(can_SetBPS(bus, rate));
    can_SetTimeOut(bus, 1000);
    return bus;
  }
  sim::Machine& m() { return board_.machine(); }
  void run_ms(uint64_t ms) { m().run_for(ms * sim::kMilli); }

  sim::Board board_;
};

CanFrame frame(uint32_t id, std::vector<uint8_t> data, bool ext = false, bool remote = false) {
  CanFrame f;
  f.id = id;
  f.extended = ext;
  f.remote = remote;
  f.dlc = uint8_t(data.size());
  for (size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
  return f;
}

TEST_F(CanTest, CreationRefusesBadSpaceSilently) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(CreateCANBus(2), nullptr);
  EXPECT_EQ(CreateCANBus(-1), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

class CanOnModel41 : public CanTest {
 protected:
  CanOnModel41() : CanTest(41) {}
};

TEST_F(CanOnModel41, NoControllerOnAChipWithoutOne) {
  EXPECT_EQ(CreateCANBus(0), nullptr);
  EXPECT_EQ(CreateCANBus(1), nullptr);
}

TEST_F(CanTest, NullBusGivesTheMessageOfEachOperation) {
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"can_Init", [] { can_Init(nullptr, 0); }},
      {"can_SetBitTime", [] { can_SetBPS(nullptr, 1000000); }},
      {"can_AddIDFilter", [] { can_AddIDFilter(nullptr, 0, 1, 0); }},
      {"can_GetERROR", [] { can_GetERROR(nullptr); }},
      {"can_Send", [] { can_Send(nullptr, "x", 1); }},
      {"can_Receive", [] { EXPECT_EQ(can_Read(nullptr), 0xFFFFu); }},
      {"can_FlushWFIFO", [] { can_FlushWFIFO(nullptr); }},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.name) + ": CAN bus is null.\n");
  }
  can_bus* idle = CreateCANBus(0);
  ASSERT_NE(idle, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(can_SetEWLimit(idle, 10));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "can_SetEWLimit: CAN bus is not in use.\n");
  can_Close(idle);
}

// Messages of every kind and length reach the peer in the order sent, in
// the time the bit timing allows.
class CanExchange : public CanTest, public ::testing::WithParamInterface<std::tuple<uint32_t, int>> {};

TEST_P(CanExchange, EveryKindAndLengthArrivesInOrderAtTheLineRate) {
  auto [rate, space] = GetParam();
  sim::CanTestPeer peer(board_.can_bus(), rate);
  can_bus* bus = start(space, rate);
  ASSERT_NE(bus, nullptr);

  std::vector<CanFrame> expected;
  sim::Nanos wire = 0;
  for (uint32_t kind = 0; kind < 4; ++kind) {
    for (int len = 0; len <= 8; ++len) {
      std::string payload;
      for (int i = 0; i < len; ++i) payload += char(0x30 + kind * 10 + i);
      uint32_t id = 0x100 + kind * 16 + len;
      can_SetTxControl(bus, kind, int(id));
      int sent = can_Send(bus, payload.data(), len);
      EXPECT_EQ(sent, kind < 2 ? len : 0);
      bool remote = kind & 2;
      CanFrame f = frame(id, remote ? std::vector<uint8_t>{} : std::vector<uint8_t>(payload.begin(), payload.end()),
                         kind & 1, remote);
      f.dlc = uint8_t(len);  // a remote request still carries its length
      expected.push_back(f);
      wire += sim::Nanos(sim::can_frame_bits(f)) * sim::kSecond / rate;
    }
  }
  sim::Nanos t0 = m().now();
  can_FlushWFIFO(bus);
  sim::Nanos took = m().now() - t0;
  EXPECT_EQ(peer.frames_received(), expected);
  // Back-to-back frames: no faster than the wire, and not much slower.
  EXPECT_GE(took + 2 * sim::kMilli, wire);
  EXPECT_LE(took, wire + wire / 5 + sim::kMilli);
  can_Close(bus);
}

INSTANTIATE_TEST_SUITE_P(Rates, CanExchange,
                         ::testing::Values(std::make_tuple(1000000u, 0), std::make_tuple(500000u, 1),
                                           std::make_tuple(10000u, 0)));

TEST_F(CanTest, SendCutsBytesIntoMessagesOfEight) {
  sim::CanTestPeer peer(board_.can_bus(), 1000000);
  can_bus* bus = start();
  std::string data = "abcdefghijklmnopqrst";  // 20 bytes
  can_SetTxControl(bus, 0, 0x55);
  EXPECT_EQ(can_Send(bus, data.data(), 20), 20);
  EXPECT_EQ(can_Send(bus, data.data(), 0), 0);  // one empty message
  EXPECT_EQ(can_Send(bus, data.data(), -1), 0);  // nothing
  can_SetTxControl(bus, 2, 0x56);
  EXPECT_EQ(can_Send(bus, data.data(), 3), 0);  // remote: no data bytes
  can_FlushWFIFO(bus);
  const auto& got = peer.frames_received();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], frame(0x55, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
  EXPECT_EQ(got[1], frame(0x55, {'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}));
  EXPECT_EQ(got[2], frame(0x55, {'q', 'r', 's', 't'}));
  EXPECT_EQ(got[3], frame(0x55, {}));
  CanFrame remote = frame(0x56, {}, false, true);
  remote.dlc = 3;
  EXPECT_EQ(got[4], remote);
  can_Close(bus);
}

TEST_F(CanTest, TransmitBuffersAreUsedInTurnAndABusyOneHoldsTheQueue) {
  sim::CanTestPeer peer(board_.can_bus(), 1000000);
  can_bus* bus = start();
  m().trace_ports(true);
  for (int i = 0; i < 6; ++i) {
    char b = char('0' + i);
    can_Send(bus, &b, 1);
  }
  // Three buffers take the first three at once; the rest wait in the queue.
  EXPECT_EQ(can_QueryTxQueue(bus), 3);
  can_FlushWFIFO(bus);
  EXPECT_EQ(can_QueryTxQueue(bus), 0);
  ASSERT_EQ(peer.frames_received().size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(peer.frames_received()[i].data[0], '0' + i);
  // The information registers of buffers 0, 1, 2 were written in turn
  // (the turn goes on from where the program's last send left it).
  std::vector<uint32_t> info_writes;
  uint16_t base = bus->io_addr;
  for (const auto& c : m().port_trace())
    if (c.kind == sim::BusCycle::kOut && (c.port == base + 0x40 || c.port == base + 0x50 || c.port == base + 0x60))
      info_writes.push_back(c.port - base);
  ASSERT_EQ(info_writes.size(), 6u);
  for (size_t i = 1; i < info_writes.size(); ++i)
    EXPECT_EQ(info_writes[i], info_writes[i - 1] == 0x60 ? 0x40u : info_writes[i - 1] + 0x10) << i;
  can_Close(bus);
}

TEST_F(CanTest, ReceiveHandsOutBytesAcrossCallsAndReportsTheRemainder) {
  sim::CanTestPeer peer(board_.can_bus(), 1000000);
  can_bus* bus = start();
  peer.send(frame(0x321, {1, 2, 3, 4, 5, 6, 7, 8}));
  CanFrame long_code = frame(0x322, {9, 9, 9, 9, 9, 9, 9, 9});
  long_code.dlc = 12;  // a length code above 8 still carries 8 bytes
  peer.send(long_code);
  run_ms(2);
  EXPECT_EQ(can_QueryRxQueue(bus), 2);

  uint8_t buf[16] = {};
  EXPECT_EQ(can_Receive(bus, buf, 5), 5);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  int kind, id, len;
  EXPECT_TRUE(can_GetRxControl(bus, &kind, &id, &len));
  EXPECT_EQ(std::make_tuple(kind, id, len), std::make_tuple(0, 0x321, 3));
  EXPECT_EQ(can_Receive(bus, buf, 3), 3);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{6, 7, 8}));
  EXPECT_EQ(can_QueryRxQueue(bus), 1);  // the second was not popped yet

  EXPECT_TRUE(can_GetRxControl(bus, &kind, &id, &len));
  EXPECT_EQ(len, 8);
  memset(buf, 0, sizeof buf);
  EXPECT_EQ(can_Receive(bus, buf, 8), 8);
  EXPECT_EQ(can_Read(bus), 0xFFFFu);  // nothing more: the time-out passes
  EXPECT_FALSE(can_GetRxControl(bus, &kind, &id, &len));
  EXPECT_EQ(kind, -1);
  can_Close(bus);
}

TEST_F(CanTest, AcceptanceFilterAddMatchDelete) {
  sim::CanTestPeer peer(board_.can_bus(), 1000000);
  can_bus* bus = start();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(can_AddIDFilter(bus, 0, 0x800, 0));
  EXPECT_FALSE(can_AddIDFilter(bus, 0, 0x10, 0x800));
  EXPECT_FALSE(can_AddIDFilter(bus, 1, 0x20000000, 0));
  EXPECT_FALSE(can_DelIDFilter(bus, 0, 0x800, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "can_AddIDFilter: 'filter' error.\ncan_AddIDFilter: 'mask' error.\n"
            "can_AddIDFilter: 'filter' error.\ncan_DelIDFilter: 'filter' error.\n");

  EXPECT_TRUE(can_AddIDFilter(bus, 0, 0x120, 0x00F));  // 0x120..0x12F
  EXPECT_TRUE(can_AddIDFilter(bus, 0, 0x120, 0x00F));  // the same again
  EXPECT_TRUE(can_AddIDFilter(bus, 1, 0x1ABCDE0, 0));
  for (uint32_t id : {0x100u, 0x125u, 0x12Fu, 0x130u}) peer.send(frame(id, {1}));
  peer.send(frame(0x1ABCDE0, {2}, true));
  peer.send(frame(0x120, {3}, true));  // 29-bit frames match only 29-bit slots
  run_ms(3);
  std::vector<int> ids;
  can_msg msg;
  while (PopBufQueue(bus->rxq, &msg)) ids.push_back(int(msg.id));
  EXPECT_EQ(ids, (std::vector<int>{0x125, 0x12F, 0x1ABCDE0}));

  // One delete removes both identical entries; with the table then holding
  // only the 29-bit slot, 11-bit frames stay out.
  EXPECT_TRUE(can_DelIDFilter(bus, 0, 0x120, 0x00F));
  EXPECT_FALSE(can_DelIDFilter(bus, 0, 0x120, 0x00F));
  peer.send(frame(0x125, {1}));
  run_ms(1);
  EXPECT_EQ(can_QueryRxQueue(bus), 0);

  for (int i = 0; i < 31; ++i) EXPECT_TRUE(can_AddIDFilter(bus, 0, uint32_t(i), 0));
  EXPECT_FALSE(can_AddIDFilter(bus, 0, 0x7FF, 0));  // the 33rd slot
  can_ClearIDTable(bus);                           // an empty table accepts all
  EXPECT_TRUE(can_AddIDFilter(bus, 0, 0x7FF, 0x7FF));
  can_ClearIDTable(bus);
  peer.send(frame(0x400, {4}));
  run_ms(1);
  EXPECT_EQ(can_QueryRxQueue(bus), 1);
  can_Close(bus);
}

TEST_F(CanTest, BitRateTableAndBitTimeChecks) {
  can_bus* bus = start();
  sim::CanController& ctl = *board_.can();
  for (uint32_t rate : {1000000u, 833333u, 500000u, 250000u, 125000u, 100000u, 83333u, 50000u, 20000u, 10000u}) {
    EXPECT_TRUE(can_SetBPS(bus, rate));
    EXPECT_EQ(ctl.configured_bit_rate(), rate);
  }
  uint16_t base = bus->io_addr;
  EXPECT_EQ(m().port_read(base + 0x04, 4), 0x80000000u | 39);
  EXPECT_EQ(m().port_read(base + 0x08, 4), 0x0777u);
  EXPECT_FALSE(can_SetBPS(bus, 800000));
  EXPECT_EQ(ctl.configured_bit_rate(), 10000u);

  struct Case {
    can_bit_time bt;
    const char* message;
  } bad[] = {
      {{1, 0, 3, 9, 9, 9, 9}, "can_SetBitTime: 'ckdiv' error.\n"},  // checked first
      {{1, 0, 130, 1, 1, 1, 1}, "can_SetBitTime: 'ckdiv' error.\n"},
      {{1, 0, 2, 5, 9, 9, 9}, "can_SetBitTime: 'sjw' error.\n"},
      {{1, 0, 2, 1, 9, 9, 9}, "can_SetBitTime: 'prog' error.\n"},
      {{1, 0, 2, 1, 1, -1, 9}, "can_SetBitTime: 'ps1' error.\n"},
      {{1, 0, 2, 1, 1, 1, 9}, "can_SetBitTime: 'ps2' error.\n"},
  };
  for (Case& c : bad) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(can_SetBitTime(bus, &c.bt));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(m().port_read(base + 0x08, 4), 0x0777u);  // nothing written
  }
  can_bit_time top = {0, 1, 128, 0, 0, 1, 1};
  EXPECT_TRUE(can_SetBitTime(bus, &top));
  EXPECT_EQ(m().port_read(base + 0x04, 4), 63u);
  EXPECT_EQ(m().port_read(base + 0x08, 4), 0x8000u | 3 << 12 | 7);  // 0 written as all ones
  can_Close(bus);
}

TEST_F(CanTest, ErrorCodesStoringAndTheHandler) {
  sim::CanTestPeer peer(board_.can_bus(), 1000000);
  can_bus* bus = start();
  static int handler_calls;
  handler_calls = 0;
  can_SetCANErrorHandler(bus, [](can_bus*) { ++handler_calls; });

  // The second message goes out of the buffer after the first one's and
  // meets a stuff error once; the error code names that buffer (bits 7..6).
  int seen = 0;
  board_.can_bus().jam([&](const CanFrame&) -> std::optional<sim::CanError> {
    return ++seen == 2 ? std::optional(sim::CanError::kStuff) : std::nullopt;
  });
  m().trace_ports(true);
  can_Send(bus, "ab", 1);
  m().trace_ports(false);
  int first = -1;  // the buffer the first message went to
  for (const auto& c : m().port_trace())
    if (c.kind == sim::BusCycle::kOut && first < 0)
      for (int b = 0; b < 3; ++b)
        if (c.port == bus->io_addr + 0x40 + 0x10 * b) first = b;
  ASSERT_GE(first, 0);
  auto buffer_code = [](int b) { return uint8_t(0x40 * (b % 3 + 1)); };
  can_Send(bus, "b", 1);
  can_FlushWFIFO(bus);
  EXPECT_EQ(peer.frames_received().size(), 2u);  // retransmitted on its own
  EXPECT_EQ(can_GetERROR(bus), buffer_code(first + 1) | uint8_t(sim::CanError::kStuff));
  EXPECT_EQ(can_GetERROR(bus), 0);  // read and cleared
  EXPECT_EQ(handler_calls, 1);

  // With storing on, every code is queued.
  board_.can_bus().jam(nullptr);
  can_EnableStoreERROR(bus);
  peer.set_bit_rate(500000);  // a listener at another rate ruins every frame
  can_Send(bus, "c", 1);
  run_ms(1);
  peer.set_bit_rate(1000000);
  can_FlushWFIFO(bus);
  // The next buffer took the third message; the other-rate listener's
  // error flags showed as bit errors to the sender.
  EXPECT_EQ(can_GetERROR(bus), buffer_code(first + 2) | uint8_t(sim::CanError::kBit));
  EXPECT_GE(handler_calls, 2);
  while (can_GetERROR(bus) != 0) {
  }
  // A receive error is reported as its code alone.
  board_.can_bus().inject_error_frame();
  run_ms(1);
  uint8_t rx = can_GetERROR(bus);
  EXPECT_EQ(rx, uint8_t(sim::CanError::kForm));
  can_DisableStoreERROR(bus);
  can_Close(bus);
}

TEST_F(CanTest, ErrorStatesUpToBusOff) {
  sim::CanTestPeer peer(board_.can_bus(), 1000000);
  can_bus* bus = start();
  static int busoff_calls;
  busoff_calls = 0;
  can_SetCANBusOfHandler(bus, [](can_bus*) { ++busoff_calls; });
  EXPECT_TRUE(can_SetEWLimit(bus, 16));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(can_SetEWLimit(bus, 256));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "can_SetEWLimit: 'ewl' error.\n");

  board_.can_bus().jam([](const CanFrame&) { return std::optional(sim::CanError::kBit); });
  can_Send(bus, "x", 1);
  std::vector<int> states;
  for (int i = 0; i < 1000 && !board_.can()->bus_off(); ++i) {
    m().run_for(10 * sim::kMicro);
    int s = can_GetSTAT(bus);
    if (s != 0 && (states.empty() || states.back() != s)) states.push_back(s);
  }
  EXPECT_EQ(states, (std::vector<int>{1, 2, 3}));  // warning at 16, passive at 128, bus off
  EXPECT_EQ(busoff_calls, 1);
  // Bus-off is reported to the caller: nothing is queued, nothing waits.
  EXPECT_EQ(can_QueryTxQueue(bus), 0);
  EXPECT_EQ(can_Send(bus, "abcdefghij", 10), 0);
  EXPECT_EQ(can_QueryTxQueue(bus), 0);
  can_FlushWFIFO(bus);  // returns: the controller cannot send
  EXPECT_TRUE(board_.can()->bus_off());
  EXPECT_TRUE(board_.can()->recovering()) << "the refused send restarted the controller";
  EXPECT_EQ(can_GetSTAT(bus), 0);

  // The jamming stops: after the recovery sequence the controller is back,
  // and what is sent now reaches the peer.
  board_.can_bus().jam(nullptr);
  EXPECT_EQ(can_Send(bus, "abc", 3), 3);
  can_FlushWFIFO(bus);
  EXPECT_FALSE(board_.can()->bus_off());
  EXPECT_EQ(board_.can()->tec(), 0u);
  run_ms(1);
  ASSERT_EQ(peer.frames_received().size(), 1u);
  EXPECT_EQ(peer.frames_received()[0].dlc, 3);
  can_Close(bus);
}

// Still jammed after the restart: the controller goes bus-off again, the
// flush ends, and the next send is refused again.
TEST_F(CanTest, BusOffAgainWhileTheBusStaysJammed) {
  sim::CanTestPeer peer(board_.can_bus(), 1000000);
  can_bus* bus = start();
  board_.can_bus().jam([](const CanFrame&) { return std::optional(sim::CanError::kBit); });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(can_Send(bus, "x", 1), 1);
    can_FlushWFIFO(bus);
    EXPECT_EQ(can_GetSTAT(bus), 3);
    EXPECT_TRUE(board_.can()->bus_off());
    EXPECT_EQ(can_Send(bus, "y", 1), 0);
  }
  board_.can_bus().jam(nullptr);
  can_Close(bus);
}

// A remote message carries no data bytes, so sending remote messages
// consumes none, however the call ends: all queued, cut short by bus-off
// while it waited for room, or by its time-out on a queue that stays full.
TEST(CanSend, RemoteMessagesConsumeNoBytesWhateverEndsTheSend) {
  enum class End { kQueued, kBusOff, kTimeOut };
  struct Case {
    int kind;
    End end;
  };
  for (const Case c : {Case{2, End::kQueued}, Case{2, End::kBusOff}, Case{3, End::kBusOff}, Case{2, End::kTimeOut},
                       Case{3, End::kTimeOut}, Case{0, End::kTimeOut}}) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", end " << int(c.end));
    sim::Board board(sim::BoardConfig{.model = 51});
    std::optional<sim::CanTestPeer> peer;
    // A peer acknowledges; a jammed bus drives the controller bus-off; alone
    // on the bus nothing is acknowledged and the controller keeps trying.
    if (c.end != End::kTimeOut) peer.emplace(board.can_bus(), 1000000);
    if (c.end == End::kBusOff) board.can_bus().jam([](const CanFrame&) { return std::optional(sim::CanError::kBit); });
    can_bus* bus = CreateCANBus(0);
    ASSERT_NE(bus, nullptr);
    ASSERT_TRUE(can_Init(bus, 0));
    ASSERT_TRUE(can_SetBPS(bus, 1000000));
    can_SetTimeOut(bus, 50);
    can_SetTxControl(bus, c.kind, 0x123);
    // More messages than the queue holds: the send has to wait for room.
    const int length = c.end == End::kQueued ? 40 : 8 * 400;
    std::vector<char> data(size_t(length), 'r');
    const int n = can_Send(bus, data.data(), length);
    if (c.kind == 0) {
      // Data messages: the bytes of the messages queued before the time-out.
      EXPECT_GT(n, 0);
      EXPECT_LT(n, length);
      EXPECT_EQ(n % 8, 0);
    } else {
      EXPECT_EQ(n, 0);
    }
    if (c.end == End::kBusOff) EXPECT_TRUE(board.can()->bus_off());
    board.can_bus().jam(nullptr);
    can_Close(bus);
  }
}

TEST_F(CanTest, AloneOnTheBusAFrameIsNeverAcknowledged) {
  can_bus* bus = start();
  can_Send(bus, "x", 1);
  run_ms(20);
  EXPECT_EQ(can_GetERROR(bus), 0x40 | uint8_t(sim::CanError::kAck));
  EXPECT_EQ(can_GetSTAT(bus), 2);  // error passive, but never bus off
  EXPECT_FALSE(board_.can()->bus_off());
  EXPECT_EQ(can_QueryTxQueue(bus), 0);
  can_Close(bus);
}

// Bytes a call has stored are reported even when the time-out ends it, and
// a remote message behind them is left for the next call.
TEST_F(CanTest, ReceiveReportsTheBytesStoredBeforeATimeOut) {
  sim::CanTestPeer peer(board_.can_bus(), 1000000);
  can_bus* bus = start();
  can_SetTimeOut(bus, 50);
  peer.send(frame(0x100, {1, 2, 3, 4, 5, 6, 7, 8}));
  run_ms(2);
  uint8_t buf[16] = {};
  EXPECT_EQ(can_Receive(bus, buf, 12), 8);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  peer.send(frame(0x101, {9, 10}));
  peer.send(frame(0x102, {}, false, true));
  run_ms(2);
  EXPECT_EQ(can_Receive(bus, buf, 12), 2);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(can_QueryRxQueue(bus), 1);  // the remote message waits
  EXPECT_EQ(can_Receive(bus, buf, 12), 0);
  EXPECT_EQ(can_QueryRxQueue(bus), 0);
  can_Close(bus);
}

}  // namespace
