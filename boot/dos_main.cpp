// The program entry of the board's own build: the runtime calls main,
// which is the boot loader. The virtual board calls qbxboot_main itself.
#include "qbxboot.h"

int main(void) { return qbxboot_main(); }
