// The upload session as the host sees it: every packet type with its
// acknowledgements and replies, byte for byte, and the ends of a session.
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/boot_fixture.h"
#include "sim/board_program/user_program.h"

namespace boot_test {
namespace {

using sim::kMilli;
using sim::kSecond;

// Builds the five-byte packet header by hand: the command, then the length with its lowest byte
// first. A length field of 0xF0000010 goes out as 10 00 00 F0. Each cast keeps the low eight bits
// of the shifted value.
Bytes header(uint8_t command, uint32_t length_field) {
  return {command, uint8_t(length_field), uint8_t(length_field >> 8), uint8_t(length_field >> 16),
          uint8_t(length_field >> 24)};
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// 20000 bytes are two full chunks of 8192 and a rest of 3616, hence three "z". The
// acknowledgements are spelled out here rather than taken from stored_acks(), so this test also
// pins the literal bytes that the helper stands for elsewhere.
TEST_F(SessionTest, FileOf20000BytesIsStoredInThreeChunks) {
  const Bytes data = pattern(20000);
  const Bytes expected = cat({text("zzz1"), status(QBX_TYPE_NAMED_FILE, 0)});
  HostScript& h = session().send(file_packet(QBX_TYPE_NAMED_FILE, "data.bin", data, 1)).await(expected.size());
  Outcome out = run();

  EXPECT_EQ(h.received(), expected);
  EXPECT_EQ(get("data.bin"), data);
  EXPECT_FALSE(exists(QBX_TEMP_FILE));
  EXPECT_TRUE(reported("stored data.bin (20000 bytes)"));
  // The last packet ends the session at once: the user program follows.
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
  // Index size() - 1 is the last byte of the status packet. The limit of one second is far below
  // the quiet window of 8 s, so a session that merely timed out would fail here.
  EXPECT_LT(board_->machine().now() - h.arrival(expected.size() - 1), kSecond);
}

TEST_F(SessionTest, ChunkBoundaries) {
  // Sizes around the chunk: one "z" per started 8192 bytes, none for an
  // empty file.
  const size_t sizes[] = {0, 1, 8191, 8192, 8193, 16384};
  // All six requests go out back to back in one session, so each body must end exactly where its
  // length says or the next header is misread. Only the last one carries 1 instead of
  // kMoreFollows; an earlier 1 would end the session with files outstanding.
  Bytes requests, expected;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    uint8_t more = i + 1 < std::size(sizes) ? proto::kMoreFollows : 1;
    requests = cat({requests, file_packet(QBX_TYPE_NAMED_FILE, "f" + std::to_string(i), pattern(sizes[i], i), more)});
    // The "z" counts for the six sizes are 0, 1, 1, 1, 2 and 2: 8192 still fits one chunk, 8193
    // starts a second, and 16384 fills two without starting a third.
    expected = cat({expected, stored_acks(sizes[i]), status(QBX_TYPE_NAMED_FILE, 0)});
  }
  HostScript& h = session().send(requests).await(expected.size());
  run();
  EXPECT_EQ(h.received(), expected);
  for (size_t i = 0; i < std::size(sizes); ++i) EXPECT_EQ(get("f" + std::to_string(i)), pattern(sizes[i], i));
}

TEST_F(SessionTest, VersionQueries) {
  // First line only, CR LF read as a newline that is kept.
  put_text(QBX_BIOS_VERSION_FILE, "1.2\r\nsecond line\r\n");
  HostScript& h = session();
  // The await() counts are running totals over the session, 41 bytes per answer. Waiting for 82
  // before the file is removed matters: the second query must have been answered from the file,
  // and the third must find it gone.
  h.send(query(QBX_TYPE_LOADER_VERSION, proto::kMoreFollows))
      .await(41)
      .send(query(QBX_TYPE_BIOS_VERSION, proto::kMoreFollows))
      .await(82)
      .then([this] { std::filesystem::remove(drive_ / QBX_BIOS_VERSION_FILE); })
      .send(query(QBX_TYPE_BIOS_VERSION, 1))
      .await(123);
  Outcome out = run();
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);

