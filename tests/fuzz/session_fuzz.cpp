// Fuzz target: the boot loader's upload session, fed an arbitrary byte
// stream through the USB host exactly as a host program would write it to
// the serial port (headers, bodies, garbage, a modem manager's AT probes).
//
// The board boots once per process (SessionRig); every input runs a fresh
// session on it. Properties: the board never crashes and never writes
// beside its drive; every reply is well formed; no file appears under a
// final name unless it is whole; every buffer and file is given back; and
// after any input the board answers a version query.
#include "fuzz_input.h"
#include "session_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;  // what a few frames carry; longer adds nothing
  static qbx_fuzz::SessionRig rig;
  rig.run(std::span<const uint8_t>(data, size));
  return 0;
}
