// Writes the seed corpora of the fuzz targets from real exchanges: a board
// and its host run upload sessions, and what the host sent, the control
// transfers of its enumeration and what the board answered are kept.
//
//   fuzz_make_seeds <corpus folder>   (writes session/, control/, replies/)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/board_host.h"
#include "qbxboot.h"
#include "sim/usb_host/usb_host.h"
#include "tools/qbxload/protocol.h"

namespace {

namespace fs = std::filesystem;
namespace proto = qbx::protocol;
using robustness::BoardHost;
using robustness::Bytes;
using sim::board_program::BootBoard;
using sim::board_program::BootBoardConfig;

// Replaces any file already at that path, so a second run refreshes the seeds instead of adding to
// them.
void write_file(const fs::path& p, const Bytes& b) {
  // An ofstream does not create missing folders, so they must exist before the open. Folders
  // already there are fine; any other failure throws and ends the run.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Joins requests back to back with nothing between them, as one host program would write them to
// the port. An empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The default command asks for no acknowledgement of the header. With kCmdFramedAck,
// replies_fuzz.cpp expects that acknowledgement ahead of the version or status packet.
Bytes query(proto::PacketType t, uint8_t more, uint8_t cmd = proto::kCmdFramed) {
  return proto::encode_request(cmd, proto::encode_query_body(t, more));
}
Bytes file(proto::PacketType t, const std::string& name, const Bytes& data, uint8_t more,
           uint8_t cmd = proto::kCmdFramedAck) {
  return proto::encode_request(cmd, proto::encode_file_body(t, name, data, more));
}

// The name becomes the file name under both session/ and replies/, so it must be unique: a
// repeated one would overwrite the earlier seed.
struct Exchange {
  std::string name;
  Bytes sent;
  // make_step there takes it modulo 6: 0 loader version, 1 BIOS version, 2 flash, 3 named file, 4
  // user program, 5 raw. The step brings its own data, 100 + selector bytes (103 for selector 3),
  // whatever size was uploaded here.
  uint8_t reply_selector;  // the upload step of replies_fuzz.cpp it answers
};

// Holds its own values, because the board and host they come from are gone once run returns.
struct Recorded {
  Bytes replies;
  std::vector<sim::usb::ControlRecord> control;
};

// One session on a fresh board; what the host saw.
Recorded run(const robustness::ScratchDrive& drive, const Bytes& sent) {
  // All sessions share one scratch drive. Without this, files uploaded by one exchange would still
  // be there for the next and could change its replies.
  drive.clear_drive();
  drive.put(QBX_USER_PROGRAM, robustness::pattern(500, 3));
  BootBoardConfig c;
  c.board.drive = drive.drive();
  c.request = true;
  BootBoard bb(c, [](const std::string&) {});
  BoardHost host(bb);
  // The idle time lets the board answer before the plug is pulled. Unplugging also covers requests
  // cut short, after which the host has nothing more to send. The lambda refers to bb, so it must
  // run while bb is alive.
  host.connect().send(sent).idle(50 * sim::kMilli).then([&] { bb.host().hc().plug(false); });
  bb.run(qbxboot_main);
  return {host.received(), bb.host().hc().control_log()};
}

// A control record as a step of control_fuzz.cpp: a whole transfer.
Bytes control_step(const sim::usb::SetupPacket& s, const Bytes& out) {
  // Braces make this one byte of value 0; parentheses would make an empty vector. A step is this
  // byte, the 8 setup bytes, a length byte and the data: 72 bytes of data give 82 in all.
  Bytes b{0};
  auto sb = s.bytes();
  b.insert(b.end(), sb.begin(), sb.end());
  // The length has one byte, so out may hold at most 255 bytes: 256 would be stored as 0 with its
  // data still following. It counts the bytes supplied here, which may differ from the length in
  // the setup packet.
  b.push_back(uint8_t(out.size()));
  b.insert(b.end(), out.begin(), out.end());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
    return 2;
  }
  const fs::path out = argv[1];
  const robustness::ScratchDrive drive;
  const Bytes small = robustness::pattern(300, 1);
  const Bytes two_chunks = robustness::pattern(8200, 2);
  const std::vector<Exchange> exchanges = {
      {"loader_version", query(proto::PacketType::kLoaderVersion, proto::kLastPacket), 0},
      {"bios_version_more", query(proto::PacketType::kBiosVersion, proto::kMoreFollows, proto::kCmdFramedAck), 1},
      {"flash_missing_tool", query(proto::PacketType::kFlashBios, proto::kLastPacket, proto::kCmdFramedAck), 2},
      {"named_file", file(proto::PacketType::kNamedFile, "a.bin", small, proto::kMoreFollows), 3},
      {"user_program", file(proto::PacketType::kUserProgram, "_zembrio.exe", small, proto::kLastPacket), 4},
      {"raw_user_program", proto::encode_request(proto::kCmdRawUserProgram, small), 5},
      {"two_chunks", file(proto::PacketType::kNamedFile, "b.bin", two_chunks, proto::kLastPacket), 3},
      {"loader_image", file(proto::PacketType::kLoaderImage, "_qbxboot.exe", small, proto::kLastPacket), 4},
      {"several",
       cat({query(proto::PacketType::kLoaderVersion, proto::kMoreFollows),
            file(proto::PacketType::kNamedFile, "rombex.exe", small, proto::kMoreFollows),
            file(proto::PacketType::kNamedFile, "coreboot.rom", small, proto::kMoreFollows),
            query(proto::PacketType::kFlashBios, proto::kLastPacket)}),
       0},
      {"bad_type", proto::encode_request(proto::kCmdFramedAck, proto::encode_framed_body(22, {}, 2)), 2},
      {"bad_checksum", cat({proto::encode_header(0, 4), Bytes{17, 0, 2, 0}}), 0},
      {"short_body", cat({proto::encode_header(0, 1), Bytes{17}}), 0},
      {"name_without_nul", cat({proto::encode_header(0, 40), Bytes(40, 'x')}), 3},
      {"length_top_bits", cat({Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}}), 2},
      // What a modem manager sends to a serial port it has not met before.
      {"modem_probe", text("AT\r\nATZ\r\nATE0V1\r\nAT+GCAP\r\nATI\r\n"), 0},
      {"modem_probe_then_query", cat({text("AT\r"), query(proto::PacketType::kLoaderVersion, proto::kLastPacket)}), 0},
      {"garbage", robustness::pattern(200, 77), 0},
  };