  const Bytes& r = h.received();
  ASSERT_EQ(r.size(), 123u);
  // The first answer byte for byte: nothing has been in the buffer before.
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 41), proto::encode_version_packet(QBX_TYPE_LOADER_VERSION, "Tarnel 1.0", 0));

  // The decoder takes one byte at a time and reports a reply when a packet is complete, so the
  // three answers are split without relying on the 41-byte size. std::get throws if a reply is of
  // another kind.
  proto::ReplyDecoder dec;
  std::vector<proto::VersionPacket> got;
  for (uint8_t b : r) {
    auto res = dec.push(b);
    ASSERT_NE(res.kind, proto::ReplyDecoder::Result::Kind::kError) << res.error;
    if (res.kind == proto::ReplyDecoder::Result::Kind::kReply) got.push_back(std::get<proto::VersionPacket>(res.reply));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].type, QBX_TYPE_BIOS_VERSION);
  EXPECT_EQ(got[1].text(), "1.2\n");
  // Index 4 held the "e" of "Tarnel 1.0" in the first answer, so a zero here shows that the
  // shorter text was terminated.
  EXPECT_EQ(got[1].field[4], 0);  // three characters, the newline and the NUL
  EXPECT_EQ(got[1].err_flags, 0);
  // With the version file removed the board answers with a fixed text instead of an error or the
  // previous line.
  EXPECT_EQ(got[2].text(), "Beta 0.9");
}

TEST_F(SessionTest, LongAndEmptyBiosVersionLines) {
  // A line longer than the field is cut to 31 characters; an empty file
  // gives an empty text, not what an earlier query left behind.
  put_text(QBX_BIOS_VERSION_FILE, std::string(40, 'V') + "\r\n");
  HostScript& h = session();
  h.send(query(QBX_TYPE_BIOS_VERSION, proto::kMoreFollows))
      .await(41)
      .then([this] { put_text(QBX_BIOS_VERSION_FILE, ""); })
      .send(query(QBX_TYPE_BIOS_VERSION, 1))
      .await(82);
  run();
  const Bytes& r = h.received();
  ASSERT_EQ(r.size(), 82u);
  // The text starts at offset 6 of an answer. The string is built up to the first NUL, so equality
  // also proves that the terminator directly follows the 31st character.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[6])), std::string(31, 'V'));
  // Offset 47 is the first text byte of the second answer; a leftover of the first would show as
  // "V".
  EXPECT_EQ(r[41 + 6], 0);
}

TEST_F(SessionTest, LengthFieldIgnoresTopFourBits) {
  Bytes body = proto::encode_framed_body(QBX_TYPE_LOADER_VERSION, {}, 1);
  // Only the low 28 bits may count as the length. Were the top four used, the board would wait for
  // a body of almost 4 GiB and the reply would not come. Command 0x00 asks for no "H", so the
  // answer is the version packet alone.
  HostScript& h = session().send(cat({header(0x00, 0xF0000000u | uint32_t(body.size())), body})).await(41);
  run();
  EXPECT_EQ(h.received(), proto::encode_version_packet(QBX_TYPE_LOADER_VERSION, "Tarnel 1.0", 0));
}

TEST_F(SessionTest, HeaderAckOnlyOnceFiveBytesWait) {
  Bytes request = query(QBX_TYPE_LOADER_VERSION, 1, proto::kCmdFramedAck);
  HostScript& h = session();
  // Starts as true so that the test also fails if the script never reaches the step that samples
  // it.
  bool early = true;
  h.send(Bytes(request.begin(), request.begin() + 4))
      .pause(200 * kMilli)
      .then([&] { early = !h.received().empty(); })
      .send(Bytes(request.begin() + 4, request.end()))
      .await(42);
  // The script's steps run inside run(), so the locals they capture by reference must live until
  // it returns.
  run();
  EXPECT_FALSE(early) << "an answer came before the header was whole";
  EXPECT_EQ(h.received(), cat({text("H"), proto::encode_version_packet(QBX_TYPE_LOADER_VERSION, "Tarnel 1.0", 0)}));
}

TEST_F(SessionTest, SeveralPacketsInOneSessionThenTheNewUserProgram) {
  // The two sizes give different acknowledgements, "z1" for 3000 bytes and "zz1" for 12345, so
  // answers in the wrong order would show.
  const Bytes tool = pattern(3000, 7), program = pattern(12345, 8);
  const Bytes expected = cat({stored_acks(tool.size()), status(QBX_TYPE_NAMED_FILE, 0),
                              proto::encode_version_packet(QBX_TYPE_LOADER_VERSION, "Tarnel 1.0", 0),
                              stored_acks(program.size()), status(QBX_TYPE_USER_PROGRAM, 0)});
  HostScript& h = session()
                      .send(file_packet(QBX_TYPE_NAMED_FILE, "tool.bin", tool, proto::kMoreFollows))
                      .send(query(QBX_TYPE_LOADER_VERSION, proto::kMoreFollows))
                      .send(file_packet(QBX_TYPE_USER_PROGRAM, "ignored.exe", program, 1))
                      .await(expected.size());
  Outcome out = run();
  EXPECT_EQ(h.received(), expected);
  EXPECT_EQ(get("tool.bin"), tool);
  EXPECT_EQ(get(QBX_USER_PROGRAM), program);
  // For this packet type the name in the packet is not used: the data goes to QBX_USER_PROGRAM.
  EXPECT_FALSE(exists("ignored.exe"));
  ASSERT_EQ(out.end, Outcome::End::kUserProgram);
  // Size and checksum are those of the program that was started, which shows that the upload ran
  // and not the program present before. The assertion above must come first, as started is only
  // meaningful after a start.
  EXPECT_EQ(out.started->size, program.size());
  EXPECT_EQ(out.started->crc, sim::board_program::crc32(program));
}

