// A full-speed host controller with one root port: frames of 1 ms, each
// opened by a start-of-frame, in which the controller runs the transactions
// of the queued transfers - interrupt endpoints when due, then control
// transfers, then bulk round robin - within the frame's bus time (at most 19
// bulk packets of 64 bytes). A NAKed packet is retried later in the frame or
// in the next; a transaction without handshake is retried up to three times
// before its transfer fails; a STALL ends the transfer.
//
// Transfers are what a host stack's drivers submit (URBs): a control
// transfer with its three stages, bulk IN/OUT transfers of any length, an
// interrupt IN transfer polled at its interval. Each completes once through
// its callback, from a machine event.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/usb_host/bus.h"
#include "sim/usb_host/lifetime.h"
#include "sim/usb_host/usb_types.h"

namespace sim::usb {

struct TransferResult {
  Status status = Status::kOk;
  std::vector<uint8_t> data;  // IN: the bytes received; OUT: empty
  size_t actual = 0;          // bytes moved
};
using TransferDone = std::function<void(const TransferResult&)>;

// One transaction on the bus, for logs and captures.
struct Transaction {
  enum Kind : uint8_t { kSetup, kIn, kOut } kind;
  Nanos time;
  uint8_t address, endpoint;
  Pid pid;                     // of the data packet (SETUP: DATA0)
  Handshake handshake;
  std::vector<uint8_t> data;   // the data packet (IN: what came back)
};

// A finished control transfer, for tests: the request, the answer, every
// handshake the device gave.
struct ControlRecord {
  Nanos submitted = 0, completed = 0;
  uint8_t address = 0;
  SetupPacket setup;
  std::vector<uint8_t> out_data;  // host-to-device data stage
  std::vector<uint8_t> in_data;   // device-to-host data stage
  Status status = Status::kOk;
  std::vector<Handshake> handshakes;  // in order, NAKs included
};

// A transfer as the host stack's monitor sees it: reported once when it is
// submitted and once when it completes (captures).
enum class TransferType : uint8_t { kControl, kBulk, kInterrupt };
struct UrbSubmit {
  uint64_t id = 0;  // the transfer's id, as returned by the submitting call
  Nanos time = 0;
  TransferType type = TransferType::kControl;
  uint8_t address = 0;
  uint8_t ep_address = 0;        // bit 7: IN; control: the direction of the request
  SetupPacket setup;             // control only
  size_t length = 0;             // bytes asked for (IN) or given (OUT)
  std::span<const uint8_t> out;  // OUT data; empty in the completion's copy
  unsigned interval = 0;         // interrupt: frames between polls
  bool zero_packet = false;      // bulk OUT: a zero-length packet ends it
};
struct UrbObserver {
  std::function<void(const UrbSubmit&)> submitted;
  // `unlinked`: cancelled on its own by cancel_transfer(), not with its
  // endpoint or the port.
  std::function<void(const UrbSubmit&, Nanos time, const TransferResult&, bool unlinked)> completed;
};

// What the bulk endpoints carried, from the host's side of the bus: for the
// benchmark's figures of the data phase of an upload.
struct BulkStats {
  uint64_t out_packets = 0;  // bulk OUT data packets acknowledged (not ZLPs)
  uint64_t out_bytes = 0;
  uint64_t out_zlps = 0;     // zero-length bulk OUT packets acknowledged
  uint64_t out_naks = 0;
  // NAKs while the board's CPU was in an interrupt handler or had
  // interrupts masked: the endpoint's re-arm was on its way, not held back
  // for want of room.
  uint64_t out_naks_late = 0;
  uint64_t in_naks = 0;       // bulk IN polls the device had nothing for
  uint64_t in_nak_bits = 0;   // bus time they took
  // First and last bulk OUT data packet: virtual time, wall time, frame.
  Nanos first_out = 0, last_out = 0;
  std::chrono::steady_clock::time_point first_out_wall, last_out_wall;
  uint64_t first_out_frame = 0, last_out_frame = 0;
};

class HostController {
 public:
  static constexpr unsigned kFrameBits = kFullSpeedBitsPerMs;
  static constexpr unsigned kSofBits = 60;       // SOF packet and the end-of-frame guard
  static constexpr unsigned kPacketOverhead = 112;  // token, handshake, gaps, bit stuffing
  static constexpr unsigned kNoDataBits = 64;       // a NAKed, STALLed or lost transaction
  static constexpr Nanos kNakRetry = 100 * kMicro;
  static constexpr int kErrorRetries = 3;

