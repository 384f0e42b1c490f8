// Requests the board refuses: each error bit with its status packet, and
// the end of the session that follows the first error.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include "support/boot_fixture.h"

namespace boot_test {
namespace {

using sim::kMilli;
using sim::kSecond;

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A framed request with a body given byte for byte; the checksum is made
// right unless `bad_sum`.
Bytes framed_raw(Bytes body, bool bad_sum = false) {
  if (!body.empty()) {
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < body.size(); ++i) sum = uint8_t(sum + body[i]);
    body.back() = uint8_t(~sum ^ (bad_sum ? 1 : 0));
  }
  return proto::encode_request(proto::kCmdFramed, body);
}

// type, name, size field, data, more_follows, checksum.
Bytes file_body(uint16_t type, const Bytes& name_field, uint32_t size_field, size_t data_len) {
  Bytes b;
  b.reserve(name_field.size() + data_len + 8);
  b.push_back(uint8_t(type));
  b.push_back(uint8_t(type >> 8));
  for (uint8_t v : name_field) b.push_back(v);
  for (uint8_t v : le32(size_field)) b.push_back(v);
  for (uint8_t v : pattern(data_len)) b.push_back(v);
  b.push_back(proto::kMoreFollows);
  b.push_back(0);
  return b;
}

Bytes name_field(const std::string& name) {
  Bytes f(32, 0);
  std::memcpy(f.data(), name.data(), std::min<size_t>(name.size(), 32));
  return f;
}

struct ErrorCase {
  const char* name;
  Bytes request;
  uint16_t type;   // in the status packet
  uint16_t err;
  std::optional<uint64_t> disk_free = std::nullopt;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

std::vector<ErrorCase> error_cases() {
  Bytes bad_sum_query = query(QBX_TYPE_LOADER_VERSION, proto::kMoreFollows);
  bad_sum_query.back() ^= 0x55;
  Bytes bad_sum_file = file_packet(QBX_TYPE_NAMED_FILE, "never.bin", pattern(100), proto::kMoreFollows);
  bad_sum_file[20] ^= 1;
  return {
      // A fresh session has parsed no type yet: 0.
      {"no_space_for_body", file_packet(QBX_TYPE_NAMED_FILE, "big.bin", pattern(5000), proto::kMoreFollows), 0,
       ERR_NO_SPACE, 4096},
      {"length_taken_as_0x0FFFFFFF", Bytes{0x00, 0xFF, 0xFF, 0xFF, 0x1F}, 0, ERR_NO_SPACE},
      {"type_15", framed_raw({15, 0, proto::kMoreFollows, 0}), 15, ERR_BAD_TYPE},
      {"type_22", framed_raw({22, 0, proto::kMoreFollows, 0}), 22, ERR_BAD_TYPE},
      // The type is checked before the checksum.
      {"type_22_bad_checksum", framed_raw({22, 0, proto::kMoreFollows, 0}, true), 22, ERR_BAD_TYPE},
      {"checksum_query", bad_sum_query, QBX_TYPE_LOADER_VERSION, ERR_CHECKSUM},
      {"checksum_file", bad_sum_file, QBX_TYPE_NAMED_FILE, ERR_CHECKSUM},
      {"name_without_nul", framed_raw(file_body(QBX_TYPE_NAMED_FILE, Bytes(32, 'A'), 10, 10)), QBX_TYPE_NAMED_FILE,
       ERR_BAD_NAME},
      {"name_without_nul_type_20", framed_raw(file_body(QBX_TYPE_USER_PROGRAM, Bytes(32, 'A'), 10, 10)),
       QBX_TYPE_USER_PROGRAM, ERR_BAD_NAME},
      // Bodies too short for what they announce are refused without
      // reading outside them, as a body that fails its checksum.
      {"empty_body", framed_raw({}), 0, ERR_CHECKSUM},
      {"body_of_1", framed_raw({0}), 0, ERR_CHECKSUM},
      {"body_of_3", framed_raw({17, 0, 0}), 0, ERR_CHECKSUM},
      {"file_body_of_37", framed_raw([] {
         Bytes b = {21, 0};
         b.resize(35, 'n');
         b.push_back(proto::kMoreFollows);
         b.push_back(0);
         return b;
       }()),
       QBX_TYPE_NAMED_FILE, ERR_CHECKSUM},
      {"size_field_negative", framed_raw(file_body(QBX_TYPE_NAMED_FILE, name_field("neg.bin"), 0xFFFFFFF0u, 16)),
       QBX_TYPE_NAMED_FILE, ERR_CHECKSUM},
      // The data lies between the size field and the trailer: a file
      // packet holds at least 40 bytes besides its data, and a size that
      // reaches into the trailer or past the body is inconsistent.
      {"file_body_of_39", framed_raw([] {
         Bytes b = {21, 0, 'n', 0};
         b.resize(37, 0);
         b.push_back(proto::kMoreFollows);
         b.push_back(0);
         return b;
       }()),
       QBX_TYPE_NAMED_FILE, ERR_CHECKSUM},
      {"size_field_into_the_checksum", framed_raw(file_body(QBX_TYPE_NAMED_FILE, name_field("long.bin"), 17, 16)),
       QBX_TYPE_NAMED_FILE, ERR_CHECKSUM},
      {"size_field_into_the_trailer", framed_raw(file_body(QBX_TYPE_NAMED_FILE, name_field("long.bin"), 18, 16)),
       QBX_TYPE_NAMED_FILE, ERR_CHECKSUM},
      {"size_field_past_the_body", framed_raw(file_body(QBX_TYPE_NAMED_FILE, name_field("long.bin"), 19, 16)),
       QBX_TYPE_NAMED_FILE, ERR_CHECKSUM},
      {"size_field_huge", framed_raw(file_body(QBX_TYPE_USER_PROGRAM, name_field("x"), 0x7FFFFFFF, 16)),
       QBX_TYPE_USER_PROGRAM, ERR_CHECKSUM},
  };
}

class RefusedRequest : public SessionTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(RefusedRequest, StatusPacketThenEndOfSession) {
  const ErrorCase& c = GetParam();
  BootBoardConfig cfg;
  cfg.board.disk_free = c.disk_free;
  const Bytes expected = status(c.type, c.err);
  // The query behind the refused request is never answered.
  HostScript& h = session(cfg).send(c.request).send(query(QBX_TYPE_LOADER_VERSION, 1)).await(expected.size());
  Outcome out = run();

