// Fuzz target: the upload tool's side of the board's replies. The input is
// what a board (broken, foreign or hostile) sends back: first the reply
// decoder takes it byte by byte, then a whole upload step of the tool runs
// against it over a socket pair. Neither may crash or hang, and the tool
// may report success only when the board really sent what it owes.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_input.h"
#include "tools/qbxload/protocol.h"
#include "tools/qbxload/serial_port_posix.h"
#include "tools/qbxload/session.h"

namespace {

namespace proto = qbx::protocol;
using qbx_fuzz::FuzzInput;

bool is_status(const proto::Reply& r, uint16_t type) {
  auto* s = std::get_if<proto::StatusPacket>(&r);
  return s && s->type == type && s->err_flags == 0;
}
bool is_ack(const proto::Reply& r, uint8_t b) {
  auto* a = std::get_if<proto::Ack>(&r);
  return a && a->byte == b;
}

// Decodes the whole stream; checks the decoder's own promises on the way.
std::vector<proto::Reply> decode(std::span<const uint8_t> bytes) {
  proto::ReplyDecoder d;
  std::vector<proto::Reply> replies;
  bool broke = false;
  for (uint8_t b : bytes) {
    auto r = d.push(b);
    FUZZ_CHECK(!broke || r.kind == proto::ReplyDecoder::Result::Kind::kError, "a broken stream stays broken");
    FUZZ_CHECK(d.partial() <= proto::kVersionPacketSize, "no packet grows beyond the largest reply");
    if (r.kind == proto::ReplyDecoder::Result::Kind::kError) {
      FUZZ_CHECK(!r.error.empty(), "a broken stream is described in words");
      FUZZ_CHECK(d.broken(), "an error leaves the decoder broken");
      broke = true;
    } else if (r.kind == proto::ReplyDecoder::Result::Kind::kReply) {
      FUZZ_CHECK(d.partial() == 0, "a whole reply leaves nothing behind");
      // A decoded packet is exactly what the board-side encoder makes of it.
      if (auto* s = std::get_if<proto::StatusPacket>(&r.reply)) {
        auto again = proto::encode_status_packet(s->type, s->err_flags);
        FUZZ_CHECK(again.back() == b, "a status packet decodes to what encodes back to it");
      }
      replies.push_back(r.reply);
    }
  }
  d.reset();
  FUZZ_CHECK(!d.broken() && d.partial() == 0, "reset mends the decoder");
  return replies;
}

qbxload::Step make_step(uint8_t selector) {
  const proto::Bytes data(100 + selector, uint8_t(selector));
  switch (selector % 6) {
    case 0: return qbxload::version_step(proto::PacketType::kLoaderVersion, proto::kLastPacket);
    case 1: return qbxload::version_step(proto::PacketType::kBiosVersion, proto::kMoreFollows);
    case 2: return qbxload::flash_step(proto::kLastPacket);
    case 3: return qbxload::file_step(proto::PacketType::kNamedFile, "a.bin", data, proto::kMoreFollows);
    case 4: return qbxload::file_step(proto::PacketType::kUserProgram, "_zembrio.exe", data, proto::kLastPacket);
    default: return qbxload::raw_step(proto::kCmdRawUserProgram, data);
  }
}

// The replies a board owes for `step` when all goes well, as a check on
// a decoded stream.
bool owed_replies_came(const qbxload::Step& step, const std::vector<proto::Reply>& got) {
  size_t i = 0;
  auto next = [&]() -> const proto::Reply* { return i < got.size() ? &got[i++] : nullptr; };
  if (step.command == proto::kCmdFramedAck) {
    auto* r = next();
    if (!r || !is_ack(*r, proto::kAckHeader)) return false;
  }
  switch (step.kind) {
    case qbxload::Step::Kind::kVersion: {
      auto* r = next();
      auto* v = r ? std::get_if<proto::VersionPacket>(r) : nullptr;
      return v && v->type == step.type && v->err_flags == 0;
    }
    case qbxload::Step::Kind::kFlash: {
      auto* r = next();
      return r && is_status(*r, step.type);
    }
    default: break;
  }
  for (uint64_t c = 0; c < proto::chunk_count(step.file_size); ++c) {
    auto* r = next();
    if (!r || !is_ack(*r, proto::kAckChunk)) return false;
  }
  auto* one = next();
  if (!one || !is_ack(*one, proto::kAckStored)) return false;
  if (step.kind == qbxload::Step::Kind::kRaw) return true;
  auto* st = next();
  return st && is_status(*st, step.type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)once;
  FuzzInput in(data, size);
  const qbxload::Step step = make_step(in.u8());
  auto board_bytes = in.take(4096);
  const std::vector<proto::Reply> replies = decode(board_bytes);

  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0, "a socket pair for the port");
  // The board's side: everything it says is waiting, then it stops talking
  // (but keeps reading, so the tool can send the whole request).
  size_t off = 0;
  while (off < board_bytes.size()) {
    ssize_t n = write(sv[1], board_bytes.data() + off, board_bytes.size() - off);
    FUZZ_CHECK(n > 0, "the board's replies fit into the socket");
    off += size_t(n);
  }
  shutdown(sv[1], SHUT_WR);
  qbxload::StepResult result;
  {
    qbxload::SerialPort port = qbxload::serial_port_from_descriptor(sv[0], false);
    qbxload::Session session(port, std::chrono::milliseconds(30));
    result = session.run(step);
  }
  close(sv[0]);
  close(sv[1]);
  if (result.ok())
    FUZZ_CHECK(owed_replies_came(step, replies), "success reported only for the replies the board owes");
  else
    FUZZ_CHECK(!result.failure->message.empty(), "a failure is described in words");
  return 0;
}