  HostController(Machine& m, Device& device);
  ~HostController();
  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

  Machine& machine() { return m_; }
  Device& device() { return dev_; }

  // ---- root port ---------------------------------------------------------
  // The cable: VBUS to the device (the board follows it on its cable-sense
  // input) and the data lines.
  void plug(bool plugged);
  bool plugged() const { return plugged_; }
  // A device is seen on the port: cable plugged and its pull-up on.
  bool connected() const { return plugged_ && dev_.attached(); }
  // Called when connected() changes.
  void on_connect_change(std::function<void(bool)> fn) { connect_listener_ = std::move(fn); }
  void on_vbus(std::function<void(bool)> fn);

  // Drives reset for `duration`, then enables the port and starts frames;
  // `done` runs when the reset has ended (false when the device went away).
  void port_reset(Nanos duration, std::function<void(bool ok)> done);
  // Stops sending frames (the device suspends) and starts again with resume
  // signalling of 20 ms; `done` runs when frames run again.
  void suspend();
  void resume(std::function<void()> done);
  bool running() const { return running_; }
  // No transfer queued and no reset or resume under way: until a driver
  // submits something, frames are all the port will carry.
  bool idle() const;
  bool port_enabled() const { return enabled_; }
  uint16_t frame_number() const { return frame_; }
  // Called at the start of every frame the port runs (after the SOF).
  int on_frame(std::function<void()> fn);
  void remove_frame_listener(int id);

  // ---- transfers -----------------------------------------------------------
  // `maxp` is the endpoint's max packet size as the host knows it. Each
  // returns an id for cancel_transfer().
  uint64_t control(uint8_t address, uint16_t maxp, const SetupPacket& setup, std::vector<uint8_t> out_data,
                   Nanos timeout, TransferDone done);
  // Bulk OUT of `data`; with `zero_packet` a length that is a multiple of
  // maxp (or 0) ends with a zero-length packet.
  uint64_t bulk_out(uint8_t address, uint8_t ep, uint16_t maxp, std::vector<uint8_t> data, bool zero_packet,
                    TransferDone done);
  // Bulk IN of up to `length` bytes; ends early at a short packet.
  uint64_t bulk_in(uint8_t address, uint8_t ep, uint16_t maxp, size_t length, TransferDone done);
  // One interrupt IN packet, polled every `interval` frames until it comes.
  uint64_t interrupt_in(uint8_t address, uint8_t ep, uint16_t maxp, unsigned interval, TransferDone done);
  // Cancels every transfer of an endpoint (direction by bit 7 of `ep`, as in
  // an endpoint address); they complete with kCancelled.
  void cancel(uint8_t address, uint8_t ep_address);
  // Cancels one queued transfer (an unlinked URB): it completes with
  // kCancelled. False when it has already completed.
  bool cancel_transfer(uint64_t id);
  // The host side of Clear_Feature(ENDPOINT_HALT) and Set_Configuration:
  // the endpoint's toggle goes back to DATA0 and its halt is cleared.
  void reset_endpoint(uint8_t address, uint8_t ep_address);
  // Endpoints of this address are dropped (Set_Address, disconnect).
  void forget_address(uint8_t address);
  bool halted(uint8_t address, uint8_t ep_address) const;
  // How soon a NAKed bulk endpoint is tried again (kNakRetry unless set).
  // A host whose every transaction is costly polls a NAKing endpoint once
  // a frame instead.
  void set_bulk_nak_retry(Nanos t) { bulk_nak_retry_ = t; }

