// The program's arguments from the PSP's command tail, and the program's
// path and variables from the environment block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_tail.h"

namespace {

std::vector<std::string> split(const std::string& text, int length = -1) {
  unsigned char tail[QBX_TAIL_SIZE];
  std::memset(tail, 'Z', sizeof tail);  // what lies behind the tail is not read as words
  tail[0] = (unsigned char)(length < 0 ? text.size() : length);
  std::memcpy(tail + 1, text.data(), std::min(text.size(), sizeof tail - 1));
  char storage[QBX_TAIL_STORAGE];
  char* words[QBX_TAIL_MAX_WORDS];
  int n = qbx_split_command_tail(tail, storage, words);
  return std::vector<std::string>(words, words + n);
}

using Words = std::vector<std::string>;

TEST(DosCommandTail, SplitsWordsAtBlanks) {
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"", {}},
      {"\r", {}},
      {" w coreboot.rom\r", {"w", "coreboot.rom"}},
      {"\t a  \t b \r", {"a", "b"}},
      {" \"two words\" x\"y z\"w\r", {"two words", "xy zw"}},
      {" \"\" end\r", {"", "end"}},
      {" open\"quote and more\r", {"openquote and more"}},
      {" a\rb c", {"a"}},  // the CR ends the text before the length does
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text), c.words) << c.text;
}

TEST(DosCommandTail, KeepsToTheLengthByteAndTheTailsSize) {
  EXPECT_EQ(split(" abc def", 4), (Words{"abc"}));  // no CR: the length byte ends it
  EXPECT_EQ(split(" ab", 0), Words{});
  // A length byte past the PSP's room is cut to 126 characters.
  std::string full = " " + std::string(125, 'x');
  Words w = split(full + "yyyy", 255);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].size(), 125u);
  // The most words a tail can hold fit: 63 single letters behind blanks.
  std::string many;
  for (int i = 0; i < 63; ++i) many += " a";
  EXPECT_EQ(split(many).size(), 63u);
  std::string dense(126, 'q');
  for (size_t i = 0; i < dense.size(); i += 2) dense[i] = ' ';
  EXPECT_EQ(split(dense).size(), 63u);
}

std::string env_block(const std::vector<std::string>& vars, bool with_path, const std::string& path) {
  std::string b;
  for (const auto& v : vars) b += v + '\0';
  b += '\0';
  if (with_path) b += std::string("\x01\x00", 2) + path + '\0';
  return b;
}

TEST(DosEnvironment, FindsTheProgramPathAndVariables) {
  std::string b = env_block({"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\DOS"}, true, "C:\\_QBXBOOT.EXE");
  EXPECT_STREQ(qbx_program_path(b.data(), b.size()), "C:\\_QBXBOOT.EXE");
  EXPECT_STREQ(qbx_env_lookup(b.data(), b.size(), "COMSPEC"), "C:\\COMMAND.COM");
  EXPECT_STREQ(qbx_env_lookup(b.data(), b.size(), "PATH"), "C:\\DOS");
  EXPECT_EQ(qbx_env_lookup(b.data(), b.size(), "PAT"), nullptr);
  EXPECT_EQ(qbx_env_lookup(b.data(), b.size(), "COMSPEC=C"), nullptr);
  std::string empty = env_block({}, true, "A:\\X.EXE");
  EXPECT_STREQ(qbx_program_path(empty.data(), empty.size()), "A:\\X.EXE");
}

TEST(DosEnvironment, RefusesBlocksCutShort) {
  std::string b = env_block({"COMSPEC=C:\\COMMAND.COM"}, true, "C:\\P.EXE");
  // Every cut of the block: nothing is read past it, and a cut path or
  // value is no result.
  for (size_t n = 0; n < b.size(); ++n) {
    std::string cut = b.substr(0, n);
    const char* path = qbx_program_path(cut.data(), cut.size());
    if (path) {
      EXPECT_LT(size_t(path - cut.data()) + std::strlen(path), n);
    }
    const char* v = qbx_env_lookup(cut.data(), cut.size(), "COMSPEC");
    if (v) {
      EXPECT_LT(size_t(v - cut.data()) + std::strlen(v), n);
    }
  }
  std::string no_path = env_block({"A=1"}, false, "");
  EXPECT_EQ(qbx_program_path(no_path.data(), no_path.size()), nullptr);
  std::string zero_count = env_block({"A=1"}, false, "") + std::string("\0\0P.EXE\0", 8);
  EXPECT_EQ(qbx_program_path(zero_count.data(), zero_count.size()), nullptr);
  EXPECT_EQ(qbx_program_path(nullptr, 0), nullptr);
}

}  // namespace
