/*
 * Installs callbacks on each UART that drive the other, so both must outlive the cable object.
 */
#include "serial_line.h"

namespace sim {

NullModem::NullModem(Uart16550& a, Uart16550& b) : a_(a), b_(b) {
  wire(a_, b_);
  wire(b_, a_);
}

NullModem::~NullModem() {
  a_.on_transmit = nullptr;
  a_.on_modem_outputs = nullptr;
  b_.on_transmit = nullptr;
  b_.on_modem_outputs = nullptr;
}

void NullModem::wire(Uart16550& from, Uart16550& to) {
  from.on_transmit = [&to](const LineChar& c) { to.receive(c); };
  auto outputs = [&to](const ModemOutputs& o) {
    to.set_cts(o.rts);
    to.set_dsr(o.dtr);
    to.set_dcd(o.dtr);
  };
  from.on_modem_outputs = outputs;
  // Gives the far end the levels that stand at connection, without waiting for the callback.
  outputs(from.modem_outputs());
}

}  // namespace sim
