// The session corpus on a whole board per input: power-on, the boot
// loader's start-up, enumeration, the input, then a bus reset and a version
// query. Replayed as a test only (about 50 ms an input), it confirms that
// the session target's one-board rig hides nothing that a fresh start
// would show.
//
// Properties: the board never crashes and never writes beside its drive;
// every reply is well formed; once the host has gone quiet and reset the
// bus, a session that is still open answers a version query, and the run
// ends the way a session ends (user program started, or the machine reset
// after the boot loader replaced itself).
#include <cstring>
#include <string>
#include <variant>

#include "fuzz_input.h"
#include "support/board_host.h"
#include "qbxboot.h"
#include "tools/qbxload/protocol.h"

namespace {

namespace proto = qbx::protocol;
using robustness::BoardHost;
using robustness::Bytes;
using sim::board_program::BootBoard;
using sim::board_program::BootBoardConfig;
using sim::board_program::Outcome;

const robustness::ScratchDrive& scratch() {
  static const robustness::ScratchDrive s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;  // what a few frames carry; longer adds nothing
  const auto& drive = scratch();
  drive.clear_drive();
  const Bytes user_program = robustness::pattern(700, 5);
  drive.put(QBX_USER_PROGRAM, user_program);

  BootBoardConfig c;
  c.board.drive = drive.drive();
  c.request = true;
  BootBoard bb(c, [](const std::string&) {});
  const Bytes query = proto::encode_request(
      proto::kCmdFramed, proto::encode_query_body(proto::PacketType::kLoaderVersion, proto::kLastPacket));
  Bytes input(data, data + size);
  size_t before_query = 0;
  bool query_sent = false;
  {
    BoardHost host(bb);
    host.set_deadline(120 * sim::kSecond);
    host.connect().send(input).idle(30 * sim::kMilli).bus_reset().then([&] {
      before_query = host.received().size();
      query_sent = true;
    }).send(query).await(SIZE_MAX);
    Outcome out = bb.run(qbxboot_main);

    // Replies are whole packets and single acknowledgements, nothing else.
    proto::ReplyDecoder d;
    for (uint8_t b : host.received())
      FUZZ_CHECK(d.push(b).kind != proto::ReplyDecoder::Result::Kind::kError, "the board's replies are well formed");
    FUZZ_CHECK(d.partial() == 0, "no reply is cut short");
    if (query_sent) {
      // The session was still open after the input: the query ends it.
      const Bytes& got = host.received();
      FUZZ_CHECK(got.size() == before_query + proto::kVersionPacketSize, "an open session answers the version query");
      proto::ReplyDecoder tail;
      proto::ReplyDecoder::Result r;
      for (size_t i = before_query; i < got.size(); ++i) r = tail.push(got[i]);
      auto* v = std::get_if<proto::VersionPacket>(&r.reply);
      FUZZ_CHECK(r.kind == proto::ReplyDecoder::Result::Kind::kReply && v && v->type == 17 &&
                     v->text() == "Tarnel 1.0" && v->err_flags == 0,
                 "the version packet after the input is the boot loader's");
    }
    using End = Outcome::End;
    FUZZ_CHECK(out.end == End::kUserProgram || out.end == End::kReset, "the session ends as a session ends");
  }
  auto outside = drive.outside_changed();
  FUZZ_CHECK(!outside, "nothing beside the drive changes");
  return 0;
}
