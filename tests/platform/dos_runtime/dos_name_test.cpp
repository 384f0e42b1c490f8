// Which names the DOS platform passes to DOS as file names.
#include <gtest/gtest.h>

#include <string>

#include "dos_name.h"

namespace {

// A device name is refused in either letter case, behind a directory, as a directory, before an
// extension and with trailing blanks. It must match whole: COM1 is refused, while COM0, COM10 and
// CONSOLE pass.
TEST(DosFileName, FilesPassDevicesAndOddNamesDoNot) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"_zembrio.exe", true}, {"___zbtmp.$$$", true}, {"A:\\X.TXT", true}, {"c:\\dir\\f.bin", true},
      {"dir/sub/f", true},    {"\\_bver.qbx", true},  {"COM0", true},      {"COM10.TXT", true},
      {"CONSOLE", true},      {"LPT", true},          {"file.", true},     {"NUL.DIR\\x", false},
      {"CON", false},         {"con.txt", false},     {"DIR\\AUX", false}, {"com1", false},
      {"LPT9.X", false},      {"NUL ", false},        {"Nul  .txt", false}, {"CLOCK$", false},
      {"PRN", false},         {"a?b", false},         {"*.*", false},      {"a<b", false},
      {"a|b", false},         {"a\"b", false},        {"x:y", true}, {"ab:c", false},      {"a\x01", false},
      {"\\\\server\\share", false}, {"//host/x", false}, {"A:", false},    {"A:\\", false},
      {"x\\", false},         {"a\\\\b", false},      {"", false},         {"1:\\x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qbx_dos_file_name_ok(c.name, 128) != 0, c.ok) << c.name;
}

TEST(DosFileName, LengthIsBoundedAndNothingIsReadPastIt) {
  // The limit counts the terminating NUL: 127 characters and the NUL just fill 128, and one more
  // character leaves no NUL within it.
  std::string name(127, 'a');
  EXPECT_TRUE(qbx_dos_file_name_ok(name.c_str(), 128));
  name += 'a';
  EXPECT_FALSE(qbx_dos_file_name_ok(name.c_str(), 128));
  // With no NUL in the array, only the size argument can stop the scan, and running into it means
  // refusal.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_FALSE(qbx_dos_file_name_ok(unterminated, sizeof unterminated));
  EXPECT_FALSE(qbx_dos_file_name_ok(nullptr, 128));
}

}  // namespace