  // ---- records -------------------------------------------------------------
  // The last control transfers, oldest first: at most kControlHistory
  // (once more have finished, the older half is forgotten), so that a board
  // that runs for days keeps its memory.
  static constexpr size_t kControlHistory = 4096;
  const std::vector<ControlRecord>& control_log() const { return control_log_; }
  void clear_control_log() { control_log_.clear(); }
  void on_transaction(std::function<void(const Transaction&)> fn) { transaction_listener_ = std::move(fn); }
  // Transfers submitted from now on are reported; an empty observer stops it.
  void observe_urbs(UrbObserver o) { urb_observer_ = std::move(o); }
  uint64_t toggle_errors() const { return toggle_errors_; }
  // Per-frame bulk packet counts of the last frames, newest last.
  const std::deque<unsigned>& bulk_packets_per_frame() const { return bulk_per_frame_; }
  const BulkStats& bulk_stats() const { return bulk_stats_; }

 private:
  struct Transfer;
  struct Pipe;
  using PipeKey = uint16_t;  // address << 8 | endpoint address
  static PipeKey key(uint8_t address, uint8_t ep_address) { return PipeKey(address << 8 | ep_address); }

  Pipe& pipe(uint8_t address, uint8_t ep_address, uint16_t maxp, int type);
  uint64_t submit(Pipe& p, std::unique_ptr<Transfer> t);
  void start_frame();
  void kick();
  void slot();
  Pipe* pick(unsigned budget_left);
  unsigned run_transaction(Pipe& p);  // bus bits used
  unsigned control_step(Pipe& p, Transfer& t);
  unsigned bulk_step(Pipe& p, Transfer& t);
  unsigned interrupt_step(Pipe& p, Transfer& t);
  void no_answer(Pipe& p, Transfer& t);
  void count_out(size_t bytes);  // an acknowledged bulk OUT packet
  void finish(Pipe& p, Status s);
  void fail_all(Status s);
  void record(Transaction::Kind kind, uint8_t address, uint8_t ep, Pid pid, Handshake h,
              std::span<const uint8_t> data);
  void connection_changed();
  static Nanos bits_to_time(unsigned bits) { return Nanos(bits) * 1000 / 12; }

  Machine& m_;
  Device& dev_;
  bool plugged_ = true;
  bool was_connected_ = false;
  bool enabled_ = false;   // port enabled (after a reset)
  bool running_ = false;   // frames are being sent
  bool resetting_ = false;
  uint16_t frame_ = 0;
  uint64_t frame_count_ = 0;
  bool in_slot_ = false;  // a transaction is on the bus: the next slot waits for its end
  Nanos frame_start_ = 0;
  Nanos frame_due_ = 0;  // when the next start of frame is due
  unsigned frame_bits_used_ = 0;
  unsigned frame_bulk_packets_ = 0;
  std::deque<unsigned> bulk_per_frame_;
  EventId frame_event_ = 0, slot_event_ = 0, reset_event_ = 0, resume_event_ = 0;
  std::map<PipeKey, std::unique_ptr<Pipe>> pipes_;
  std::vector<PipeKey> bulk_order_;
  size_t bulk_next_ = 0;
  std::vector<ControlRecord> control_log_;
  void log_control(ControlRecord rec);
  std::function<void(const Transaction&)> transaction_listener_;
  UrbObserver urb_observer_;
  uint64_t unlinking_ = 0;  // the transfer cancel_transfer() is completing
  std::function<void(bool)> connect_listener_;
  std::vector<std::function<void(bool)>> vbus_listeners_;
  std::map<int, std::function<void()>> frame_listeners_;
  int next_frame_listener_ = 1;
  uint64_t toggle_errors_ = 0;
  Nanos bulk_nak_retry_ = kNakRetry;
  BulkStats bulk_stats_;
  Lifetime life_;  // last member: ends first
};

}  // namespace sim::usb
