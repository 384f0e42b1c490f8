#include "session_rig.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <variant>

#include "board.h"
#include "commit.h"
#include "common.h"
#include "io.h"
#include "fuzz_input.h"
#include "qbxboot.h"
#include "sim/dos/heap.h"
#include "sim/usb_host/usb_host.h"
#include "tools/qbxload/protocol.h"

namespace qbx_fuzz {
namespace {

namespace fs = std::filesystem;
namespace proto = qbx::protocol;
using sim::board_program::BootBoard;
using sim::board_program::BootBoardConfig;

// The host has handed over everything (the device took every packet) and
// nothing moved for this long: the session waits for bytes that will not
// come.
constexpr sim::Nanos kSettled = 100 * sim::kMicro;
// While the session waits for bytes its passes change nothing: the board
// runs on in steps this long between two of them (bytes arrive once a
// frame, so nothing is missed for long).
constexpr sim::Nanos kIdleStep = 100 * sim::kMicro;
// While the host resets and enumerates the device the session cannot act
// beyond seeing that the port is gone.
constexpr sim::Nanos kResetStep = sim::kMilli;
constexpr uint64_t kHeapLeft = 150 * 1024;
// The free space the drive reports, the same before every input (the
// drive put back from outside leaves the count where the input left it).
constexpr uint64_t kDiskFree = 8u << 20;
// Longer than any input can keep a session busy (the quiet window ends
// every session that stops moving); beyond it the board is stuck.
constexpr sim::Nanos kStuck = 120 * sim::kSecond;

const std::vector<uint8_t>& version_query() {
  static const std::vector<uint8_t> q = proto::encode_request(
      proto::kCmdFramed, proto::encode_query_body(proto::PacketType::kLoaderVersion, proto::kLastPacket));
  return q;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

SessionRig::SessionRig() {
  drive_ = std::make_unique<robustness::ScratchDrive>();
  user_program_ = robustness::pattern(700, 5);
  drive_->put(QBX_USER_PROGRAM, user_program_);

  BootBoardConfig c;
  c.board.drive = drive_->drive();
  c.board.disk_free = kDiskFree;
  c.request = true;
  bb_ = std::make_unique<BootBoard>(c, [](const std::string&) {});
  // Every operation that can change the drive marks it for a restore
  // before the next input.
  bb_->set_file_fault([this](sim::FileOp op, uint64_t, const std::string& name) {
    if (op == sim::FileOp::kWrite || op == sim::FileOp::kRemove || op == sim::FileOp::kRename ||
        (op == sim::FileOp::kOpen && (name == QBX_TEMP_FILE || name == QBX_COMMIT_FILE)))
      dirty_ = true;
    return sim::FileOpVerdict::kProceed;
  });

  // The boot loader's start-up up to its session, as qbxboot_main runs it
  // with the upload request held.
  qbx_commit_recover();
  init();
  dev_ = CreateUSBDevice();
  FUZZ_CHECK(dev_ != nullptr, "the board creates its USB device");
  usb_SetUSBPins(dev_, 7, 0, 7, 1);
  FUZZ_CHECK(usb_Init(dev_), "the board starts its USB device");
  usb_SetTimeOut(dev_, 2000);
  EnableLLED();
  connect(nullptr);
  // Little heap left: the boot loader sizes every upload by probing its
  // heap with ever larger blocks (100000 bytes, then doubled until one
  // fails), and under the address sanitizer a block that large costs in
  // proportion to its size. With 150 KiB the second probe fails at once
  // and bodies up to 100000 bytes still fit, far more than an input carries.
  heap_in_use_ = bb_->board().heap().in_use();
  bb_->board().heap().set_budget(heap_in_use_ + kHeapLeft);
}

SessionRig::~SessionRig() {
  if (dev_) usb_Close(dev_);
  bb_.reset();
}

sim::Machine& SessionRig::machine() { return bb_->machine(); }

void SessionRig::connect(qbx_session* s) {
  auto& h = bb_->host();
  auto until = [&](auto cond, const char* what) {
    const sim::Nanos end = machine().now() + 5 * sim::kSecond;
    while (!cond()) {
      FUZZ_CHECK(machine().now() < end, what);
      if (s) qbx_session_pass(s, timer_nowtime());
      machine().run_for(kResetStep);
    }
  };
  until([&] { return h.acm().bound(); }, "the host binds to the board after a reset");
  if (!h.pipe().is_open()) h.pipe().open();
  // The line coding goes out only when it changes: alternate two rates so
  // that every open makes the board ready.
  sim::usb::LineCoding c;
  c.rate = (++line_flip_ & 1) ? 115200 : 57600;
  h.pipe().set_line_coding(c);
  until([&] { return usb_Ready(dev_); }, "the board is ready once the host has opened the port");
  // The session's next pass sees the port open again.
  if (s) qbx_session_pass(s, timer_nowtime());
}

void SessionRig::until_port_lost(qbx_session& s) {
  // The session's own passes, as often as its loop runs, until one of them
  // has found the port gone.
  const sim::Nanos end = machine().now() + 5 * sim::kSecond;
  for (;;) {
    const bool lost = !usb_Ready(dev_);
    qbx_session_pass(&s, timer_nowtime());
    if (lost) return;
    FUZZ_CHECK(machine().now() < end, "the board sees the host leave");
    machine().pause();
  }
}

void SessionRig::restore_drive() {
  drive_->clear_drive();
  drive_->put(QBX_USER_PROGRAM, user_program_);
  dirty_ = false;
}

void SessionRig::collect() {
  auto got = bb_->host().pipe().read_all();
  last_.replies.insert(last_.replies.end(), got.begin(), got.end());
}

void SessionRig::drive_session(qbx_session& s) {
  auto& pipe = bb_->host().pipe();
  const sim::Nanos stuck = machine().now() + kStuck;
  bool settling = false;
  sim::Nanos settled_since = 0;
  for (;;) {
    const uint32_t now = timer_nowtime();
    if (s.ended) {
      last_.ended = true;
      return;
    }
    if (now - s.last_activity >= QBX_QUIET_WINDOW_MS) {
      // The window ran out: the session is over, as in qbx_session_run.
      qbx_release_body(&s);
      last_.ended = true;
      return;
    }
    qbx_session_pass(&s, now);
    const int waiting = usb_QueryRxQueue(dev_);
    const bool idle = !s.ended && ((s.state == ST_WAIT_HEADER && waiting < QBX_HEADER_SIZE) ||
                                   (s.state == ST_RECEIVE && !s.all_received && s.remaining > 0 && waiting == 0));
    if (idle)
      machine().run_for(kIdleStep);
    else
      machine().pause();
    const bool starved = idle && pipe.unsent() == 0 && usb_QueryRxQueue(dev_) == waiting;
    if (!starved) {
      settling = false;
    } else if (!settling) {
      settling = true;
      settled_since = machine().now();
    } else if (machine().now() - settled_since >= kSettled) {
      last_.quiet = true;
      return;
    }
    FUZZ_CHECK(machine().now() < stuck, "the session ends or waits for the host");
  }
}

bool SessionRig::replies_out() {
  // Nothing queued, and the bulk IN buffer is no longer with the
  // controller: the host has the last packet.
  return usb_TxQueueEmpty(dev_) && !(io_In32(NULL, dev_->ep[2].in_dlr_port) & DLR_READY);
}

void SessionRig::drain_tx() {
  const sim::Nanos end = machine().now() + 5 * sim::kSecond;
  while (!replies_out()) {
    FUZZ_CHECK(machine().now() < end, "the board's replies leave its transmit queue");
    machine().run_for(kIdleStep);
  }
  collect();
}

void SessionRig::discard_input() {
  // The session is over: what the host still sends lands in a queue that
  // nobody reads, and a new start begins with an empty one.
  auto& pipe = bb_->host().pipe();
  const sim::Nanos end = machine().now() + 5 * sim::kSecond;
  while (pipe.unsent() != 0) {
    FUZZ_CHECK(machine().now() < end, "the board takes the host's bytes");
    usb_FlushRxQueue(dev_);
    machine().run_for(kIdleStep);
  }
  machine().run_for(kIdleStep);
  usb_FlushRxQueue(dev_);
}

void SessionRig::check_replies() {
  // Replies are whole packets and single acknowledgements, nothing else.
  // The bytes checked before stay checked: only what came since is decoded.
  proto::ReplyDecoder::Result r;
  while (checked_ < last_.replies.size()) {
    checked_ += decoder_.take(std::span(last_.replies).subspan(checked_), r);
    FUZZ_CHECK(r.kind != proto::ReplyDecoder::Result::Kind::kError, "the board's replies are well formed");
  }
  FUZZ_CHECK(decoder_.partial() == 0, "no reply is cut short");
}

void SessionRig::check_drive(std::span<const uint8_t> input) const {
  FUZZ_CHECK(bb_->board().dos().open_files() == 0, "no file is left open");
  if (!dirty_) return;
  FUZZ_CHECK(!drive_->outside_changed(), "nothing beside the drive changes");
  // A file under its final name is the old file or the whole data of an
  // upload, which the host sent in one piece.
  std::error_code ec;
  const fs::path& root = drive_->drive();
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (name == QBX_TEMP_FILE || name == QBX_COMMIT_FILE) continue;
    const auto data = read_file(it->path());
    if (name == QBX_USER_PROGRAM && data == user_program_) continue;
    const bool whole = data.empty() || std::search(input.begin(), input.end(), data.begin(), data.end()) != input.end();
    FUZZ_CHECK(whole, "no partial file under a final name");
  }
}

void SessionRig::check_version_query(qbx_session& s) {
  // A session still open answers at once when it waits for a header with
  // nothing queued; otherwise the host resets the bus (the board drops the
  // half-received request and its queues) and asks the open session. A
  // session that is over answers through the next start's session.
  qbx_session next;
  qbx_session* asked = &s;
  if (last_.ended) {
    discard_input();
    qbx_session_start(&next, dev_, false);
    asked = &next;
  } else if (s.state == ST_RECEIVE) {
    // A body that stopped short: the host program gives up, closes the
    // port and opens it again (the board drops the half-received request
    // once it sees the port open again).
    bb_->host().pipe().close();
    until_port_lost(s);
    connect(&s);
    FUZZ_CHECK(s.state == ST_WAIT_HEADER && usb_QueryRxQueue(dev_) == 0,
               "after the port was closed the session waits for a new header");
  } else if (!(s.state == ST_WAIT_HEADER && usb_QueryRxQueue(dev_) == 0)) {
    // A header cut short stays queued through a close; a bus reset clears it.
    last_.bus_reset = true;
    bb_->host().core().reset_device();
    until_port_lost(s);
    connect(&s);
    FUZZ_CHECK(s.state == ST_WAIT_HEADER && usb_QueryRxQueue(dev_) == 0,
               "after a bus reset the session waits for a new header");
  }
  const size_t before = last_.replies.size();
  bb_->host().pipe().write(version_query());
  last_.ended = last_.quiet = false;
  drive_session(*asked);
  FUZZ_CHECK(last_.ended, "the version query ends the session");
  drain_tx();
  check_replies();
  const auto& got = last_.replies;
  FUZZ_CHECK(got.size() == before + proto::kVersionPacketSize, "an open session answers the version query");
  proto::ReplyDecoder tail;
  proto::ReplyDecoder::Result r;
  for (size_t i = before; i < got.size(); ++i) r = tail.push(got[i]);
  auto* v = std::get_if<proto::VersionPacket>(&r.reply);
  FUZZ_CHECK(r.kind == proto::ReplyDecoder::Result::Kind::kReply && v && v->type == QBX_TYPE_LOADER_VERSION &&
                 v->text() == "Tarnel 1.0" && v->err_flags == 0,
             "the version packet after the input is the boot loader's");
}

void SessionRig::run(std::span<const uint8_t> input) {
  if (dirty_) restore_drive();
  bb_->board().dos().set_free_bytes(kDiskFree);
  last_ = Last{};
  collect();
  last_.replies.clear();
  decoder_ = proto::ReplyDecoder();
  checked_ = 0;

  qbx_session s;
  qbx_session_start(&s, dev_, false);
  bb_->host().pipe().write(input);
  drive_session(s);
  drain_tx();
  check_replies();
  // A session that is over starts the user program, or resets the machine
  // when the boot loader replaced itself and left no user program; one that
  // waits would end so once its quiet window runs out.
  FUZZ_CHECK(s.reboot_after || drive_->exists(QBX_USER_PROGRAM), "the user program is there to be started");
  check_drive(input);

  Last first = last_;
  check_version_query(s);
  qbx_release_body(&s);
  FUZZ_CHECK(bb_->board().heap().in_use() == heap_in_use_, "every buffer of the session is released");
  FUZZ_CHECK(bb_->board().dos().open_files() == 0, "no file is left open");
  last_.ended = first.ended;
  last_.quiet = first.quiet;
}

}  // namespace qbx_fuzz