  EXPECT_EQ(h.received(), expected);
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
  // Ended by the reply, not by the quiet window.
  EXPECT_LT(board_->machine().now() - h.arrival(expected.size() - 1), kSecond);
  for (const char* name : {"big.bin", "never.bin", "neg.bin", "long.bin", QBX_TEMP_FILE}) EXPECT_FALSE(exists(name));
}

INSTANTIATE_TEST_SUITE_P(Boot, RefusedRequest, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, SizeFieldUpToTheTrailerIsStored) {
  // 40 + S bytes: the data ends right before more_follows.
  Bytes body = file_body(QBX_TYPE_NAMED_FILE, name_field("tight.bin"), 16, 16);
  Bytes request = framed_raw(body);
  HostScript& h = session().send(request).await(2 + 9);
  run();
  EXPECT_EQ(h.received(), cat({stored_acks(16), status(QBX_TYPE_NAMED_FILE, 0)}));
  body = Bytes(request.begin() + 5, request.end());
  EXPECT_EQ(get("tight.bin"), Bytes(body.begin() + 38, body.end() - 2));
}

TEST_F(SessionTest, FlashWithOnlyTheToolPresent) {
  put(QBX_FLASH_TOOL, pattern(100));
  HostScript& h = session().send(query(QBX_TYPE_FLASH_BIOS, 1)).await(9);
  run();
  EXPECT_EQ(h.received(), status(QBX_TYPE_FLASH_BIOS, ERR_FILE_OPEN));
  EXPECT_TRUE(exists(QBX_FLASH_TOOL));  // nothing removed
  EXPECT_FALSE(reported("run "));       // the tool did not run
  EXPECT_FALSE(std::filesystem::exists(dir_ / "drive.bios.rom"));
}

TEST_F(SessionTest, WriteFailureLeavesNothingInPlace) {
  put("keep.bin", pattern(10, 1));
  int writes = 0;
  HostScript& h = session();
  board_->set_file_fault([&](sim::FileOp op, uint64_t, const std::string& name) {
    if (op == sim::FileOp::kWrite && name == QBX_TEMP_FILE && ++writes == 2) return sim::FileOpVerdict::kFail;
    return sim::FileOpVerdict::kProceed;
  });
  h.send(file_packet(QBX_TYPE_NAMED_FILE, "keep.bin", pattern(20000), proto::kMoreFollows)).await(1 + 9);
  Outcome out = run();
  // One chunk went out, the second failed: no "1", the old file stays.
  EXPECT_EQ(h.received(), cat({Bytes{'z'}, status(QBX_TYPE_NAMED_FILE, ERR_FILE_WRITE)}));
  EXPECT_EQ(get("keep.bin"), pattern(10, 1));
  EXPECT_FALSE(exists(QBX_TEMP_FILE));
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
}

TEST_F(SessionTest, TemporaryFileThatCannotBeCreated) {
  HostScript& h = session();
  board_->set_file_fault([&](sim::FileOp op, uint64_t, const std::string& name) {
    return op == sim::FileOp::kOpen && name == QBX_TEMP_FILE ? sim::FileOpVerdict::kFail
                                                             : sim::FileOpVerdict::kProceed;
  });
  // A raw command that fails is answered with a status packet of its type.
  h.send(raw(QBX_CMD_RAW_LOADER, pattern(300))).await(9);
  run();
  EXPECT_EQ(h.received(), status(QBX_TYPE_LOADER, ERR_FILE_OPEN));
}

// Names that would reach outside the drive are refused with the bad-name
// bit before anything is written.
class OutsideName : public SessionTest, public ::testing::WithParamInterface<std::string> {};

std::filesystem::path absolute_target() { return "/tmp/qbxboot-abs-" + std::to_string(getpid()); }

TEST_P(OutsideName, NeverCreatesAFileOutsideTheDrive) {
  std::string name = GetParam() == "ABSOLUTE" ? absolute_target().string() : GetParam();
  ASSERT_LT(name.size(), 32u);
  std::filesystem::create_directories(drive_ / "sub");
  HostScript& h =
      session().send(framed_raw(file_body(QBX_TYPE_NAMED_FILE, name_field(name), 100, 100))).await(1 + 9);
  run();
  EXPECT_EQ(h.received(), status(QBX_TYPE_NAMED_FILE, ERR_BAD_NAME));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
  EXPECT_FALSE(std::filesystem::exists(absolute_target()));
  EXPECT_FALSE(exists(QBX_TEMP_FILE));
  // Only what the test put there is left: the user program.
  size_t files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 1u);
}

INSTANTIATE_TEST_SUITE_P(Boot, OutsideName,
                         ::testing::Values("..\\x", "..\\..\\x", "sub\\..\\..\\x", "../x", "C:\\..\\x",
                                           "ABSOLUTE", "CON", ""),
                         [](const auto& info) { return "name" + std::to_string(info.index); });

// Names DOS would refuse, cut or fold into another name, and the boot
// loader's own bookkeeping files: the bad-name bit, nothing written, and a
// file of that name already on the drive stays as it was.
class RefusedName : public SessionTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RefusedName, BadNameBitBeforeAnythingIsWritten) {
  const std::string& name = GetParam();
  ASSERT_LT(name.size(), 32u);
  HostScript& h = session();
  int writes = 0;
  board_->set_file_fault([&](sim::FileOp op, uint64_t, const std::string&) {
    if (op == sim::FileOp::kWrite || op == sim::FileOp::kRemove || op == sim::FileOp::kRename) ++writes;
    return sim::FileOpVerdict::kProceed;
  });
  h.send(framed_raw(file_body(QBX_TYPE_NAMED_FILE, name_field(name), 100, 100))).await(9);
  run();
  EXPECT_EQ(h.received(), status(QBX_TYPE_NAMED_FILE, ERR_BAD_NAME));
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(exists(QBX_TEMP_FILE));
  EXPECT_FALSE(exists("___zbrec.$$$"));
}

