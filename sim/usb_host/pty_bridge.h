// The CDC byte stream as a pseudo-terminal: the board's USB serial port for
// people and host tools. Opening the slave opens the port (DTR|RTS), closing
// its last descriptor closes it (seen as POLLHUP on the master); a change of
// the slave's line settings (rate, character format) is passed on as the
// new line coding. Polled from the host controller's frames: no threads.
// The pty outlives the device: when the device comes back after a
// disconnect, a slave that is still open opens the new port at once. (Linux
// hangs up a tty whose device left and the program opens the new one; a pty
// hangs up only when its master closes, and the next one would have another
// name, so the open slave goes on as a program that reopens at once: the
// driver's own 9600 8N1 at probe, then DTR|RTS and the slave's settings.)
// The kernel passes pty data on asynchronously, so a board whose clock runs
// far ahead of the wall clock (virtual mode) sees it late; people and host
// tools want the realtime clock. In virtual mode the board's clock runs
// free only while a program that has the slave open is talking: from the
// opening of the slave until its first byte it follows the wall clock (a
// program opening the port and setting its line spends wall time on that,
// and the board's quiet window must not pass meanwhile), and while nobody
// has it open it runs at most kWaitingSpeed times the wall clock, so that a
// program being started still finds the board's window open. Within a
// stream from the program, a frame that finds nothing left to send waits
// up to kStreamWaitMs of wall time for its next bytes: the program is slower
// than the board's clock, not slower than the bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/usb_host/cdc_acm.h"

namespace sim::usb {

class PtyBridge {
 public:
  static constexpr unsigned kWaitingSpeed = 20;

  // Opens the pty; on failure ok() is false and error() says why.
  PtyBridge(HostController& hc, CdcAcm& acm);
  ~PtyBridge();
  PtyBridge(const PtyBridge&) = delete;
  PtyBridge& operator=(const PtyBridge&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }  // the slave, e.g. /dev/pts/4
  bool slave_open() const { return slave_open_; }

  // One poll (also run at every frame).
  void poll();

 private:
  void check_termios();
  // Moves what the program wrote to the device; true once nothing is waiting.
  bool move_to_device();
  void move_to_host();

  HostController& hc_;
  CdcAcm& acm_;
  int master_ = -1;
  std::string path_, error_;
  int frame_listener_ = 0;
  bool slave_open_ = false;
  bool have_termios_ = false;
  bool heard_ = false;  // a byte has come from the slave since it was opened
  Nanos last_heard_ = 0;
  static constexpr Nanos kStreamGap = 20 * kMilli;  // virtual time: a pause longer than this ends a stream
  static constexpr int kStreamWaitMs = 2;             // wall time waited per frame within a stream
  LineCoding last_coding_;
  bool last_hupcl_ = true;
  std::vector<uint8_t> to_host_;  // received from the device, not yet written to the master
};

}  // namespace sim::usb
