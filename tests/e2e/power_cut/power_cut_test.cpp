// Power cuts during an upload: each kind of upload runs once to count its
// file operations, then again cut after every one of them; the board then
// starts again on the same drive. Whatever the moment, the final name holds
// the complete old file or the complete new one, never a part, and nothing
// beside the drive changes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "commit.h"
#include "support/board_host.h"
#include "e2e/power_cut/power_cut.h"
#include "qbxboot.h"
#include "tools/qbxload/protocol.h"

namespace power_cut {
namespace {

namespace proto = qbx::protocol;
using robustness::BoardHost;
using robustness::Bytes;
using sim::board_program::BootBoard;
using sim::board_program::BootBoardConfig;
using sim::board_program::Outcome;

struct Upload {
  const char* label;
  proto::PacketType type;
  const char* target;
  bool raw = false;  // commands 0x01 and 0x02: the body is the file itself
};

Bytes request_of(const Upload& u, const Bytes& data) {
  if (u.raw)
    return proto::encode_request(
        u.type == proto::PacketType::kLoaderImage ? proto::kCmdRawBootLoader : proto::kCmdRawUserProgram, data);
  return proto::encode_request(proto::kCmdFramedAck, proto::encode_file_body(u.type, u.target, data, proto::kLastPacket));
}

bool is_loader(const Upload& u) { return u.type == proto::PacketType::kLoaderImage; }

// What a child run tells the test.
struct Report {
  uint32_t ops = 0;
  uint8_t cut = 0;
  uint8_t end = 0;  // Outcome::End
  uint64_t started_size = 0;
  uint64_t remove_at = 0, rename_at = 0;  // of the final name, virtual ns
  uint64_t remove_wall = 0, rename_wall = 0;  // the same on the host's clock
};

Bytes to_bytes(const Report& r) {
  Bytes b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

Report from_bytes(const std::optional<Bytes>& b) {
  Report r;
  if (!b || b->size() != sizeof r) {
    ADD_FAILURE() << "the board's child process died";
    return r;
  }
  std::memcpy(&r, b->data(), sizeof r);
  return r;
}

class PowerCutTest : public ::testing::Test {
 protected:
  const Bytes old_program = robustness::pattern(3000, 11);
  const Bytes old_loader = robustness::pattern(4000, 12);
  const Bytes old_named = robustness::pattern(5000, 13);
  const Bytes new_data = robustness::pattern(20000, 14);  // three chunks

  void fresh_drive() const {
    drive.clear_drive();
    drive.put(QBX_USER_PROGRAM, old_program);
    drive.put(QBX_BOOT_LOADER, old_loader);
    drive.put("config.ini", old_named);
  }

  const Bytes& old_of(const Upload& u) const {
    if (u.type == proto::PacketType::kUserProgram) return old_program;
    if (u.type == proto::PacketType::kLoaderImage) return old_loader;
    return old_named;
  }

  BootBoardConfig config(bool request) const {
    BootBoardConfig c;
    c.board.drive = drive.drive();
    c.request = request;
    return c;
  }

  // The upload, with the power cut before file operation `cut`.
  Report upload(const Upload& u, uint64_t cut, DriveModel model) const {
    return from_bytes(in_child([&] {
      Report r;
      std::optional<BootBoard> bb;
      bb.emplace(config(true), [](const std::string&) {});
      PowerCut pc(*bb, cut);
      {
        BoardHost host(*bb);
        host.connect().send(request_of(u, new_data));
        try {
          Outcome out = bb->run(qbxboot_main);
          r.end = uint8_t(out.end);
        } catch (const PowerLoss&) {
        }
      }
      bb.reset();
      pc.settle_drive(model);
      r.cut = pc.cut();
      r.ops = uint32_t(pc.ops().size());
      for (const auto& op : pc.ops()) {
        // The old file leaves its name: removed, or for the boot loader
        // renamed to its second name.
        if ((op.op == sim::FileOp::kRemove || op.op == sim::FileOp::kRename) && op.name == u.target) {
          r.remove_at = op.at;
          r.remove_wall = op.wall_ns;
        }
        if (op.op == sim::FileOp::kRename && op.name == QBX_TEMP_FILE) {
          r.rename_at = op.at;
          r.rename_wall = op.wall_ns;
        }
      }
      return to_bytes(r);
    }));
  }

  // The next power-on, through the board's start-up (which puts the old
  // boot loader back under its name when the cut left it under its second
  // one): no request, so the board starts the user program at once; a host
  // is there in case the board has none and waits for it.
  Report restart(uint64_t cut = PowerCut::kNever) const {
    return from_bytes(in_child([&] {
      Report r;
      std::optional<BootBoard> bb;
      bb.emplace(config(false), [](const std::string&) {});
      PowerCut pc(*bb, cut);
      {
        BoardHost host(*bb);
        host.set_deadline(60 * sim::kSecond);
        host.connect().send(proto::encode_request(
            proto::kCmdFramed, proto::encode_query_body(proto::PacketType::kLoaderVersion, proto::kLastPacket)));
        try {
          Outcome out = bb->run(qbxboot_main);
          r.end = uint8_t(out.end);
          if (out.started) r.started_size = out.started->size;
        } catch (const PowerLoss&) {
        }
      }
      bb.reset();
      pc.settle_drive(DriveModel::kKeepFlushed);
      r.cut = pc.cut();
      r.ops = uint32_t(pc.ops().size());
      return to_bytes(r);
    }));
  }

  // The final name holds the old file or the new one, whole.
  void expect_whole(const Upload& u, const std::string& when) const {
    auto now = drive.get(u.target);
    ASSERT_TRUE(now.has_value()) << u.target << " is missing " << when;
    EXPECT_TRUE(*now == old_of(u) || *now == new_data)
        << u.target << " holds " << now->size() << " bytes that are neither file " << when;
    EXPECT_FALSE(drive.exists(QBX_COMMIT_FILE)) << when;
    EXPECT_FALSE(drive.exists(QBX_LOADER_BACKUP)) << when;
    auto outside = drive.outside_changed();
    EXPECT_FALSE(outside) << *outside << " " << when;
  }

  robustness::ScratchDrive drive;
};

class EveryCut : public PowerCutTest,
                 public ::testing::WithParamInterface<std::tuple<Upload, DriveModel>> {};

TEST_P(EveryCut, LeavesTheOldFileOrTheNewOneWhole) {
  const auto [u, model] = GetParam();
  fresh_drive();
  const Report full = upload(u, PowerCut::kNever, model);
  ASSERT_FALSE(full.cut);
  ASSERT_GT(full.ops, 10u);
  EXPECT_EQ(drive.get(u.target), new_data);
  EXPECT_FALSE(drive.exists(QBX_TEMP_FILE));
  EXPECT_FALSE(drive.exists(QBX_COMMIT_FILE));
  EXPECT_FALSE(drive.exists(QBX_LOADER_BACKUP));
  // The rename is the operation right after the removal.
  ASSERT_GT(full.rename_wall, full.remove_wall);
  ASSERT_GE(full.rename_at, full.remove_at);
  const double window_us = double(full.rename_at - full.remove_at) / double(sim::kMicro);
  const double window_wall_us = double(full.rename_wall - full.remove_wall) / 1000.0;

  int missing_after_cut = 0;
  for (uint64_t k = 0; k < full.ops; ++k) {
    SCOPED_TRACE("cut before file operation " + std::to_string(k) + " of " + std::to_string(full.ops));
    fresh_drive();
    ASSERT_TRUE(upload(u, k, model).cut);
    if (!drive.exists(u.target)) {
      // The moment between the removal of the old file and the rename: the
      // new file is whole in the temporary file and the record names it.
      ++missing_after_cut;
      EXPECT_EQ(drive.get(QBX_TEMP_FILE), new_data);
      EXPECT_TRUE(drive.exists(QBX_COMMIT_FILE));
      // The boot loader is what DOS starts and what reads the record: its
      // old copy waits whole under the second name that the start-up
      // renames back.
      if (is_loader(u)) {
        EXPECT_EQ(drive.get(QBX_LOADER_BACKUP), old_loader);
      }
    }
    const Report next = restart();
    ASSERT_FALSE(next.cut);
    expect_whole(u, "after the restart");
    // With its user program in place the board starts it at once, the new
    // one or the old one.
    EXPECT_EQ(next.end, uint8_t(Outcome::End::kUserProgram));
    if (u.type == proto::PacketType::kUserProgram) {
      EXPECT_TRUE(next.started_size == old_program.size() || next.started_size == new_data.size());
    }
  }
  // Exactly one cut point falls between the removal and the rename.
  EXPECT_EQ(missing_after_cut, 1);
  RecordProperty("file_operations", int(full.ops));
  RecordProperty("window_virtual_us", std::to_string(window_us));
  RecordProperty("window_host_us", std::to_string(window_wall_us));
  std::printf("power cut: %s: %u file operations, final name missing at %d cut point(s), "
              "%.1f us of virtual time, %.1f us on this host\n",
              u.label, full.ops, missing_after_cut, window_us, window_wall_us);
}

INSTANTIATE_TEST_SUITE_P(
    Upload, EveryCut,
    ::testing::Combine(::testing::Values(Upload{"user_program", proto::PacketType::kUserProgram, QBX_USER_PROGRAM},
                                         Upload{"boot_loader", proto::PacketType::kLoaderImage, QBX_BOOT_LOADER},
                                         Upload{"raw_boot_loader", proto::PacketType::kLoaderImage, QBX_BOOT_LOADER, true},
                                         Upload{"named_file", proto::PacketType::kNamedFile, "config.ini"}),
                       ::testing::Values(DriveModel::kKeepFlushed, DriveModel::kLoseOpenFiles)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).label) +
             (std::get<1>(info.param) == DriveModel::kKeepFlushed ? "_keep_flushed" : "_lose_open_files");
    });

// The power goes again while the board finishes the interrupted
// replacement at start-up (for the boot loader, the start-up's rename of
// its old copy included): every step of the recovery can be repeated.
TEST_F(PowerCutTest, CutDuringTheRecoveryIsRecoveredAtTheNextStart) {
  for (const Upload& u : {Upload{"user_program", proto::PacketType::kUserProgram, QBX_USER_PROGRAM},
                          Upload{"boot_loader", proto::PacketType::kLoaderImage, QBX_BOOT_LOADER}}) {
    SCOPED_TRACE(u.label);
    fresh_drive();
    const Report full = upload(u, PowerCut::kNever, DriveModel::kKeepFlushed);
    // The cut point of the window: just before the rename.
    uint64_t window = 0;
    for (uint64_t k = 0; k < full.ops && !window; ++k) {
      fresh_drive();
      upload(u, k, DriveModel::kKeepFlushed);
      if (!drive.exists(u.target)) window = k;
    }
    ASSERT_NE(window, 0u);
    fresh_drive();
    upload(u, window, DriveModel::kKeepFlushed);
    const Report count = restart();
    EXPECT_EQ(drive.get(u.target), new_data);
    for (uint64_t j = 0; j < count.ops; ++j) {
      SCOPED_TRACE("recovery cut before file operation " + std::to_string(j));
      fresh_drive();
      upload(u, window, DriveModel::kKeepFlushed);
      ASSERT_TRUE(restart(j).cut);
      if (is_loader(u) && !drive.exists(u.target)) {
        EXPECT_TRUE(drive.exists(QBX_LOADER_BACKUP));
      }
      restart();
      expect_whole(u, "after the second restart");
      EXPECT_EQ(drive.get(u.target), new_data);  // the record made the new file final
    }
  }
}

// The drive refuses steps of putting the upload in place: the record, the
// removal of the old file (so the rename finds the name taken), the rename
// of the temporary file, and for the boot loader the move of its old copy
// to its second name and the move back. The board answers the failure
// with bit 0x10 and no "1"; the final name, or for the boot loader the
// start-up, always has a whole file; after the next start the final name
// holds the old file or the new one and nothing else is left.
TEST_F(PowerCutTest, RefusedStepsNeverLeaveTheFinalNameEmpty) {
  struct Refusal {
    sim::FileOp op;
    std::string name;
    int skip = 0;  // refuse the (skip+1)-th such operation
  };
  enum After { kOldKept, kNewPending };
  struct Case {
    Upload u;
    const char* label;
    std::vector<Refusal> refused;
    After after;
  };
  const Upload user{"user_program", proto::PacketType::kUserProgram, QBX_USER_PROGRAM};
  const Upload named{"named_file", proto::PacketType::kNamedFile, "config.ini"};
  const Upload loader{"boot_loader", proto::PacketType::kLoaderImage, QBX_BOOT_LOADER};
  const Upload raw_loader{"raw_boot_loader", proto::PacketType::kLoaderImage, QBX_BOOT_LOADER, true};
  // The record's first open is the start-up's look for one.
  const Refusal record{sim::FileOp::kOpen, QBX_COMMIT_FILE, 1};
  const Refusal temp_rename{sim::FileOp::kRename, QBX_TEMP_FILE};
  const Case cases[] = {
      {user, "rename_refused", {temp_rename}, kNewPending},
      {user, "removal_refused", {{sim::FileOp::kRemove, QBX_USER_PROGRAM}}, kOldKept},
      {user, "record_refused", {record}, kOldKept},
      {named, "rename_refused", {temp_rename}, kNewPending},
      {named, "removal_refused", {{sim::FileOp::kRemove, "config.ini"}}, kOldKept},
      {named, "record_refused", {record}, kOldKept},
      {loader, "rename_refused", {temp_rename}, kOldKept},
      {loader, "move_aside_refused", {{sim::FileOp::kRename, QBX_BOOT_LOADER}}, kOldKept},
      {loader, "rename_and_move_back_refused", {temp_rename, {sim::FileOp::kRename, QBX_LOADER_BACKUP}}, kNewPending},
      {loader, "record_refused", {record}, kOldKept},
      {raw_loader, "rename_refused", {temp_rename}, kOldKept},
      {raw_loader, "rename_and_move_back_refused", {temp_rename, {sim::FileOp::kRename, QBX_LOADER_BACKUP}},
       kNewPending},
  };
  for (const Case& c : cases) {
    const Upload& u = c.u;
    SCOPED_TRACE(std::string(u.label) + " " + c.label);
    fresh_drive();
    const size_t reply_size = (u.raw ? 0 : 1) + 3 + 9;
    auto reply = in_child([&] {
      BootBoard bb(config(true), [](const std::string&) {});
      std::vector<int> seen(c.refused.size(), 0);
      bb.set_file_fault([&](sim::FileOp op, uint64_t, const std::string& name) {
        for (size_t i = 0; i < c.refused.size(); ++i)
          if (op == c.refused[i].op && name == c.refused[i].name && seen[i]++ == c.refused[i].skip)
            return sim::FileOpVerdict::kFail;
        return sim::FileOpVerdict::kProceed;
      });
      BoardHost host(bb);
      host.connect().send(request_of(u, new_data)).await(reply_size);
      bb.run(qbxboot_main);
      return host.received();
    });
    ASSERT_TRUE(reply);
    // "H" (framed), a "z" per chunk, no "1", and the status packet with
    // bit 0x10 (a raw upload gets one only when it fails).
    ASSERT_EQ(reply->size(), reply_size);
    EXPECT_EQ(std::string(reply->begin(), reply->end() - 9), u.raw ? "zzz" : "Hzzz");
    EXPECT_EQ((*reply)[reply_size - 5] | (*reply)[reply_size - 4] << 8, uint16_t(u.type));
    EXPECT_EQ((*reply)[reply_size - 3] | (*reply)[reply_size - 2] << 8, ERR_FILE_OPEN);
    if (c.after == kNewPending) {
      // The old file is gone from its name; the new one waits whole, with
      // its record. The old boot loader waits for the start-up.
      EXPECT_FALSE(drive.exists(u.target));
      EXPECT_EQ(drive.get(QBX_TEMP_FILE), new_data);
      EXPECT_TRUE(drive.exists(QBX_COMMIT_FILE));
      if (is_loader(u)) {
        EXPECT_EQ(drive.get(QBX_LOADER_BACKUP), old_loader);
      }
    } else {
      // Refused and answered so: the drive is as it was.
      EXPECT_EQ(drive.get(u.target), old_of(u));
      EXPECT_FALSE(drive.exists(QBX_TEMP_FILE));
      EXPECT_FALSE(drive.exists(QBX_COMMIT_FILE));
      EXPECT_FALSE(drive.exists(QBX_LOADER_BACKUP));
    }
    restart();
    expect_whole(u, "after the restart");
    EXPECT_EQ(drive.get(u.target), c.after == kNewPending ? new_data : old_of(u));
    EXPECT_FALSE(drive.exists(QBX_TEMP_FILE));
  }
}

// A record torn by the cut (or one whose temporary file does not match)
// changes nothing: the old file stays and the record goes.
TEST_F(PowerCutTest, TornRecordOrForeignTemporaryFileLeavesTheDriveAlone) {
  struct Case {
    const char* label;
    size_t record_bytes;   // of a valid record for the new data
    bool temp_is_new;
  };
  for (const Case& c : {Case{"torn_record", 20, true}, Case{"empty_record", 0, true},
                        Case{"temp_not_matching", sizeof(qbx_commit_record), false}}) {
    SCOPED_TRACE(c.label);
    fresh_drive();
    qbx_commit_record r{};
    std::memcpy(r.magic, "QBXC", 4);
    std::strcpy(r.target, "config.ini");
    uint32_t size = uint32_t(new_data.size()), crc = qbx_crc32(0, new_data.data(), size);
    for (int i = 0; i < 4; ++i) {
      r.size[i] = uint8_t(size >> 8 * i);
      r.crc[i] = uint8_t(crc >> 8 * i);
    }
    uint8_t sum = 0;
    for (size_t i = 0; i < offsetof(qbx_commit_record, checksum); ++i) sum = uint8_t(sum + reinterpret_cast<uint8_t*>(&r)[i]);
    r.checksum = uint8_t(~sum);
    Bytes rec(reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + c.record_bytes);
    drive.put(QBX_COMMIT_FILE, rec);
    drive.put(QBX_TEMP_FILE, c.temp_is_new ? new_data : robustness::pattern(20000, 99));
    restart();
    EXPECT_EQ(drive.get("config.ini"), old_named);
    EXPECT_FALSE(drive.exists(QBX_COMMIT_FILE));
  }
}

// The record's CRC is the common CRC-32, whether taken in one go or chunk
// by chunk as the data is stored.
TEST(CommitRecord, Crc32OfTheCheckStringInOneGoAndInPieces) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(qbx_crc32(0, check, 9), 0xCBF43926u);
  EXPECT_EQ(qbx_crc32(qbx_crc32(0, check, 4), check + 4, 5), 0xCBF43926u);
  EXPECT_EQ(qbx_crc32(0, check, 0), 0u);
}

}  // namespace
}  // namespace power_cut
