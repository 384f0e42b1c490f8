/*
 * Simulates a USB host's root port and its transfer schedule with timed events on the Machine.
 * Submitted transfers queue on a pipe per address and endpoint. start_frame() opens a frame each
 * millisecond, and slot() lets pick() choose a pipe whose next packet still fits into it. One
 * transaction then runs against the Device, and finish() removes a completed transfer and calls
 * its callback. Transactions take place only while running_ is set, which needs a port_reset()
 * first and, after suspend(), a resume(). A disconnect or reset ends what is queued and discards
 * the pipes with their toggles.
 */
#include "sim/usb_host/host_controller.h"

#include <algorithm>

namespace sim::usb {

namespace {
constexpr int kControl = 0, kBulk = 2, kInterrupt = 3;
constexpr Nanos kFrame = kMilli;
constexpr Nanos kResumeSignalling = 20 * kMilli;
constexpr size_t kFrameHistory = 64;
// Starts at 1 so that an unlinking_ of 0 matches no transfer.
uint64_t g_next_transfer_id = 1;
}  // namespace

// One request with its progress. It belongs to the queue of its pipe, where the front transfer is
// the one being worked on.
struct HostController::Transfer {
  enum Stage { kSetupStage, kDataStage, kStatusStage };
  uint64_t id = g_next_transfer_id++;
  SetupPacket setup;
  std::vector<uint8_t> out;  // control OUT data stage, bulk OUT data
  std::vector<uint8_t> in;   // received
  size_t length = 0;         // IN: wanted
  bool zero_packet = false;
  size_t pos = 0;            // OUT: bytes acknowledged
  size_t last_chunk = 0;
  bool sent_any = false;
  Stage stage = kSetupStage;
  Pid data_pid = Pid::kData1;  // control data stage
  // Unanswered transactions in a row: an ACK sets it back to 0, a NAK leaves it alone.
  int errors = 0;
  // Set by control() when a timeout was given; 0 means no event is pending.
  EventId timeout_event = 0;
  ControlRecord rec;
  TransferDone done;
};

// The state of one endpoint, which outlives its transfers.
struct HostController::Pipe {
  uint8_t address = 0, ep_address = 0;
  uint16_t maxp = 8;
  int type = kControl;
  // Carries on from one bulk or interrupt transfer to the next. Control transfers use their own
  // data_pid instead.
  Pid toggle = Pid::kData0;
  // Set by a STALL and cleared by reset_endpoint(). pick() does not look at it, so a transfer
  // queued behind the failed one is still tried.
  bool halted = false;
  // Earliest time for the next attempt on a control or bulk pipe, moved ahead by a NAK.
  Nanos next_try = 0;
  unsigned interval = 1;
  // Counted in frame_count_, not in the 11-bit frame number; it takes the place of next_try on
  // interrupt pipes.
  uint64_t due_frame = 0;
  std::deque<std::unique_ptr<Transfer>> queue;
  uint8_t endpoint() const { return ep_address & 0x0F; }
  bool is_in() const { return ep_address & 0x80; }
};

// Takes over the present connection state silently, so connect_listener_ hears of later changes
// only.
HostController::HostController(Machine& m, Device& device) : m_(m), dev_(device) {
  dev_.on_attach_change([this](bool) { connection_changed(); });
  was_connected_ = connected();
}

// A waiting interrupt transfer counts as work too, so a driver that keeps polling an endpoint
// keeps this false.
bool HostController::idle() const {
  if (resetting_ || resume_event_) return false;
  for (const auto& [k, p] : pipes_)
    if (!p->queue.empty()) return false;
  return true;
}

// These events capture this, so they must not outlive the controller. Callbacks of transfers still
// queued are not called.
HostController::~HostController() {
  for (EventId e : {frame_event_, slot_event_, reset_event_, resume_event_})
    if (e) m_.cancel(e);
  for (auto& [k, p] : pipes_)
    for (auto& t : p->queue)
      if (t->timeout_event) m_.cancel(t->timeout_event);
  dev_.on_attach_change(nullptr);
}

// ---------------------------------------------------------- root port ----
void HostController::on_vbus(std::function<void(bool)> fn) {
  // A new listener learns the present state at once, then each change.
  fn(plugged_);
  vbus_listeners_.push_back(std::move(fn));
}

// VBUS listeners run first because a device may switch its pull-up in response. If that already
// reported the change, the call below finds nothing new.
void HostController::plug(bool plugged) {
  if (plugged == plugged_) return;
  plugged_ = plugged;
  for (auto& fn : vbus_listeners_) fn(plugged);
  connection_changed();
}

// Can be called at any time, since it acts only when the state differs from the last one seen. On
// a disconnect the transfers fail before connect_listener_ is told.
void HostController::connection_changed() {
  bool c = connected();
  if (c == was_connected_) return;
  was_connected_ = c;
  if (!c) {
    enabled_ = false;
    running_ = false;
    resetting_ = false;
    // Cancelling these also drops a reset or resume under way, whose done callback is then not
    // called.
    for (EventId* e : {&frame_event_, &slot_event_, &reset_event_, &resume_event_}) {
      if (*e) m_.cancel(*e);
      *e = 0;
    }
    fail_all(Status::kNoDevice);
  }
  if (connect_listener_) connect_listener_(c);
}

// Reports through done from an event, not from inside this call: false without a connection, true
// once frames are about to run.
void HostController::port_reset(Nanos duration, std::function<void(bool)> done) {
  if (!connected()) {
    m_.schedule_in(0, life_.guard([done] { done(false); }));
    return;
  }
  running_ = false;
  // Cleared before fail_all(), whose callbacks may submit again: submit() then fails such a
  // transfer instead of queueing it on a port in reset.
  enabled_ = false;
  resetting_ = true;
  for (EventId* e : {&frame_event_, &slot_event_, &resume_event_, &reset_event_}) {
    if (*e) m_.cancel(*e);
    *e = 0;
  }
  // A reset takes every endpoint back to its power-on state.
  fail_all(Status::kCancelled);
  dev_.bus_reset(true);
  reset_event_ = m_.schedule_in(duration, [this, done] {
    reset_event_ = 0;
    resetting_ = false;
    dev_.bus_reset(false);
    if (!connected()) {
      done(false);
      return;
    }
    enabled_ = true;
    running_ = true;
    // The first frame is due now but starts from its own event, so done(true) runs before the
    // first start of frame.
    frame_due_ = m_.now();
    frame_event_ = m_.schedule_at(frame_due_, [this] { start_frame(); });
    done(true);
  });
}

// Queued transfers and toggles stay. While running_ is false kick() does nothing, so new
// submissions wait for resume().
void HostController::suspend() {
  if (!running_) return;
  running_ = false;
  for (EventId* e : {&frame_event_, &slot_event_}) {
    if (*e) m_.cancel(*e);
    *e = 0;
  }
}

void HostController::resume(std::function<void()> done) {
  // With nothing to resume, or a resume already under way, done is called from the next event
  // without waiting for the signalling.
  if (running_ || !enabled_ || resume_event_) {
    m_.schedule_in(0, life_.guard([done] { if (done) done(); }));
    return;
  }
  resume_event_ = m_.schedule_in(kResumeSignalling, [this, done] {
    resume_event_ = 0;
    if (!connected()) return;
    dev_.resume();
    running_ = true;
    // Frames restart from now; those that passed during the suspend are not made up.
    frame_due_ = m_.now();
    frame_event_ = m_.schedule_at(frame_due_, [this] { start_frame(); });
    if (done) done();
  });
}

int HostController::on_frame(std::function<void()> fn) {
  int id = next_frame_listener_++;
  frame_listeners_.emplace(id, std::move(fn));
  return id;
}

void HostController::remove_frame_listener(int id) { frame_listeners_.erase(id); }

void HostController::log_control(ControlRecord rec) {
  // A full log loses its older half in one go, so entries are not shifted at every new record.
  if (control_log_.size() >= kControlHistory)
    control_log_.erase(control_log_.begin(), control_log_.begin() + kControlHistory / 2);
  control_log_.push_back(std::move(rec));
}

// ------------------------------------------------------------- frames ----
void HostController::start_frame() {
  // The event has fired, so its ID is cleared and not cancelled later.
  frame_event_ = 0;
  if (!running_) return;
  // Frames follow each other at exactly 1 ms, from when each was due: an
  // event that ran a little late (the platform call that reached it cost
  // more than the time left) does not push the next one back.
  const Nanos due = frame_due_;
  frame_due_ = due + kFrame;
  frame_event_ = m_.schedule_at(frame_due_, [this] { start_frame(); });
  // Stores the packet count of the frame just ended. At the very first frame there is none, unless
  // packets were already counted.
  if (frame_start_ != 0 || frame_bulk_packets_) {
    bulk_per_frame_.push_back(frame_bulk_packets_);
    if (bulk_per_frame_.size() > kFrameHistory) bulk_per_frame_.pop_front();
  }
  // The number on the bus wraps from 2047 to 0, while frame_count_ keeps counting for the due
  // frames of interrupt pipes.
  frame_ = uint16_t((frame_ + 1) & 0x7FF);
  ++frame_count_;
  frame_start_ = due;
  frame_bits_used_ = kSofBits;
  frame_bulk_packets_ = 0;
  dev_.sof(frame_);
  // Listeners may add or remove listeners.
  std::vector<int> ids;
  for (auto& [id, fn] : frame_listeners_) ids.push_back(id);
  for (int id : ids) {
    // Looked up again because an earlier listener may have removed this one.
    auto it = frame_listeners_.find(id);
    if (it != frame_listeners_.end()) it->second();
    // A listener may have suspended, reset or unplugged the port.
    if (!running_) return;
  }
  // A slot left from the last frame is dropped, and kick() starts one now with the new frame's
  // budget.
  if (slot_event_) m_.cancel(slot_event_);
  slot_event_ = 0;
  kick();
}

// Keeps a single chain of slots going. Inside a transaction it does nothing: slot() itself
// schedules the next one after the bus time used, where a slot started here would take no time.
void HostController::kick() {
  if (!running_ || slot_event_ || in_slot_) return;
  slot_event_ = m_.schedule_in(0, [this] { slot(); });
}

// Returns a pipe with work that is due and fits into the budget of bits, or nullptr. It does not
// change the queues, but advances the turn among bulk pipes.
HostController::Pipe* HostController::pick(unsigned budget) {
  Nanos now = m_.now();
  auto fits = [&](const Pipe& p) {
    const Transfer& t = *p.queue.front();
    // The length of an IN packet is not known beforehand, so a full packet is reserved for it.
    // Callers check that the queue is not empty first.
    size_t n = p.maxp;
    if (p.type == kControl && t.stage == Transfer::kSetupStage) n = 8;
    else if (p.type == kControl && t.stage == Transfer::kStatusStage) n = 0;
    else if (!p.is_in() && p.type != kControl) n = std::min<size_t>(p.maxp, t.out.size() - t.pos);
    return 8 * n + kPacketOverhead <= budget;
  };
  // Periodic transfers first, then control, then bulk in turn.
  for (auto& [k, p] : pipes_)
    if (p->type == kInterrupt && !p->queue.empty() && p->due_frame <= frame_count_ && fits(*p)) return p.get();
  for (auto& [k, p] : pipes_)
    if (p->type == kControl && !p->queue.empty() && p->next_try <= now && fits(*p)) return p.get();
  // Starts after the pipe chosen last. With three pipes and index 1 just served, the order is 2,
  // 0, 1.
  for (size_t i = 0; i < bulk_order_.size(); ++i) {
    size_t at = (bulk_next_ + i) % bulk_order_.size();
    auto it = pipes_.find(bulk_order_[at]);
    if (it == pipes_.end()) continue;
    Pipe& p = *it->second;
    if (!p.queue.empty() && p.next_try <= now && fits(p)) {
      // May equal the size of bulk_order_; the modulo above brings it back to 0.
      bulk_next_ = at + 1;
      return &p;
    }
  }
  return nullptr;
}

void HostController::slot() {
  slot_event_ = 0;
  if (!running_) return;
  Nanos frame_end = frame_start_ + kFrame;
  // The min keeps the unsigned subtraction from wrapping once a frame has used more than its bits.
  Pipe* p = pick(kFrameBits - std::min(frame_bits_used_, kFrameBits));
  if (!p) {
    // Idle until a NAKed pipe may be tried again, if that is in this frame.
    Nanos next = frame_end;
    for (auto& [k, q] : pipes_)
      if (!q->queue.empty() && q->type != kInterrupt && q->next_try > m_.now()) next = std::min(next, q->next_try);
    // If no retry falls inside this frame, no slot is scheduled, and the next start_frame() or a
    // new submission starts one. Interrupt pipes need no wake-up here, as they come due with a
    // frame.
    if (next < frame_end) slot_event_ = m_.schedule_at(next, [this] { slot(); });
    return;
  }
  in_slot_ = true;
  unsigned bits = run_transaction(*p);  // may complete transfers; p may be gone after it
  in_slot_ = false;
  frame_bits_used_ += bits;
  // Callbacks may have stopped the port or scheduled a slot already. Otherwise the next slot waits
  // until this transaction's bits have passed.
  if (running_ && !slot_event_) slot_event_ = m_.schedule_in(bits_to_time(bits), [this] { slot(); });
}

unsigned HostController::run_transaction(Pipe& p) {
  Transfer& t = *p.queue.front();
  switch (p.type) {
    case kControl: return control_step(p, t);
    case kInterrupt: return interrupt_step(p, t);
    default: return bulk_step(p, t);
  }
}

// Performs one transaction of a control transfer and returns the bus bits it took. finish() and
// no_answer() can destroy t, so nothing after them reads it; the lengths needed for the return
// value are held in locals.
unsigned HostController::control_step(Pipe& p, Transfer& t) {
  const uint8_t addr = p.address;
  // A device-to-host request with wLength 0 has no data stage, so its status is an IN, as for a
  // write.
  bool in_data = t.setup.device_to_host() && t.setup.wLength > 0;
  bool out_data = !t.setup.device_to_host() && !t.out.empty();
  switch (t.stage) {
    case Transfer::kSetupStage: {
      auto b = t.setup.bytes();
      uint8_t pkt[8];
      std::copy(b.begin(), b.end(), pkt);
      Handshake h = dev_.setup(addr, pkt);
      t.rec.handshakes.push_back(h);
      record(Transaction::kSetup, addr, 0, Pid::kData0, h, b);
      if (h == Handshake::kAck) {
        t.errors = 0;
        t.stage = (in_data || out_data) ? Transfer::kDataStage : Transfer::kStatusStage;
        t.data_pid = Pid::kData1;
      } else if (h == Handshake::kNak) {
        // NAKs are retried without a count; what ends a request that is NAKed on and on is its
        // timeout or a cancellation.
        p.next_try = m_.now() + kNakRetry;
      } else if (h == Handshake::kStall) {
        finish(p, Status::kStall);
      } else {
        no_answer(p, t);
      }
      return 8 * 8 + kPacketOverhead;
    }
    case Transfer::kDataStage: {
      if (in_data) {
        InResult r = dev_.in(addr, 0);
        t.rec.handshakes.push_back(r.handshake);
        size_t n = r.data.size();
        record(Transaction::kIn, addr, 0, r.pid, r.handshake, r.data);
        if (r.handshake == Handshake::kAck) {
          t.errors = 0;
          if (r.pid != t.data_pid) {
            ++toggle_errors_;  // a repeated packet: acknowledged and dropped
          } else if (n > p.maxp || t.in.size() + n > t.setup.wLength) {
            // Keeps what still fits into wLength, then fails the transfer.
            t.in.insert(t.in.end(), r.data.begin(),
                        r.data.begin() + std::min<size_t>(n, t.setup.wLength - t.in.size()));
            finish(p, Status::kOverflow);
          } else {
            t.in.insert(t.in.end(), r.data.begin(), r.data.end());
            t.data_pid = toggled(t.data_pid);
            // A short packet, even an empty one, ends the data stage early. An 18-byte reply to
            // wLength 255 with 8-byte packets comes as 8, 8, 2 and stops there.
            if (n < p.maxp || t.in.size() == t.setup.wLength) t.stage = Transfer::kStatusStage;
          }
        } else if (r.handshake == Handshake::kNak) {
          p.next_try = m_.now() + kNakRetry;
        } else if (r.handshake == Handshake::kStall) {
          finish(p, Status::kStall);
        } else {
          no_answer(p, t);
        }
        // An IN without data is charged the smaller cost, since no data packet crossed the bus.
        return r.handshake == Handshake::kAck ? 8 * unsigned(n) + kPacketOverhead : kNoDataBits;
      }
      size_t chunk = std::min<size_t>(p.maxp, t.out.size() - t.pos);
      std::span<const uint8_t> data(t.out.data() + t.pos, chunk);
      Handshake h = dev_.out(addr, 0, t.data_pid, data);
      t.rec.handshakes.push_back(h);
      record(Transaction::kOut, addr, 0, t.data_pid, h, data);
      if (h == Handshake::kAck) {
        t.errors = 0;
        t.pos += chunk;
        t.data_pid = toggled(t.data_pid);
        if (t.pos >= t.out.size()) t.stage = Transfer::kStatusStage;
      } else if (h == Handshake::kNak) {
        p.next_try = m_.now() + kNakRetry;
      } else if (h == Handshake::kStall) {
        finish(p, Status::kStall);
      } else {
        no_answer(p, t);
      }
      // OUT data is on the bus before the device answers, so a NAK costs as much as an ACK.
      return 8 * unsigned(chunk) + kPacketOverhead;
    }
    case Transfer::kStatusStage: {
      if (in_data) {
        // Status of a control read: a zero-length OUT, DATA1.
        Handshake h = dev_.out(addr, 0, Pid::kData1, {});
        t.rec.handshakes.push_back(h);
        record(Transaction::kOut, addr, 0, Pid::kData1, h, {});
        if (h == Handshake::kAck) finish(p, Status::kOk);
        else if (h == Handshake::kNak) p.next_try = m_.now() + kNakRetry;
        else if (h == Handshake::kStall) finish(p, Status::kStall);
        else no_answer(p, t);
        return kPacketOverhead;
      }
      // Status of a control write or a request without data: a zero-length IN.
      InResult r = dev_.in(addr, 0);
      t.rec.handshakes.push_back(r.handshake);
      record(Transaction::kIn, addr, 0, r.pid, r.handshake, r.data);
      if (r.handshake == Handshake::kAck) {
        // A wrong toggle here is counted, but the request still completes.
        if (r.pid != Pid::kData1) ++toggle_errors_;
        finish(p, r.data.empty() ? Status::kOk : Status::kOverflow);
      } else if (r.handshake == Handshake::kNak) {
        p.next_try = m_.now() + kNakRetry;
      } else if (r.handshake == Handshake::kStall) {
        finish(p, Status::kStall);
      } else {
        no_answer(p, t);
      }
      return r.handshake == Handshake::kAck ? 8 * unsigned(r.data.size()) + kPacketOverhead : kNoDataBits;
    }
  }
  return kNoDataBits;
}

// Performs one bulk transaction. The toggle belongs to the pipe, so a transfer starts with
// whatever the one before it left.
unsigned HostController::bulk_step(Pipe& p, Transfer& t) {
  const uint8_t addr = p.address, ep = p.endpoint();
  if (!p.is_in()) {
    // Is 0 once the data is out but a zero-length packet is still wanted: 128 bytes in 64-byte
    // packets go as 64, 64, 0. An empty transfer sends a single zero-length packet.
    size_t chunk = std::min<size_t>(p.maxp, t.out.size() - t.pos);
    std::span<const uint8_t> data(t.out.data() + t.pos, chunk);
    Handshake h = dev_.out(addr, ep, p.toggle, data);
    record(Transaction::kOut, addr, ep, p.toggle, h, data);
    if (h == Handshake::kAck) {
      t.errors = 0;
      // Toggle and position move only on an ACK, so a retry repeats the same bytes with the same
      // PID.
      p.toggle = toggled(p.toggle);
      t.pos += chunk;
      ++frame_bulk_packets_;
      count_out(chunk);
      // Ends with a short packet, or with the last full one unless a
      // zero-length packet was asked for.
      if (t.pos >= t.out.size() && (chunk < p.maxp || !t.zero_packet)) finish(p, Status::kOk);
    } else if (h == Handshake::kNak) {
      p.next_try = m_.now() + bulk_nak_retry_;
      ++bulk_stats_.out_naks;
      if (m_.cpu().depth() > 0 || !m_.cpu().interrupt_flag()) ++bulk_stats_.out_naks_late;
    } else if (h == Handshake::kStall) {
      p.halted = true;
      finish(p, Status::kStall);
    } else {
      no_answer(p, t);
    }
    return 8 * unsigned(chunk) + kPacketOverhead;
  }
  InResult r = dev_.in(addr, ep);
  record(Transaction::kIn, addr, ep, r.pid, r.handshake, r.data);
  size_t n = r.data.size();
  if (r.handshake == Handshake::kAck) {
    t.errors = 0;
    ++frame_bulk_packets_;
    // The device repeated a packet the host already has. It is dropped and the toggle kept, so the
    // next new packet still matches.
    if (r.pid != p.toggle) {
      ++toggle_errors_;
    } else {
      p.toggle = toggled(p.toggle);
      // With length 128 and 64-byte packets, two full packets complete the transfer, while 64 + 10
      // ends it as a short packet. A packet larger than the room is cut and reported as an
      // overflow.
      size_t room = t.length - t.in.size();
      t.in.insert(t.in.end(), r.data.begin(), r.data.begin() + std::min(n, room));
      if (n > p.maxp || n > room) finish(p, Status::kOverflow);
      else if (n < p.maxp || t.in.size() == t.length) finish(p, Status::kOk);
    }
  } else if (r.handshake == Handshake::kNak) {
    p.next_try = m_.now() + bulk_nak_retry_;
    ++bulk_stats_.in_naks;
    bulk_stats_.in_nak_bits += kNoDataBits;
  } else if (r.handshake == Handshake::kStall) {
    p.halted = true;
    finish(p, Status::kStall);
  } else {
    no_answer(p, t);
  }
  return r.handshake == Handshake::kAck ? 8 * unsigned(n) + kPacketOverhead : kNoDataBits;
}

// Zero-length packets are counted apart, so the first and last marks refer to packets with data.
// Both simulated and wall-clock time are kept.
void HostController::count_out(size_t bytes) {
  BulkStats& b = bulk_stats_;
  if (bytes == 0) {
    ++b.out_zlps;
    return;
  }
  const auto wall = std::chrono::steady_clock::now();
  if (b.out_packets == 0) {
    b.first_out = m_.now();
    b.first_out_wall = wall;
    b.first_out_frame = frame_count_;
  }
  ++b.out_packets;
  b.out_bytes += bytes;
  b.last_out = m_.now();
  b.last_out_wall = wall;
  b.last_out_frame = frame_count_;
}

unsigned HostController::interrupt_step(Pipe& p, Transfer& t) {
  const uint8_t addr = p.address, ep = p.endpoint();
  // Set before the poll, so a NAK also waits a full interval; the transfer just stays queued.
  p.due_frame = frame_count_ + p.interval;
  InResult r = dev_.in(addr, ep);
  record(Transaction::kIn, addr, ep, r.pid, r.handshake, r.data);
  if (r.handshake == Handshake::kAck) {
    t.errors = 0;
    if (r.pid != p.toggle) {
      ++toggle_errors_;
      p.due_frame = frame_count_;  // try again at once
    } else {
      p.toggle = toggled(p.toggle);
      // One packet is a whole interrupt transfer, whatever its length.
      t.in = r.data;
      finish(p, r.data.size() > p.maxp ? Status::kOverflow : Status::kOk);
    }
  } else if (r.handshake == Handshake::kStall) {
    p.halted = true;
    finish(p, Status::kStall);
  } else if (r.handshake == Handshake::kTimeout) {
    no_answer(p, t);
  }
  return r.handshake == Handshake::kAck ? 8 * unsigned(r.data.size()) + kPacketOverhead : kNoDataBits;
}

// A transaction without handshake: retried, then the transfer fails.
void HostController::no_answer(Pipe& p, Transfer& t) {
  // Until the limit the transfer stays at the front and the same transaction is repeated. After
  // finish() t no longer exists.
  if (++t.errors >= kErrorRetries) finish(p, Status::kProtocol);
}

// Ends the front transfer of p with status s. It is taken off the queue before its callback runs,
// so the callback can submit to the same endpoint.
void HostController::finish(Pipe& p, Status s) {
  std::unique_ptr<Transfer> t = std::move(p.queue.front());
  p.queue.pop_front();
  // The next transfer does not inherit the NAK wait of this one.
  p.next_try = m_.now();
  if (t->timeout_event) m_.cancel(t->timeout_event);
  TransferResult r;
  r.status = s;
  if (p.type == kControl && !t->setup.device_to_host()) {
    r.actual = t->pos;  // the data stage's bytes acknowledged
  } else if (p.is_in() || p.type == kControl) {
    r.actual = t->in.size();
    r.data = std::move(t->in);
  } else {
    r.actual = t->pos;
  }
  if (p.type == kControl) {
    t->rec.completed = m_.now();
    t->rec.status = s;
    // Copied for the log before the callback gets the result.
    t->rec.in_data = r.data;
    log_control(std::move(t->rec));
  }
  // Comes after the last use of p, because the callback may remove the pipe.
  if (t->done) t->done(r);
  kick();
}

// Moves the transfers out and empties the pipes before the first callback, since callbacks may
// submit again and so change pipes_ during the loop.
void HostController::fail_all(Status s) {
  std::vector<std::pair<std::unique_ptr<Transfer>, bool>> failed;  // transfer, is control
  for (auto& [k, p] : pipes_) {
    for (auto& t : p->queue) failed.emplace_back(std::move(t), p->type == kControl);
    p->queue.clear();
  }
  pipes_.clear();
  bulk_order_.clear();
  bulk_next_ = 0;
  for (auto& [t, control] : failed) {
    if (t->timeout_event) m_.cancel(t->timeout_event);
    if (control) {
      t->rec.completed = m_.now();
      t->rec.status = s;
      t->rec.in_data = t->in;
      log_control(t->rec);
    }
    TransferResult r;
    r.status = s;
    r.actual = t->in.size();
    r.data = std::move(t->in);
    if (t->done) t->done(r);
  }
}

// ---------------------------------------------------------- transfers ----
HostController::Pipe& HostController::pipe(uint8_t address, uint8_t ep_address, uint16_t maxp, int type) {
  // Endpoint 0 serves both directions, so it has one pipe whatever direction bit came in.
  if (type == kControl) ep_address = 0;
  PipeKey k = key(address, ep_address);
  auto it = pipes_.find(k);
  if (it == pipes_.end()) {
    auto p = std::make_unique<Pipe>();
    p->address = address;
    p->ep_address = ep_address;
    p->type = type;
    it = pipes_.emplace(k, std::move(p)).first;
    if (type == kBulk) bulk_order_.push_back(k);
  }
  // Taken from each call, so a new packet size applies to an existing pipe. A size of 0 would make
  // OUT chunks empty and the transfer would not advance.
  it->second->maxp = std::max<uint16_t>(maxp, 1);
  return *it->second;
}

// Queues t on p and returns its ID. With an observer set, it first reports the submission and
// wraps the callback so that the completion is reported too.
uint64_t HostController::submit(Pipe& p, std::unique_ptr<Transfer> t) {
  const uint64_t id = t->id;
  if (urb_observer_.submitted || urb_observer_.completed) {
    UrbSubmit u;
    u.id = id;
    u.time = m_.now();
    u.address = p.address;
    u.ep_address = p.ep_address;
    if (p.type == kControl) {
      u.type = TransferType::kControl;
      u.setup = t->setup;
      // The control pipe's address has no direction, so it is taken from the request.
      u.ep_address = t->setup.device_to_host() ? kDirIn : 0;
      u.length = t->setup.device_to_host() ? t->setup.wLength : t->out.size();
    } else {
      u.type = p.type == kInterrupt ? TransferType::kInterrupt : TransferType::kBulk;
      u.length = p.is_in() ? t->length : t->out.size();
      u.interval = p.type == kInterrupt ? p.interval : 0;
      u.zero_packet = t->zero_packet;
    }
    u.out = t->out;
    if (urb_observer_.submitted) urb_observer_.submitted(u);
    // The observer has seen the data; emptying it keeps the callback below from holding a second
    // copy.
    u.out = {};
    // Every way a transfer ends goes through its callback.
    t->done = [this, u, done = std::move(t->done)](const TransferResult& r) {
      // The last argument is true only while cancel_transfer() is ending this very transfer.
      if (urb_observer_.completed) urb_observer_.completed(u, m_.now(), r, unlinking_ == u.id);
      if (done) done(r);
    };
  }
  if (!enabled_) {
    // Nothing on the port: the transfer fails at once, from an event.
    auto shared = std::shared_ptr<Transfer>(std::move(t));
    m_.schedule_in(0, life_.guard([shared] {
      TransferResult r;
      r.status = Status::kNoDevice;
      if (shared->done) shared->done(r);
    }));
    return id;
  }
  // An idle pipe is tried at once. With others waiting, the front transfer keeps its NAK delay.
  if (p.queue.empty()) p.next_try = m_.now();
  p.queue.push_back(std::move(t));
  kick();
  return id;
}

uint64_t HostController::control(uint8_t address, uint16_t maxp, const SetupPacket& setup,
                             std::vector<uint8_t> out_data, Nanos timeout, TransferDone done) {
  auto t = std::make_unique<Transfer>();
  t->setup = setup;
  t->out = std::move(out_data);
  t->done = std::move(done);
  t->rec.submitted = m_.now();
  t->rec.address = address;
  t->rec.setup = setup;
  t->rec.out_data = t->out;
  Pipe& p = pipe(address, 0, maxp, kControl);
  // The time runs from submission and so includes the wait behind other requests. On a disabled
  // port submit() fails the transfer itself, so no timer is needed.
  if (enabled_ && timeout) {
    uint64_t id = t->id;
    PipeKey k = key(address, 0);
    t->timeout_event = m_.schedule_in(timeout, [this, k, id] {
      // Pipe and transfer are looked up again by key and ID, because either may be gone when the
      // timer fires.
      auto it = pipes_.find(k);
      if (it == pipes_.end()) return;
      auto& q = it->second->queue;
      for (size_t i = 0; i < q.size(); ++i) {
        if (q[i]->id != id) continue;
        q[i]->timeout_event = 0;
        // finish() ends the front transfer, so the expired one is brought there.
        if (i != 0) std::swap(q[0], q[i]);
        finish(*it->second, Status::kTimeout);
        return;
      }
    });
  }
  return submit(p, std::move(t));
}

uint64_t HostController::bulk_out(uint8_t address, uint8_t ep, uint16_t maxp, std::vector<uint8_t> data,
                              bool zero_packet, TransferDone done) {
  auto t = std::make_unique<Transfer>();
  t->out = std::move(data);
  t->zero_packet = zero_packet;
  t->done = std::move(done);
  return submit(pipe(address, uint8_t(ep & 0x0F), maxp, kBulk), std::move(t));
}

uint64_t HostController::bulk_in(uint8_t address, uint8_t ep, uint16_t maxp, size_t length, TransferDone done) {
  auto t = std::make_unique<Transfer>();
  t->length = length;
  t->done = std::move(done);
  // The direction bit gives IN its own pipe and toggle, apart from OUT on the same endpoint
  // number.
  return submit(pipe(address, uint8_t(0x80 | (ep & 0x0F)), maxp, kBulk), std::move(t));
}

uint64_t HostController::interrupt_in(uint8_t address, uint8_t ep, uint16_t maxp, unsigned interval,
                                  TransferDone done) {
  auto t = std::make_unique<Transfer>();
  t->length = maxp;
  t->done = std::move(done);
  Pipe& p = pipe(address, uint8_t(0x80 | (ep & 0x0F)), maxp, kInterrupt);
  // An interval of 0 would leave the pipe due again within the same frame.
  p.interval = std::max(1u, interval);
  // The endpoint is polled at its interval, however quickly transfers are
  // submitted again.
  if (p.due_frame == 0) p.due_frame = frame_count_ + 1;
  return submit(p, std::move(t));
}

void HostController::cancel(uint8_t address, uint8_t ep_address) {
  // Endpoint number 0 means the control pipe, with or without the direction bit.
  auto it = pipes_.find(key(address, (ep_address & 0x0F) == 0 ? 0 : ep_address));
  if (it == pipes_.end()) return;
  Pipe& p = *it->second;
  // The queue is emptied first, so transfers that the callbacks submit are not cancelled as well.
  // The pipe stays, with its toggle.
  std::deque<std::unique_ptr<Transfer>> q = std::move(p.queue);
  p.queue.clear();
  for (auto& t : q) {
    if (t->timeout_event) m_.cancel(t->timeout_event);
    TransferResult r;
    r.status = Status::kCancelled;
    r.actual = t->in.size();
    r.data = std::move(t->in);
    if (t->done) t->done(r);
  }
}

// Ends one transfer, wherever it stands in its queue. Returns false for an ID that is not queued,
// such as one already completed.
bool HostController::cancel_transfer(uint64_t id) {
  for (auto& [k, p] : pipes_) {
    auto& q = p->queue;
    for (auto it = q.begin(); it != q.end(); ++it) {
      if ((*it)->id != id) continue;
      std::unique_ptr<Transfer> t = std::move(*it);
      q.erase(it);
      p->next_try = m_.now();
      if (t->timeout_event) m_.cancel(t->timeout_event);
      TransferResult r;
      r.status = Status::kCancelled;
      r.actual = t->in.size();
      r.data = std::move(t->in);
      unlinking_ = id;
      if (t->done) t->done(r);
      unlinking_ = 0;
      kick();
      // Has to leave the loops here, since the callback may have changed the queue and pipes_.
      return true;
    }
  }
  return false;
}

// Brings the host's toggle back to DATA0, matching the device after its halt was cleared. The
// address needs its direction bit: 0x81 and 0x01 are different pipes.
void HostController::reset_endpoint(uint8_t address, uint8_t ep_address) {
  auto it = pipes_.find(key(address, ep_address));
  if (it == pipes_.end()) return;
  it->second->toggle = Pid::kData0;
  it->second->halted = false;
}

bool HostController::halted(uint8_t address, uint8_t ep_address) const {
  auto it = pipes_.find(key(address, ep_address));
  return it != pipes_.end() && it->second->halted;
}

void HostController::forget_address(uint8_t address) {
  // Keys are collected first because cancel() runs callbacks and erasing would disturb the
  // iteration. A key holds the address in its high byte: 0x0581 is address 5, endpoint 0x81.
  std::vector<PipeKey> gone;
  for (auto& [k, p] : pipes_)
    if (p->address == address) gone.push_back(k);
  for (PipeKey k : gone) {
    cancel(uint8_t(k >> 8), uint8_t(k));
    pipes_.erase(k);
    std::erase(bulk_order_, k);
  }
  // The list has shrunk, so the turn starts again at its first pipe.
  bulk_next_ = 0;
}

void HostController::record(Transaction::Kind kind, uint8_t address, uint8_t ep, Pid pid, Handshake h,
                            std::span<const uint8_t> data) {
  // Without a listener the packet data is not copied.
  if (!transaction_listener_) return;
  transaction_listener_(Transaction{kind, m_.now(), address, ep, pid, h, {data.begin(), data.end()}});
}

}  // namespace sim::usb