TEST_F(SessionTest, NamedFileReplacesAnExistingOne) {
  // The old file is much longer than the new one, so writing over it without dropping the rest
  // would leave a tail behind.
  put("conf.txt", pattern(50000, 3));
  const Bytes fresh = pattern(100, 4);
  HostScript& h = session().send(file_packet(QBX_TYPE_NAMED_FILE, "conf.txt", fresh, 1)).await(2 + 9);
  run();
  EXPECT_EQ(h.received(), cat({stored_acks(100), status(QBX_TYPE_NAMED_FILE, 0)}));
  EXPECT_EQ(get("conf.txt"), fresh);
}

TEST_F(SessionTest, QuietWindowEndsTheSession8000msAfterTheLastActivity) {
  HostScript& h = session().send(query(QBX_TYPE_LOADER_VERSION, proto::kMoreFollows)).await(41);
  Outcome out = run();
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
  // The reply restarts the window; the end adds 100 ms for the last bytes.
  sim::Nanos quiet = board_->machine().now() - h.arrival(40);
  EXPECT_GE(quiet, 7900 * kMilli);
  EXPECT_LE(quiet, 8400 * kMilli);
}

TEST_F(SessionTest, BodyCutShortEndsWithoutReply) {
  Bytes request = file_packet(QBX_TYPE_NAMED_FILE, "half.bin", pattern(5000), 1);
  // 2000 bytes are less than one chunk, so not even the first "z" is due and the host must receive
  // nothing at all.
  HostScript& h = session().send(Bytes(request.begin(), request.begin() + 2000));
  Outcome out = run();
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
  EXPECT_TRUE(h.received().empty());
  EXPECT_FALSE(exists("half.bin"));
}

TEST_F(BootTest, WithoutUserProgramTheSessionNeverTimesOut) {
  board();
  // The pause of 30 s is well over the quiet window that would end a session on a board with a
  // user program. The query's final 1 then ends this one, since no timeout will.
  HostScript& h = host().connect().pause(30 * kSecond).send(query(QBX_TYPE_LOADER_VERSION, 1)).await(41);
  Outcome out = run();
  EXPECT_EQ(h.received().size(), 41u);
  EXPECT_GE(board_->machine().now() - started_at_, 30 * kSecond);
  EXPECT_EQ(out.end, Outcome::End::kReturned);  // no program to start
}

// Raw commands: "z" per chunk and "1", no status packet, then the start.
TEST_F(SessionTest, RawUserProgram) {
  const Bytes program = pattern(20000, 11);
  HostScript& h = session().send(raw(QBX_CMD_RAW_USER, program)).await(4);
  Outcome out = run();
  EXPECT_EQ(h.received(), text("zzz1"));
  EXPECT_EQ(get(QBX_USER_PROGRAM), program);
  ASSERT_EQ(out.end, Outcome::End::kUserProgram);
  EXPECT_EQ(out.started->crc, sim::board_program::crc32(program));
}

TEST_F(BootTest, RawUserProgramOnAnEmptyDrive) {
  board();
  const Bytes program = pattern(100, 12);
  // The drive holds no program at power-on, so the one started at the end can only be the upload.
  HostScript& h = host().connect().send(raw(QBX_CMD_RAW_USER, program)).await(2);
  Outcome out = run();
  EXPECT_EQ(h.received(), text("z1"));
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
  EXPECT_EQ(get(QBX_USER_PROGRAM), program);
}

struct LoaderCase {
  const char* name;
  bool raw;
  bool user_program;
};
// GoogleTest finds this overload by its name and prints the case name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

class LoaderReplacement : public BootTest, public ::testing::WithParamInterface<LoaderCase> {};

