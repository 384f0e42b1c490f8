// What hangs on the far end of a UART's line: a null-modem cable to another
// UART of the board, a pty that a terminal program can open, and a scripted
// peer for tests that sends at line rate and honours or ignores flow control.
//
// Each backend takes the UART's line callbacks for its lifetime and gives
// them back (empty) when it goes.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/devices/uart16550.h"

namespace sim {

// A crossed cable between two UARTs: TX to RX, RTS to CTS, DTR to DSR and
// DCD, in both directions.
class NullModem {
 public:
  NullModem(Uart16550& a, Uart16550& b);
  ~NullModem();
  NullModem(const NullModem&) = delete;
  NullModem& operator=(const NullModem&) = delete;

 private:
  static void wire(Uart16550& from, Uart16550& to);
  Uart16550& a_;
  Uart16550& b_;
};

// A far end driven by a test: it sends queued bytes back to back at its own
// rate and frame, keeps what it receives, and drives the UART's modem
// inputs. With RTS/CTS honoured it sends only while the UART asserts RTS;
// with XON/XOFF honoured it stops on 0x13 and goes on after 0x11 (both
// consumed, not kept).
class LinePeer {
 public:
  struct Options {
    uint32_t bps = 115200;
    uint8_t lcr = 0x03;  // 8N1
    bool honour_rts = false;
    bool honour_xon_xoff = false;
  };
  static constexpr uint8_t kXon = 0x11;
  static constexpr uint8_t kXoff = 0x13;

  LinePeer(Machine& m, Uart16550& uart, Options options);
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  // Queues bytes to send now (after what is queued) or `delay` from now.
  void send(const std::vector<uint8_t>& bytes);
  void send(const std::string& text) { send(std::vector<uint8_t>(text.begin(), text.end())); }
  void send_after(Nanos delay, const std::vector<uint8_t>& bytes);
  // One character exactly as given (another rate or frame, a break).
  void send_char(const LineChar& c);

  // The UART's modem inputs as this end drives them (all asserted at
  // start: a ready device on the cable).
  void set_cts(bool on) { uart_.set_cts(on); }
  void set_dsr(bool on) { uart_.set_dsr(on); }
  void set_ri(bool on) { uart_.set_ri(on); }
  void set_dcd(bool on) { uart_.set_dcd(on); }

  const std::vector<uint8_t>& received() const { return received_; }
  std::string received_text() const { return std::string(received_.begin(), received_.end()); }
  void clear_received() { received_.clear(); }
  uint64_t flow_chars_seen() const { return flow_chars_; }  // XON/XOFF consumed
  uint64_t line_errors() const { return line_errors_; }    // characters that did not read back
  size_t pending() const { return queue_.size(); }         // bytes not yet sent
  uint64_t sent() const { return sent_; }
  bool held_off() const;  // flow control keeps this end from sending now
  bool uart_rts() const { return rts_; }
  bool uart_dtr() const { return dtr_; }
  Nanos frame_time() const;
  Nanos last_receive_time() const { return last_rx_; }

 private:
  void on_char(const LineChar& c);
  void kick();

  Machine& m_;
  Uart16550& uart_;
  Options opt_;
  std::deque<LineChar> queue_;
  std::vector<uint8_t> received_;
  bool sending_ = false;
  bool xoff_ = false;
  bool rts_ = false, dtr_ = false;
  uint64_t sent_ = 0, flow_chars_ = 0, line_errors_ = 0;
  Nanos last_rx_ = 0;
  EventId tx_event_ = 0;
  std::vector<EventId> later_;
};

// A pty whose other side a person opens in a terminal program: what the
// UART sends comes out there, what is typed there reaches the UART at its
// line rate. The UART sees CTS, DSR and DCD asserted. Input can be held
// while the UART drops RTS.
class PtyLine {
 public:
  // `link`: a symbolic link to create to the pty's device (removed again
  // when the line goes); empty for none. Throws std::runtime_error when no
  // pty can be had.
  PtyLine(Machine& m, Uart16550& uart, std::optional<std::filesystem::path> link = std::nullopt,
          bool honour_rts = false);
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  const std::string& device() const { return device_; }  // e.g. /dev/pts/7
  uint64_t bytes_in() const { return in_; }
  uint64_t bytes_out() const { return out_; }

  static constexpr Nanos kPollPeriod = kMilli;

 private:
  void poll();

  Machine& m_;
  Uart16550& uart_;
  int master_ = -1;
  int slave_ = -1;
  std::string device_;
  std::optional<std::filesystem::path> link_;
  bool honour_rts_;
  bool rts_ = false;
  std::deque<uint8_t> input_;
  uint64_t in_ = 0, out_ = 0;
  EventId poll_event_ = 0;
};

}  // namespace sim
