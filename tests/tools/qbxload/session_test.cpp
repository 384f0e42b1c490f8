// qbxload's session against a fake board on a real pty pair: the main paths,
// every error bit, and a board that misbehaves (wrong checksum, short packet,
// nothing at all, hang-up): each ends in a clear error, never in a hang.
#include "tools/qbxload/session.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tools/qbxload/fake_board.h"
#include "tools/qbxload/interrupt.h"
#include "tools/qbxload/serial_port.h"

namespace proto = qbx::protocol;
using qbxload::ExitCode;
using qbxload::Session;
using qbxload::Step;
using qbxload::testing::FakeBoard;
using namespace std::chrono_literals;

namespace {

proto::Bytes pattern(std::size_t n) {
  proto::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  return b;
}

proto::Bytes wire(const Step& s) {
  proto::Bytes out = s.header;
  const proto::Bytes body = qbxload::body_bytes(s);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Link {
  explicit Link(FakeBoard& board, std::chrono::milliseconds settle = 0ms) {
    auto f = qbxload::SerialPort::open(board.port(), port, settle);
    if (f) ADD_FAILURE() << f->message;
  }
  qbxload::SerialPort port;
};

}  // namespace

TEST(QbxloadSession, OneSessionOfEveryKindOfStep) {
  FakeBoard board;
  Link link(board);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stored;
  qbxload::ProgressHooks hooks;
  hooks.storing = [&](std::uint64_t n, std::uint64_t total) { stored.emplace_back(n, total); };
  Session session(link.port, 2s, hooks);

  const proto::Bytes data = pattern(20000);
  const std::vector<Step> steps = {
      qbxload::version_step(proto::PacketType::kLoaderVersion, proto::kMoreFollows),
      qbxload::version_step(proto::PacketType::kBiosVersion, proto::kMoreFollows),
      qbxload::file_step(proto::PacketType::kNamedFile, "notes.txt", data, proto::kMoreFollows),
      qbxload::file_step(proto::PacketType::kUserProgram, "_zembrio.exe", proto::ByteView{}, proto::kMoreFollows),
      qbxload::flash_step(proto::kLastPacket),
  };
  std::vector<std::string> versions;
  for (const Step& s : steps) {
    auto r = session.run(s);
    ASSERT_TRUE(r.ok()) << r.failure->message;
    versions.push_back(r.version);
  }
  EXPECT_EQ(versions[0], "Tarnel 1.0");
  EXPECT_EQ(versions[1], "Beta 0.9");
  // 20000 bytes: "z" for 8192, 8192 and 3616; an empty file earns none.
  EXPECT_EQ(stored, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));