INSTANTIATE_TEST_SUITE_P(
    Boot, RefusedName,
    ::testing::Values("___zbtmp.$$$", "___zbrec.$$$", "___ZBREC.$$$", "___ZbTmp.$$$", "_QBXBOOT.old", "..\\..\\x", "CON", "nul.txt",
                      "sub\\com1.bin", "a*.txt", "a?.txt", "\x01x", "a b.txt", "a+b", "a.b.c", ".profile",
                      "averyveryverylongname.binary", "longname.binary", "A:x.txt", "\\x.txt", "x\\", "sub\\\\x"),
    [](const auto& info) { return "name" + std::to_string(info.index); });

// A name DOS accepts but the drive cannot take: its folder is missing (the
// board makes none), or a folder has that name. The upload is refused with
// 0x10 and, since nothing was removed, the drive is left as it was: no
// temporary file, no record.
TEST_F(SessionTest, NameInAMissingFolderOrOfAFolderLeavesTheDriveAsItWas) {
  std::filesystem::create_directories(drive_ / "dir");
  for (const char* name : {"a/b", "sub\\x.txt", "dir", "DIR"}) {
    SCOPED_TRACE(name);
    host_.reset();
    board_.reset();
    const Bytes data = pattern(9000, 7);
    HostScript& h = session().send(file_packet(QBX_TYPE_NAMED_FILE, name, data, 1)).await(2 + 9);
    run();
    EXPECT_EQ(h.received(), cat({Bytes{'z', 'z'}, status(QBX_TYPE_NAMED_FILE, ERR_FILE_OPEN)}));
    std::set<std::string> left;
    for (auto& e : std::filesystem::recursive_directory_iterator(drive_)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"dir", QBX_USER_PROGRAM}));
  }
}

