// The boot loader's entry: decide whether the host wants an upload, serve
// the session, then start the user program in the boot loader's place (or
// restart the machine after the boot loader has replaced itself and no user
// program is left).
#include <stdio.h>

#include "board.h"
#include "commit.h"
#include "common.h"
#include "platform.h"
#include "session.h"

namespace {

// The user program runs in place of the boot loader: the call comes back
// only when the start failed. It starts with the critical-error handler the
// boot loader found.
int start_user_program(void) {
  err_CriticalFailOff();
  static char name[] = QBX_USER_PROGRAM;
  char* const argv[] = {name, NULL};
  return plat_spawnv(PLAT_P_OVERLAY, QBX_USER_PROGRAM, argv);
}

void say(const char* line) {
  fprintf(stderr, "%s\n", line);
  fflush(stderr);
}

int serve(void);

}  // namespace

// A disk error during a session fails the DOS call, which the session
// answers as any failed file operation, instead of DOS's prompt waiting
// for a key nobody presses.
extern "C" int qbxboot_main(void) {
  err_CriticalFailOn();
  int status = serve();
  err_CriticalFailOff();
  return status;
}

namespace {

int serve(void) {
  // A replacement that the power cut short is finished before anything
  // looks at the drive.
  qbx_commit_recover();
  bool no_user_program = !qbx_file_exists(QBX_USER_PROGRAM);
  init();
  int mode = GetBootLoaderMode();
  // The mailbox asks for one session only: it is cleared whatever it held.
  unsigned char mailbox = io_inpb(BOARD_MAILBOX_PORT);
  io_outpb(BOARD_MAILBOX_PORT, 0);
  if (!no_user_program && mailbox != BOARD_MAILBOX_UPLOAD && mode == 0) return start_user_program();

  usb_device* dev = CreateUSBDevice();
  if (!dev) {
    say("CreateUSBDevice() return NULL");
    return -1;
  }
  usb_SetUSBPins(dev, 7, 0, 7, 1);  // cable sense port 7 bit 0, bus switch port 7 bit 1
  if (!usb_Init(dev)) {
    say("Usb_Init() return NULL");
    usb_Close(dev);  // frees the record
    return -1;
  }
  usb_SetTimeOut(dev, 2000);
  EnableLLED();

  qbx_session s;
  qbx_session_start(&s, dev, no_user_program);
  qbx_session_run(&s);

  delay_ms(100);  // lets the last bytes reach the host
  usb_Close(dev);
  DisableLLED();
  if (s.reboot_after) {
    err_CriticalFailOff();
    io_outpb(BOARD_KBC_COMMAND_PORT, BOARD_KBC_PULSE_RESET);
    return 0;
  }
  return start_user_program();
}

}  // namespace
