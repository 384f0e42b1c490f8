// A user program built for the virtual board: a shared object whose entry
// the board calls in the boot loader's place. It leaves a file on the drive
// to show that it ran, and returns 7 when it got its own name as argv[0].
#include <string.h>

#include "platform.h"

extern "C" int qbx_user_main(int argc, char** argv) {
  static const char kMessage[] = "the user program ran\n";
  plat_file_t* f = plat_fopen("ran.txt", "wb");
  if (!f) return 1;
  plat_fwrite(kMessage, 1, sizeof kMessage - 1, f);
  plat_fclose(f);
  return argc == 1 && strcmp(argv[0], "_zembrio.exe") == 0 ? 7 : 2;
}
