// The CDC byte stream as a pseudo-terminal: the board's USB serial port for
// people and host tools. Opening the slave opens the port (DTR|RTS), closing
// its last descriptor closes it (seen as POLLHUP on the master); a change of
// the slave's line settings (rate, character format) is passed on as the
// new line coding. Polled from the host controller's frames: no threads.
// The pty outlives the device: when the device comes back after a
// disconnect, a slave that is still open opens the new port at once.
// The kernel passes pty data on asynchronously, so a board whose clock runs
// far ahead of the wall clock (virtual mode) sees it late; people and host
// tools want the realtime clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/usb_host/cdc_acm.h"

namespace sim::usb {

class PtyBridge {
 public:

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
  LineCoding last_coding_;
  bool last_hupcl_ = true;
  std::vector<uint8_t> to_host_;  // received from the device, not yet written to the master
};

}  // namespace sim::usb