  board.stop();
  ASSERT_EQ(board.requests().size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(board.requests()[i], wire(steps[i])) << i;
  EXPECT_EQ(board.files().at("notes.txt"), data);
  EXPECT_TRUE(board.files().at("_zembrio.exe").empty());
  EXPECT_TRUE(board.session_ended());
}

TEST(QbxloadSession, RawCommandsEndWithTheOne) {
  for (std::uint8_t command : {proto::kCmdRawUserProgram, proto::kCmdRawBootLoader}) {
    FakeBoard board;
    Link link(board);
    Session session(link.port, 2s);
    const proto::Bytes data = pattern(3 * 8192);
    auto r = session.run(qbxload::raw_step(command, data));
    ASSERT_TRUE(r.ok()) << r.failure->message;
    board.stop();
    const char* name = command == proto::kCmdRawUserProgram ? "_zembrio.exe" : "_qbxboot.exe";
    EXPECT_EQ(board.files().at(name), data);
    EXPECT_EQ(board.requests().at(0), proto::encode_request(command, data));
  }
}

TEST(QbxloadSession, ErrorBitsBecomeWordsAndTheirOwnExitStatus) {
  struct Case {
    std::uint16_t bits;
    ExitCode code;
    const char* words;
  } cases[] = {
      {proto::kErrBadType, ExitCode::kBoardBadType, "does not know packet type 21"},
      {proto::kErrBadName, ExitCode::kBoardBadName, "refused the name \"a.bin\": it is not a valid DOS name"},
      {proto::kErrFileOpen, ExitCode::kBoardFileOpen, "temporary file"},
      {proto::kErrFileWrite, ExitCode::kBoardFileWrite, "could not write the whole file"},
      {proto::kErrChecksum, ExitCode::kBoardChecksum, "rejected the checksum"},
      {0x0008, ExitCode::kBoardOther, "0x0008"},
  };
  for (const auto& c : cases) {
    FakeBoard board;
    board.fail_with = c.bits;
    Link link(board);
    Session session(link.port, 2s);
    auto r = session.run(qbxload::file_step(proto::PacketType::kNamedFile, "a.bin", pattern(100), 2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure->code, c.code) << c.bits;
    EXPECT_NE(r.failure->message.find(c.words), std::string::npos) << r.failure->message;
  }
}

TEST(QbxloadSession, NoSpaceIsAnsweredBeforeTheBodyAndSendingStops) {
  // A body far larger than the pty can buffer: the board refuses after the
  // header and never reads the body, so the tool must stop sending at once.
  FakeBoard board;
  board.free_space = 4096;
  Link link(board);
  Session session(link.port, 2s);
  auto r = session.run(qbxload::file_step(proto::PacketType::kNamedFile, "big.bin", pattern(1 << 20), 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure->code, ExitCode::kBoardNoSpace);
  EXPECT_NE(r.failure->message.find("no room for this file (1.0 MiB)"), std::string::npos) << r.failure->message;
}

TEST(QbxloadSession, MisbehavingBoardGivesAClearErrorAndNoHang) {
  using B = FakeBoard::Behaviour;
  struct Case {
    B behaviour;
    bool file;  // a file step, else a version query
    ExitCode code;
    const char* words;
  } cases[] = {
      {B::kSilent, false, ExitCode::kTimeout, "awaited the \"H\" that acknowledges the request header"},
      {B::kNoH, true, ExitCode::kTimeout, "no answer from the board within 1 s"},
      {B::kWrongChecksum, true, ExitCode::kBadReply, "status packet has a bad checksum"},
      {B::kWrongChecksum, false, ExitCode::kBadReply, "version packet has a bad checksum"},
      {B::kShortStatus, true, ExitCode::kTimeout, "sent 4 of the 9 bytes of a status packet"},
      {B::kShortStatus, false, ExitCode::kTimeout, "sent 4 of the 41 bytes of a version packet"},
      {B::kGarbage, true, ExitCode::kBadReply, "unexpected byte 0x00"},
      {B::kHangUp, true, ExitCode::kPort, "closed the port"},
      {B::kWrongType, true, ExitCode::kBadReply, "status packet is for type 22"},
      {B::kMissingOne, true, ExitCode::kBadReply, "where the \"1\" that confirms the file is stored was awaited"},
      {B::kExtraChunk, true, ExitCode::kBadReply, "acknowledged more chunks than the 2 the file has"},
      // Each reply has its own deadline, however the board spreads its bytes.
      {B::kTrickle, true, ExitCode::kTimeout, "of the 9 bytes of a status packet, then nothing for 1 s"},
  };
  for (const auto& c : cases) {
    FakeBoard board(c.behaviour);
    Link link(board);
    Session session(link.port, 1s);  // bounds the cases that must time out
    const Step step = c.file ? qbxload::file_step(proto::PacketType::kNamedFile, "a.bin", pattern(10000), 1)
                             : qbxload::version_step(proto::PacketType::kLoaderVersion, 1);
    auto r = session.run(step);
    ASSERT_FALSE(r.ok()) << static_cast<int>(c.behaviour);
    EXPECT_EQ(r.failure->code, c.code) << static_cast<int>(c.behaviour) << ": " << r.failure->message;
    EXPECT_NE(r.failure->message.find(c.words), std::string::npos)
        << static_cast<int>(c.behaviour) << ": " << r.failure->message;
  }
}

TEST(QbxloadSession, OpeningChangesTheRateAndBack) {
  // The board becomes ready only on Set_Line_Coding, which the host sends
  // only on a change of line settings: opening must make one and undo it.
  FakeBoard board;
  Link link(board, 400ms);
  board.stop();
  const termios t = board.line_settings();
  const speed_t final_rate = cfgetospeed(&t);
  EXPECT_EQ(final_rate, B38400) << "the pty's own rate is not back";
  EXPECT_TRUE(board.rates_seen().count(9600)) << "no other rate was set";
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "not raw";
  EXPECT_EQ(t.c_oflag & OPOST, 0u) << "output is translated";
}

// A device that keeps sending ("H", "z" or "1" without end) is read no
// faster than its replies are handled: the step fails at once as a broken
// exchange, long before its time-out, holding a few bytes at most.
TEST(QbxloadSession, BoardThatKeepsSendingFailsAtOnce) {
  using B = FakeBoard::Behaviour;
  for (B behaviour : {B::kFloodH, B::kFloodZ, B::kFloodOne}) {
    for (std::size_t size : {std::size_t(100), std::size_t(20000)}) {
      FakeBoard board(behaviour);
      Link link(board);
      Session session(link.port, 3s);
      const auto start = std::chrono::steady_clock::now();
      auto r = session.run(qbxload::file_step(proto::PacketType::kNamedFile, "small.txt", pattern(size), 1));
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure->code, ExitCode::kBadReply) << r.failure->message;
      EXPECT_LT(took, 2s) << r.failure->message;
    }
  }
}

// One program at a time on a port: a second opener is told that it is in use.
TEST(QbxloadSession, PortIsTakenExclusively) {
  FakeBoard board;
  Link first(board);
  qbxload::SerialPort second;
  auto f = qbxload::SerialPort::open(board.port(), second, 0ms);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->code, ExitCode::kPort);
  EXPECT_NE(f->message.find("is in use by another program"), std::string::npos) << f->message;
  first.port.close();
  EXPECT_FALSE(qbxload::SerialPort::open(board.port(), second, 0ms)) << "free again once closed";
}

// Ctrl-C in the middle of a framed body: the rest goes out as zeros with
// "last packet" and a checksum that cannot match, so the board drops the
// request, stores nothing and ends its session. A raw body cannot be
// spoilt that way: the tool leaves at once and says the board waits.
TEST(QbxloadSession, InterruptMidBody) {
  for (bool raw : {false, true}) {
    qbxload::clear_interrupts();
    FakeBoard board;
    board.stall_body_at = 100000;
    Link link(board);
    std::vector<std::string> notices;
    qbxload::ProgressHooks hooks;
    hooks.notice = [&](const std::string& n) { notices.push_back(n); };
    Session session(link.port, 5s, hooks);
    const proto::Bytes data = pattern(1 << 20);
    std::thread user([&] {
      board.wait_until_stalled();
      qbxload::note_interrupt();
      std::this_thread::sleep_for(300ms);
      board.resume();
    });
    const Step step = raw ? qbxload::raw_step(proto::kCmdRawUserProgram, data)
                          : qbxload::file_step(proto::PacketType::kNamedFile, "big.bin", data, proto::kMoreFollows);
    auto r = session.run(step);
    user.join();
    qbxload::clear_interrupts();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure->code, ExitCode::kInterrupted);
    if (raw) {
      EXPECT_NE(r.failure->message.find("the board waits for the rest"), std::string::npos) << r.failure->message;
      continue;
    }
    EXPECT_NE(r.failure->message.find("the board dropped the request and ended its session"), std::string::npos)
        << r.failure->message;
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("broken checksum"), std::string::npos) << notices[0];
    board.stop();
    EXPECT_TRUE(board.files().empty());
    EXPECT_TRUE(board.session_ended());
    const proto::Bytes sent = board.requests().at(0);
    ASSERT_EQ(sent.size(), wire(step).size());
    EXPECT_EQ(sent[sent.size() - 2], proto::kLastPacket);
    EXPECT_NE(proto::checksum(proto::ByteView(sent).subspan(5, sent.size() - 6)), sent.back());
  }
}

