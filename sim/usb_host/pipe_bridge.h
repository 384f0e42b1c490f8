// The CDC byte stream as an in-process pipe, for tests: a program on the
// host side that opens the port, sets its line settings, writes and reads,
// with waits that run the machine meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sim/usb_host/cdc_acm.h"

namespace sim::usb {

class PipeBridge {
 public:
  explicit PipeBridge(CdcAcm& acm);

  // The pipe reads only while it has the port open itself (the pty bridge
  // may be the one using it).
  // A port still closing cannot be opened again yet (a program's close of
  // a tty returns only once it is done).
  bool open() {
    if (closing_) return false;
    return opened_ = acm_.open();
  }
  // As a tty's close: everything written goes out first (the backlog, then
  // the driver's buffer), only then do the lines drop.
  void close() {
    opened_ = false;
    closing_ = acm_.is_open();
    finish_close();
  }
  bool is_open() const { return !closing_ && acm_.is_open(); }
  bool closing() const { return closing_; }
  void set_line_coding(const LineCoding& c, bool hupcl = true) { acm_.set_termios(c, hupcl); }

  // Queues bytes for the device; what does not fit into the driver's write
  // room yet is handed over as room appears (while the machine runs).
  void write(std::span<const uint8_t> bytes);
  void write(const std::string& s) { write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
  size_t unsent() const { return backlog_.size() - backlog_pos_ + acm_.chars_in_buffer(); }
  // Takes everything that has arrived.
  std::vector<uint8_t> read_all();
  size_t available() const { return received_.size() + acm_.available(); }
  // The program on the host reads all the time (the default); when it
  // stops, arriving bytes stay in the driver's buffer, which throttles.
  void set_reading(bool on);

  // Runs the machine until cond() holds or `timeout` of virtual time has
  // passed; returns cond() at the end.
  bool wait_until(const std::function<bool()>& cond, Nanos timeout);
  // Runs until `n` bytes have arrived (read them with read_all).
  bool wait_for_bytes(size_t n, Nanos timeout);
  // Runs until everything written has left the host.
  bool wait_sent(Nanos timeout);

  CdcAcm& acm() { return acm_; }

 private:
  void feed();
  void finish_close();
  CdcAcm& acm_;
  void take();
  std::vector<uint8_t> backlog_;
  size_t backlog_pos_ = 0;
  std::vector<uint8_t> received_;
  bool reading_ = true;
  bool opened_ = false;
  bool closing_ = false;  // closed by the program, backlog still draining
};

// Runs `m` in small steps until cond() or `timeout`; returns cond().
bool run_until(Machine& m, const std::function<bool()>& cond, Nanos timeout, Nanos step = 100 * kMicro);

}  // namespace sim::usb
