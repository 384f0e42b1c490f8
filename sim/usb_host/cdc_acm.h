// The host's CDC-ACM class driver, as Linux's cdc-acm behaves, with the tty
// side a bridge drives:
//   probe: claims the communication and data interfaces, sets the line
//          coding 9600 8N1;
//   open:  Set_Control_Line_State(DTR|RTS), polls the notification endpoint,
//          reads bulk IN continuously (until closed or throttled);
//   close: Set_Control_Line_State(0) when the line settings have HUPCL (the
//          default), stops reading;
//   a change of the line settings sends Set_Line_Coding only when the coding
//          differs from the one last sent (a rate of 0 drops DTR instead);
//   each of these requests completes before bytes written after it leave
//          (the tty calls wait for them);
//   writes go out in bulk OUT transfers of up to 20 packets, 16 in flight;
//          only with the zero-packet quirk (set_zero_packet_quirk, off as for
//          most devices) does a transfer whose length is a multiple of the
//          packet size end with a zero-length packet.
// Received bytes wait in a buffer of 64 KiB; when it is full the driver stops
// reading (the device then sees NAKs) until the reader drains it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sim/usb_host/usb_core.h"

namespace sim::usb {

struct LineCoding {
  uint32_t rate = 9600;
  uint8_t stop_bits = 0;  // bCharFormat: 0 one, 1 one and a half, 2 two
  uint8_t parity = 0;     // bParityType: 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t data_bits = 8;
  std::vector<uint8_t> bytes() const;  // the 7 bytes on the bus
  static LineCoding from(std::span<const uint8_t> seven);
  std::string describe() const;  // "115200 8N1"
  friend bool operator==(const LineCoding&, const LineCoding&) = default;
};

class CdcAcm : public ClassDriver {
 public:
  static constexpr unsigned kWritePackets = 20;  // packets per write transfer
  static constexpr unsigned kWriteTransfers = 16;
  static constexpr unsigned kReadTransfers = 2;  // kept queued while reading
  static constexpr size_t kReceiveLimit = 64 * 1024;
  static constexpr unsigned kNotifyInterval = 128;  // frames (bInterval 255, rounded down)

  explicit CdcAcm(UsbCore& core);
  ~CdcAcm() override;
  CdcAcm(const CdcAcm&) = delete;
  CdcAcm& operator=(const CdcAcm&) = delete;

  // ClassDriver
  bool probe(UsbCore& core, const Configuration& config) override;
  void disconnect() override;
  void resumed() override;

  bool bound() const { return bound_; }
  UsbCore& core() { return core_; }
  int probes() const { return probes_; }
  size_t line_codings_sent() const { return line_codings_sent_; }

  // ---- the tty side --------------------------------------------------------
  bool open();  // false when no device is bound
  void close();
  bool is_open() const { return open_; }
  // The line settings (termios) changed; hupcl: drop DTR/RTS on close.
  void set_termios(const LineCoding& coding, bool hupcl = true);
  void send_break(uint16_t duration_ms);
  // Accepts what fits into the write room; returns the bytes taken.
  size_t write(std::span<const uint8_t> bytes);
  size_t write_room() const;
  size_t chars_in_buffer() const { return out_pending_.size() + out_inflight_bytes_; }
  // Received bytes.
  size_t available() const { return rx_.size(); }
  size_t read(std::span<uint8_t> out);
  // Called when bytes arrive or the write room grows.
  void on_activity(std::function<void()> fn) { activity_.push_back(std::move(fn)); }

  // ---- what the device was told / reported ------------------------------------
  const LineCoding& line() const { return line_; }           // last coding sent
  const LineCoding& termios() const { return termios_; }     // settings of the tty
  uint16_t control_lines() const { return ctrlout_; }        // last control line state sent
  uint16_t serial_state() const { return serial_state_; }    // last notification
  uint64_t bytes_received() const { return bytes_in_; }
  uint64_t bytes_sent() const { return bytes_out_; }
  uint64_t zero_packets() const { return zero_packets_; }
  // Linux's cdc-acm ends a write of a multiple of the packet size with a
  // zero-length packet only for devices listed with its zero-packet quirk.
  void set_zero_packet_quirk(bool on) { zero_packet_quirk_ = on; }
  bool zero_packet_quirk() const { return zero_packet_quirk_; }
  bool throttled() const { return throttled_; }
  // The last failed request or transfer ("SET_LINE_CODING: STALL"), empty if none.
  const std::string& last_error() const { return last_error_; }

 private:
  void ctrl_msg(uint8_t request, uint16_t value, std::vector<uint8_t> data);
  void set_control(uint16_t lines);
  void submit_reads();
  void read_done(const TransferResult& r);
  void pump_writes();
  void submit_notify();
  void notify_done(const TransferResult& r);
  void shutdown();
  void clear_halt(uint8_t ep_address);
  void tell();

  UsbCore& core_;
  bool bound_ = false;
  int probes_ = 0;
  size_t line_codings_sent_ = 0;
  uint64_t binding_ = 0;  // bumped on every bind/unbind; stale callbacks check it
  uint8_t comm_if_ = 0, data_if_ = 1;
  uint8_t ep_notify_ = 0, ep_in_ = 0, ep_out_ = 0;
  uint16_t maxp_notify_ = 8, maxp_in_ = 64, maxp_out_ = 64;
  bool open_ = false;
  bool closing_ = false;  // closed, output still draining
  bool hupcl_ = true;
  LineCoding line_;
  LineCoding termios_;
  uint16_t ctrlout_ = 0;
  uint16_t serial_state_ = 0;
  bool throttled_ = false;
  bool zero_packet_quirk_ = false;
  unsigned reads_inflight_ = 0;
  bool notify_inflight_ = false;
  std::vector<uint8_t> notification_;  // pieces of a notification
  std::deque<uint8_t> rx_;
  std::deque<uint8_t> out_pending_;
  unsigned writes_inflight_ = 0;
  unsigned ctrl_pending_ = 0;  // requests of ours not yet completed
  size_t out_inflight_bytes_ = 0;
  uint64_t bytes_in_ = 0, bytes_out_ = 0, zero_packets_ = 0;
  std::string last_error_;
  std::vector<std::function<void()>> activity_;
  Lifetime life_;  // last member: ends first
};

}  // namespace sim::usb
