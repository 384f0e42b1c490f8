// qbxload: uploads user programs, files, boot loaders and BIOS images to the
// board's boot loader over its USB serial port.
#include <string>
#include <vector>

#include "tools/qbxload/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qbxload::run_qbxload(args);
}
