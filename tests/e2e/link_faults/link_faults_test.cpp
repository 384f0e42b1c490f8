// Link faults in the middle of a body: the host resets the bus, suspends
// and resumes it, closes the port (DTR dropped) or the cable comes out, at
// chosen byte offsets of the body. The half-received request must be
// dropped (no partial file under any final name, the old file untouched)
// and a fresh upload afterwards must go through as on a fresh session.
#include <gtest/gtest.h>

#include "support/board_host.h"
#include "qbxboot.h"
#include "sim/usb_host/usb_host.h"
#include "tools/qbxload/protocol.h"

namespace robustness {
namespace {

namespace proto = qbx::protocol;
using sim::board_program::BootBoardConfig;
using sim::board_program::Outcome;

enum class Fault { kBusReset, kSuspendResume, kPortClosed, kCablePulled };

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::kBusReset: return "bus_reset";
    case Fault::kSuspendResume: return "suspend_resume";
    case Fault::kPortClosed: return "port_closed";
    case Fault::kCablePulled: return "cable_pulled";
  }
  return "?";
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes file_request(const std::string& name, const Bytes& data, uint8_t more) {
  return proto::encode_request(proto::kCmdFramedAck,
                               proto::encode_file_body(proto::PacketType::kNamedFile, name, data, more));
}

// Replies to a stored named file: "H", "z" per chunk, "1", status.
Bytes stored_replies(size_t size) {
  Bytes b{proto::kAckHeader};
  b.insert(b.end(), proto::chunk_count(size), proto::kAckChunk);
  b.push_back(proto::kAckStored);
  return cat({b, proto::encode_status_packet(21, 0)});
}

class LinkFault : public ::testing::TestWithParam<std::tuple<Fault, size_t>> {
 protected:
  ScratchDrive drive;
};

TEST_P(LinkFault, DropsTheHalfReceivedRequestAndTakesAFreshUpload) {
  const auto [fault, offset_in_body] = GetParam();
  const Bytes old_data = pattern(5000, 1), big = pattern(20000, 2), fresh = pattern(9000, 3);
  drive.put(QBX_USER_PROGRAM, pattern(800, 4));
  drive.put("keep.bin", old_data);
  const Bytes first = file_request("keep.bin", big, proto::kMoreFollows);
  const size_t body_len = first.size() - proto::kHeaderSize;
  const size_t offset = proto::kHeaderSize + std::min(offset_in_body, body_len - 1);

  BootBoardConfig c;
  c.board.drive = drive.drive();
  c.request = true;
  std::vector<std::string> lines;
  BootBoard bb(c, [&](const std::string& l) { lines.push_back(l); });
  Outcome out;
  Bytes received;
  {
    BoardHost host(bb);
    host.set_deadline(60 * sim::kSecond);
    host.connect().send_cut(first, offset, [] {});
    switch (fault) {
      case Fault::kBusReset: host.bus_reset(); break;
      // A suspend takes the device to the powered state, and the resume
      // does not bring it back: the board is deaf until the program on the
      // host opens the port again and sets the line.
      case Fault::kSuspendResume: host.suspend_resume(20 * sim::kMilli).close_port().connect(); break;
      case Fault::kPortClosed: host.close_port().pause(50 * sim::kMilli).connect(); break;
      case Fault::kCablePulled: host.unplug(300 * sim::kMilli); break;
    }
    host.send(file_request("keep.bin", fresh, proto::kLastPacket));
    out = bb.run(qbxboot_main);
    received = host.received();
  }
  // Only the "H" of the dropped request, then the fresh upload in full.
  EXPECT_EQ(received, cat({Bytes{proto::kAckHeader}, stored_replies(fresh.size())}));
  EXPECT_EQ(drive.get("keep.bin"), fresh);
  EXPECT_FALSE(drive.exists(QBX_TEMP_FILE));
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
  EXPECT_FALSE(drive.outside_changed());
}

// The body's first byte, one in, both sides of the first packet boundary,
// the receive queue's threshold, a chunk boundary, the last byte.
INSTANTIATE_TEST_SUITE_P(
    Body, LinkFault,
    ::testing::Combine(::testing::Values(Fault::kBusReset, Fault::kSuspendResume, Fault::kPortClosed,
                                         Fault::kCablePulled),
                       ::testing::Values(size_t(0), size_t(1), size_t(59), size_t(60), size_t(3072), size_t(8230),
                                         size_t(SIZE_MAX))),
    [](const auto& info) {
      size_t o = std::get<1>(info.param);
      return std::string(fault_name(std::get<0>(info.param))) + "_at_" + (o == SIZE_MAX ? "last" : std::to_string(o));
    });

// A fault between two requests of a session loses nothing: the stored file
// stays, and the next request after the host is back is served.
TEST(LinkFaultBetweenRequests, StoredFileStaysAndTheSessionGoesOn) {
  ScratchDrive drive;
  drive.put(QBX_USER_PROGRAM, pattern(800, 4));
  const Bytes a = pattern(3000, 5), b = pattern(100, 6);
  BootBoardConfig c;
  c.board.drive = drive.drive();
  c.request = true;
  BootBoard bb(c, [](const std::string&) {});
  BoardHost host(bb);
  host.connect()
      .send(file_request("a.bin", a, proto::kMoreFollows))
      .await(stored_replies(a.size()).size())
      .bus_reset()
      .send(file_request("b.bin", b, proto::kLastPacket));
  Outcome out = bb.run(qbxboot_main);
  EXPECT_EQ(host.received(), cat({stored_replies(a.size()), stored_replies(b.size())}));
  EXPECT_EQ(drive.get("a.bin"), a);
  EXPECT_EQ(drive.get("b.bin"), b);
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
}

// The program writes a whole request and closes the port at once, before
// any reply (as "cat file > port" does). The close waits until the bytes
// are out, and the board keeps what arrived: once a program opens the port
// again the request is stored, and a fresh request after it is served.
TEST(LinkFaultClose, WholeRequestThenCloseIsStored) {
  ScratchDrive drive;
  drive.put(QBX_USER_PROGRAM, pattern(800, 4));
  const Bytes big = pattern(40 * 1024, 7), small = pattern(300, 8);
  BootBoardConfig c;
  c.board.drive = drive.drive();
  c.request = true;
  BootBoard bb(c, [](const std::string&) {});
  BoardHost host(bb);
  host.set_deadline(60 * sim::kSecond);
  host.connect()
      .send(file_request("big.bin", big, proto::kMoreFollows))
      .close_port()
      .pause(50 * sim::kMilli)
      .connect()
      .send(file_request("small.bin", small, proto::kLastPacket));
  Outcome out = bb.run(qbxboot_main);
  EXPECT_EQ(drive.get("big.bin"), big);
  EXPECT_EQ(drive.get("small.bin"), small);
  const Bytes last = stored_replies(small.size());
  ASSERT_GE(host.received().size(), last.size());
  EXPECT_EQ(Bytes(host.received().end() - ptrdiff_t(last.size()), host.received().end()), last);
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
  EXPECT_FALSE(drive.exists(QBX_TEMP_FILE));
}

// The same, and nobody opens the port again for a while: the request is
// handled and stored while the port is closed (framed, the session kept
// open; raw, which ends the session and starts the new program). Its
// replies have nobody to go to and are dropped: the next program to open
// the port gets the answer to its own request only.
TEST(LinkFaultClose, WholeRequestThenCloseIsStoredWithoutAReopen) {
  struct Case {
    size_t size;
    bool raw;
  };
  for (const Case c : {Case{2000, false}, Case{8193, false}, Case{20000, false}, Case{300000, false},
                       Case{2000, true}, Case{8193, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.raw ? " bytes raw" : " bytes framed"));
    ScratchDrive drive;
    drive.put(QBX_USER_PROGRAM, pattern(800, 4));
    const Bytes data = pattern(c.size, 9);
    BootBoardConfig cfg;
    cfg.board.drive = drive.drive();
    cfg.request = true;
    BootBoard bb(cfg, [](const std::string&) {});
    BoardHost host(bb);
    host.set_deadline(60 * sim::kSecond);
    size_t before_reopen = 0;
    host.connect()
        .send(c.raw ? proto::encode_request(proto::kCmdRawUserProgram, data)
                    : file_request("big.bin", data, proto::kMoreFollows))
        .close_port()
        .pause(2 * sim::kSecond);
    if (!c.raw) {
      host.then([&] { before_reopen = host.received().size(); })
          .connect()
          .send(proto::encode_request(proto::kCmdFramed,
                                      proto::encode_query_body(proto::PacketType::kLoaderVersion, proto::kLastPacket)))
          .await(1);  // at least the first reply byte, the rest follows before the board ends
    }
    Outcome out = bb.run(qbxboot_main);
    if (c.raw) {
      EXPECT_EQ(drive.get(QBX_USER_PROGRAM), data);
      ASSERT_EQ(out.end, Outcome::End::kUserProgram);
      ASSERT_TRUE(out.started);
      EXPECT_EQ(out.started->size, c.size) << "the new program is started";
    } else {
      EXPECT_EQ(drive.get("big.bin"), data);
      const Bytes after(host.received().begin() + ptrdiff_t(before_reopen), host.received().end());
      EXPECT_EQ(after, proto::encode_version_packet(17, "Tarnel 1.0", 0)) << "only the new program's answer";
    }
    EXPECT_FALSE(drive.exists(QBX_TEMP_FILE));
  }
}

}  // namespace
}  // namespace robustness