// The boot loader replaced: the user program follows when there is one,
// otherwise the machine is reset through the keyboard controller.
TEST_P(LoaderReplacement, StartsTheUserProgramOrResets) {
  const LoaderCase& c = GetParam();
  put(QBX_BOOT_LOADER, pattern(777, 1));
  BootBoardConfig cfg;
  // With a user program on the drive a session opens only on request; without this the board would
  // start the program at once.
  cfg.request = true;
  if (c.user_program)
    board_with_user_program(cfg);
  else
    board(cfg);
  const Bytes loader = pattern(9000, 21);
  // 9000 bytes take two chunks, so the raw form expects "zz1" and the framed form adds a status
  // packet.
  Bytes expected = stored_acks(loader.size());
  if (!c.raw) expected = cat({expected, status(QBX_TYPE_LOADER, 0)});
  HostScript& h = host()
                      .connect()
                      .send(c.raw ? raw(QBX_CMD_RAW_LOADER, loader) : file_packet(QBX_TYPE_LOADER, "x", loader, 1))
                      .await(expected.size());
  Outcome out = run();
  EXPECT_EQ(h.received(), expected);
  EXPECT_EQ(get(QBX_BOOT_LOADER), loader);
  if (c.user_program) {
    EXPECT_EQ(out.end, Outcome::End::kUserProgram);
    EXPECT_EQ(board_->kbc().resets(), 0u);
  } else {
    EXPECT_EQ(out.end, Outcome::End::kReset);
    EXPECT_EQ(board_->kbc().resets(), 1u);
    EXPECT_TRUE(reported("reset"));
  }
}

// The last argument turns the case name into the test's suffix, so the names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Boot, LoaderReplacement,
                         ::testing::Values(LoaderCase{"framed_with_user_program", false, true},
                                           LoaderCase{"framed_without_user_program", false, false},
                                           LoaderCase{"raw_with_user_program", true, true},
                                           LoaderCase{"raw_without_user_program", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, BiosFlashRunsTheToolOnTheUploadedImage) {
  const Bytes tool = pattern(5000, 31), image = pattern(64 * 1024, 32);
  const Bytes expected = cat({stored_acks(tool.size()), status(QBX_TYPE_NAMED_FILE, 0), stored_acks(image.size()),
                              status(QBX_TYPE_NAMED_FILE, 0), status(QBX_TYPE_FLASH_BIOS, 0)});
  // The order matters: the flash command carries no data and works on the tool and the image
  // already stored, so both uploads come first and keep the session open with kMoreFollows.
  HostScript& h = session()
                      .send(file_packet(QBX_TYPE_NAMED_FILE, QBX_FLASH_TOOL, tool, proto::kMoreFollows))
                      .send(file_packet(QBX_TYPE_NAMED_FILE, QBX_BIOS_IMAGE, image, proto::kMoreFollows))
                      .send(query(QBX_TYPE_FLASH_BIOS, 1))
                      .await(expected.size());
  Outcome out = run();
  EXPECT_EQ(h.received(), expected);
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
  // The image is in the board's flash; both files are gone from the drive.
  std::ifstream flash(dir_ / "drive.bios.rom", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(flash), {}), image);
  EXPECT_FALSE(exists(QBX_FLASH_TOOL));
  EXPECT_FALSE(exists(QBX_BIOS_IMAGE));
  EXPECT_TRUE(reported("run rombex.exe w coreboot.rom"));
  EXPECT_TRUE(reported("flash coreboot.rom -> "));
}

// A file that cannot be opened yields an empty vector, not an error; the size check in the test
// below catches that.
Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// With the board's option to run user programs, a program built for the
// board runs in the boot loader's place; anything else is refused and main
// sees the failed start.
TEST_F(BootTest, RunUserProgramOnlyForProgramsBuiltForTheBoard) {
  struct Case {
    const char* what;
    Bytes program;
    Outcome::End end;
    int status;
  };
  const Case cases[] = {
      {"board program", file_bytes(QBX_TEST_USER_PROGRAM), Outcome::End::kUserProgram, 7},
      {"DOS program", cat({text("MZ"), pattern(500)}), Outcome::End::kReturned, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.program.size(), 100u);
    // Each case starts from nothing: report lines or a ran.txt left by the first case would make
    // the second fail. The host script goes before the board it was built on, and the board before
    // its drive directory is removed.
    lines_.clear();
    host_.reset();
    board_.reset();
    std::filesystem::remove_all(drive_);
    std::filesystem::create_directories(drive_);
    put(QBX_USER_PROGRAM, c.program);
    BootBoardConfig cfg;
    cfg.run_user_program = true;
    board(cfg);
    Outcome out = run();
    EXPECT_EQ(out.end, c.end);
    EXPECT_EQ(out.status, c.status);
    bool ran = c.end == Outcome::End::kUserProgram;
    EXPECT_EQ(exists("ran.txt"), ran);
    // Neither text contains the other, as the refusal reads "start of", so exactly one of the two
    // checks expects a match.
    EXPECT_EQ(reported("start _zembrio.exe"), ran);
    EXPECT_EQ(reported("refused start of _zembrio.exe"), !ran);
  }
}

}  // namespace
}  // namespace boot_test
