// DOS's critical-error path: an operation the drive's driver refused with a
// critical error (not ready, write-protected, sector not found) does not
// fail at once; DOS first asks the program's INT 24h handler, with the
// call's registers kept for a retry.
#include <string>

#include "sim/dos/dos_services.h"

namespace sim::emu {

DosOutcome DosServices::int21(RealModeCall& r) {
  const RealModeCall entry = r;
  (void)dos_.take_critical();  // nothing left over from outside a DOS call
  DosOutcome o = serve(r);
  auto c = dos_.take_critical();
  if (!c || o.kind != DosOutcome::kDone) return o;
  // The call made no change of its own before the driver's refusal (the
  // drive checks before it acts): the caller's registers go to the handler
  // as they came, and a retry runs the call again.
  DosOutcome k(DosOutcome::kCritical);
  k.written = o.written, k.written_size = o.written_size;
  k.critical.flags = uint8_t(kCriticalFlags | 0x06 | (c->write ? 0x01 : 0x00));  // the data area
  k.critical.drive = c->drive;
  k.critical.code = c->code;
  r = entry;
  return k;
}

bool DosServices::critical_failed(RealModeCall& r, uint8_t answer) {
  // Ignore is not allowed by the flags and DOS turns it into fail.
  if (answer != 0 && answer != 3) return false;
  r.flags |= kFlagCarry;
  set16(r.eax, kFailOnInt24);
  return true;
}

std::string DosServices::critical_text(const DosOutcome::Critical& c) {
  std::string what = c.code == 0x00 ? "write-protected" : c.code == 0x02 ? "drive not ready" : c.code == 0x08 ? "sector not found" : "error " + std::to_string(c.code);
  return std::string("drive ") + char('A' + c.drive) + ":, " + what + ((c.flags & 1) ? " writing" : " reading");
}

std::string DosServices::critical_prompt(const DosOutcome::Critical& c) {
  // DOS's words for the driver's error codes (the ones a drive here reports).
  const char* what = c.code == 0x00 ? "Write protect error" : c.code == 0x02 ? "Not ready" : c.code == 0x08 ? "Sector not found" : "General failure";
  return std::string("\r\n") + what + ((c.flags & 1) ? " writing" : " reading") + " drive " + char('A' + c.drive) +
         "\r\nAbort, Retry, Fail?";
}

}  // namespace sim::emu
