// qbx_mkexe: makes and checks the project's DOS executables.
//
//   qbx_mkexe join STUB.exe IMAGE.img OUT.exe   stub + image, CRC written
//   qbx_mkexe check FILE.exe                    stub, image and CRC sound
//
// Exit status 0 when done or sound, 1 with one line on stderr otherwise.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "mkexe/exe_layout.h"

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int fail(const std::string& text) {
  std::cerr << "qbx_mkexe: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "join") {
    std::vector<uint8_t> stub, image, exe;
    if (!read_file(args[1], &stub)) return fail("cannot read " + args[1]);
    if (!read_file(args[2], &image)) return fail("cannot read " + args[2]);
    auto v = qbx::mkexe::join(stub, image, &exe);
    if (!v.ok) return fail(v.why);
    // Written beside the target and renamed, so no half file is left.
    std::string tmp = args[3] + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(exe.data()), std::streamsize(exe.size()));
      if (!out.flush()) return fail("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), args[3].c_str()) != 0) return fail("cannot write " + args[3]);
    return 0;
  }
  if (args.size() == 2 && args[0] == "check") {
    std::vector<uint8_t> exe;
    if (!read_file(args[1], &exe)) return fail("cannot read " + args[1]);
    auto v = qbx::mkexe::check_exe(exe);
    if (!v.ok) return fail(args[1] + ": " + v.why);
    return 0;
  }
  return fail("usage: qbx_mkexe join STUB.exe IMAGE.img OUT.exe | qbx_mkexe check FILE.exe");
}