// Short names are stored as given, in any case, also in a folder.
TEST_F(SessionTest, ShortNamesAreStored) {
  std::filesystem::create_directories(drive_ / "sub");
  const Bytes a = pattern(100, 5), b = pattern(200, 6);
  HostScript& h = session()
                      .send(file_packet(QBX_TYPE_NAMED_FILE, "Config.INI", a, proto::kMoreFollows))
                      .send(file_packet(QBX_TYPE_NAMED_FILE, "sub\\x~1!.$a", b, 1))
                      .await(2 * (2 + 9));
  run();
  EXPECT_EQ(h.received(), cat({stored_acks(100), status(QBX_TYPE_NAMED_FILE, 0), stored_acks(200),
                               status(QBX_TYPE_NAMED_FILE, 0)}));
  EXPECT_EQ(get("Config.INI"), a);
  EXPECT_EQ(get("sub/x~1!.$a"), b);
}

// get_prospace: the body may take exactly what the drive and the memory
// allow, one byte more is refused.
TEST_F(SessionTest, BodyEqualToFreeDiskSpaceIsAccepted) {
  BootBoardConfig cfg;
  cfg.board.disk_free = 4 * 4096;
  const Bytes data = pattern(4 * 4096 - proto::kFileDataOffset - proto::kTrailerSize);
  HostScript& h = session(cfg).send(file_packet(QBX_TYPE_NAMED_FILE, "fits.bin", data, 1)).await(3 + 9);
  run();
  EXPECT_EQ(h.received(), cat({stored_acks(data.size()), status(QBX_TYPE_NAMED_FILE, 0)}));
  EXPECT_EQ(get("fits.bin"), data);
}

TEST_F(SessionTest, BodyOneByteOverFreeDiskSpaceIsRefused) {
  BootBoardConfig cfg;
  cfg.board.disk_free = 4 * 4096;
  const Bytes data = pattern(4 * 4096 - proto::kFileDataOffset - proto::kTrailerSize + 1);
  HostScript& h = session(cfg).send(file_packet(QBX_TYPE_NAMED_FILE, "over.bin", data, 1)).await(9);
  run();
  EXPECT_EQ(h.received(), status(0, ERR_NO_SPACE));
  EXPECT_FALSE(exists("over.bin"));
}

// The drive limit comes from C:, or from A: when C: has no free cluster.
struct DriveCase {
  const char* name;
  uint32_t a_clusters, c_clusters;
  uint32_t limit;
};
void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }

class DriveLimit : public SessionTest, public ::testing::WithParamInterface<DriveCase> {};

Bytes header_of(uint32_t length) {
  return {0x00, uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
}

TEST_P(DriveLimit, FullDriveCFallsBackToA) {
  const DriveCase& c = GetParam();
  for (uint32_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra ? "one byte over" : "at the limit");
    host_.reset();
    board_.reset();
    HostScript& h = session();
    board_->board().dos().disk_free_view = [&c](int drive, sim::DiskFree& r) {
      r.avail_clusters = drive == 1 ? c.a_clusters : c.c_clusters;
    };
    h.send(header_of(c.limit + extra));
    run();
    // An accepted length waits for its body until the quiet window ends.
    EXPECT_EQ(h.received(), extra ? status(0, ERR_NO_SPACE) : Bytes{});
  }
}

INSTANTIATE_TEST_SUITE_P(Boot, DriveLimit,
                         ::testing::Values(DriveCase{"c_full_a_has_room", 4, 0, 4 * 4096},
                                           DriveCase{"c_has_room_a_full", 0, 4, 4 * 4096},
                                           DriveCase{"c_decides_over_a", 100, 4, 4 * 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// With 4 MiB installed the memory probe's largest block is 1,600,000 bytes
// (100000 doubled four times; 3,200,000 does not fit).
struct MemoryCase {
  const char* name;
  uint32_t length;
  bool refused;
};
void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

class MemoryLimit : public SessionTest, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(MemoryLimit, LargestProbedBlockIsTheLimit) {
  BootBoardConfig cfg;
  cfg.board.ram_mib = 4;
  const MemoryCase& c = GetParam();
  HostScript& h = session(cfg).send(Bytes{0x00, uint8_t(c.length), uint8_t(c.length >> 8), uint8_t(c.length >> 16),
                                          uint8_t(c.length >> 24)});
  Outcome out = run();
  // An accepted length waits for its body until the quiet window ends.
  EXPECT_EQ(h.received(), c.refused ? status(0, ERR_NO_SPACE) : Bytes{});
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
}

INSTANTIATE_TEST_SUITE_P(Boot, MemoryLimit,
                         ::testing::Values(MemoryCase{"equal", 1600000, false}, MemoryCase{"one_more", 1600001, true},
                                           MemoryCase{"below_first_probe", 100, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace boot_test