// Bodies are read from their files as they go out. A file that shrinks
// half-way cannot be finished honestly: the request is ended with a broken
// checksum so that the board stores nothing, and the failure says why.
TEST(QbxloadSession, FileReadAsItIsSentAndOneThatShrinks) {
  const std::string path = ::testing::TempDir() + "qbxload-stream.bin";
  const proto::Bytes data = pattern(300000);
  for (bool shrink : {false, true}) {
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_TRUE(f);
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
    std::shared_ptr<qbxload::InputFile> file;
    ASSERT_FALSE(qbxload::InputFile::open(path, file));
    const Step step = qbxload::file_step(proto::PacketType::kNamedFile, "s.bin", file, proto::kLastPacket);
    if (shrink) {
      ASSERT_EQ(::truncate(path.c_str(), 100000), 0);
    }
    FakeBoard board;
    Link link(board);
    Session session(link.port, 2s);
    auto r = session.run(step);
    board.stop();
    if (!shrink) {
      ASSERT_TRUE(r.ok()) << r.failure->message;
      EXPECT_EQ(board.files().at("s.bin"), data);
      EXPECT_EQ(board.requests().at(0), wire(qbxload::file_step(proto::PacketType::kNamedFile, "s.bin", data, 1)));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure->code, ExitCode::kLocalFile);
    EXPECT_NE(r.failure->message.find("shrank while it was sent (100000 of 300000 bytes read)"), std::string::npos)
        << r.failure->message;
    EXPECT_NE(r.failure->message.find("the board dropped the request"), std::string::npos) << r.failure->message;
    EXPECT_TRUE(board.files().empty());
  }
  std::remove(path.c_str());
}