  // Only the first exchange's control log is kept, since every session connects in the same way.
  bool control_written = false;
  for (const auto& e : exchanges) {
    Recorded r = run(drive, e.sent);
    write_file(out / "session" / e.name, e.sent);
    // One byte holding the selector, not a vector of that length. The replies fuzz target reads it
    // first and takes the rest as the board's bytes.
    Bytes replies{e.reply_selector};
    replies.insert(replies.end(), r.replies.begin(), r.replies.end());
    write_file(out / "replies" / e.name, replies);
    if (!control_written) {
      // The host's enumeration and port open, transfer by transfer.
      Bytes steps;
      for (const auto& c : r.control) {
        Bytes s = control_step(c.setup, c.out_data);
        steps.insert(steps.end(), s.begin(), s.end());
      }
      write_file(out / "control" / "enumeration", steps);
      control_written = true;
    }
    std::printf("%-24s sent %5zu bytes, replies %4zu bytes\n", e.name.c_str(), e.sent.size(), r.replies.size());
  }

  // Requests an enumeration does not make: Set_Descriptor into each table
  // with the longest data stage, lengths beyond every descriptor, the
  // requests the device leaves unanswered, and class requests with odd
  // lengths.
  using sim::usb::SetupPacket;
  // Longer than the 64 bytes a full-speed control packet can carry, so a whole data stage needs
  // more than one packet.
  const Bytes junk = robustness::pattern(72, 9);
  // The steps of one entry share a file and their order matters: set_address_configured sets
  // address 3, then configuration 1, and only then tries address 200, above USB's limit of 127.
  struct Named {
    std::string name;
    std::vector<Bytes> steps;
  };
  // Setup fields are request type, request, value, index and length. Value 0x0306 means descriptor
  // type 3 (string), index 6, with language 0x0409 as the index field. Types with the top bit set
  // read from the device, so they carry no data. Announced and supplied lengths differ on purpose:
  // 0xFFFF against 72 bytes, or 8 against 72.
  std::vector<Named> control = {
      {"set_descriptor_device", {control_step({0x00, 7, 0x0100, 0, 0xFFFF}, junk)}},
      {"set_descriptor_config", {control_step({0x00, 7, 0x0200, 0, 0xFFFF}, junk)}},
      {"set_descriptor_string", {control_step({0x00, 7, 0x0306, 0x0409, 0xFFFF}, junk)}},
      {"set_descriptor_string7", {control_step({0x00, 7, 0x0307, 0, 8}, junk)}},
      {"get_descriptor_huge", {control_step({0x80, 6, 0x0100, 0, 0xFFFF}, {}),
                               control_step({0x80, 6, 0x0200, 0, 0xFFFF}, {}),
                               control_step({0x80, 6, 0x0300, 0, 0xFFFF}, {})}},
      {"unanswered", {control_step({0x80, 0, 0, 0, 2}, {}), control_step({0x00, 1, 1, 0, 0}, {}),
                      control_step({0x00, 3, 1, 0, 0}, {}), control_step({0x40, 0x55, 0, 0, 4}, junk)}},
      {"line_coding_long", {control_step({0x21, 0x20, 0, 0, 0xFFFF}, junk),
                            control_step({0xA1, 0x21, 0, 0, 0xFFFF}, {})}},
      {"set_address_configured", {control_step({0x00, 5, 3, 0, 0}, {}), control_step({0x00, 9, 1, 0, 0}, {}),
                                  control_step({0x00, 5, 200, 0, 0}, {}), control_step({0x82, 12, 0, 0, 2}, {})}},
  };
  for (const auto& c : control) {
    Bytes all;
    for (const auto& s : c.steps) all.insert(all.end(), s.begin(), s.end());
    // Lands beside the recorded enumeration, so no entry may use that name.
    write_file(out / "control" / c.name, all);
  }
  return 0;
}
