// The runtime's string and character functions against the host's.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <numeric>
#include <vector>

#include "rt_string.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(DosString, CopiesAndFillsAtEveryAlignment) {
  std::vector<unsigned char> src(80);
  std::iota(src.begin(), src.end(), 1);
  for (size_t d = 0; d < 4; ++d)
    for (size_t s = 0; s < 4; ++s)
      for (size_t n : {0u, 1u, 3u, 4u, 5u, 17u, 64u}) {
        std::vector<unsigned char> a(80, 0xEE), b(80, 0xEE);
        qbx_rt_memcpy(a.data() + d, src.data() + s, n);
        std::memcpy(b.data() + d, src.data() + s, n);
        EXPECT_EQ(a, b) << d << " " << s << " " << n;
        qbx_rt_memset(a.data() + d, 0x5A, n);
        std::memset(b.data() + d, 0x5A, n);
        EXPECT_EQ(a, b) << "memset " << d << " " << n;
      }
}

TEST(DosString, MemmoveHandlesOverlapBothWays) {
  for (int shift : {-9, -4, -1, 0, 1, 3, 4, 9})
    for (size_t n : {1u, 7u, 32u}) {
      std::vector<unsigned char> a(64), b(64);
      std::iota(a.begin(), a.end(), 0);
      b = a;
      qbx_rt_memmove(a.data() + 16 + shift, a.data() + 16, n);
      std::memmove(b.data() + 16 + shift, b.data() + 16, n);
      EXPECT_EQ(a, b) << shift << " " << n;
    }
}

TEST(DosString, ComparisonsAgreeInSign) {
  const char* words[] = {"", "a", "ab", "abc", "abd", "b", "\x80", "\xff", "A", "ABC"};
  for (const char* x : words)
    for (const char* y : words) {
      EXPECT_EQ(sign(qbx_rt_strcmp(x, y)), sign(std::strcmp(x, y))) << x << "|" << y;
      for (size_t n : {0u, 1u, 2u, 5u}) EXPECT_EQ(sign(qbx_rt_strncmp(x, y, n)), sign(std::strncmp(x, y, n)));
      size_t n = std::min(std::strlen(x), std::strlen(y)) + 1;
      EXPECT_EQ(sign(qbx_rt_memcmp(x, y, n)), sign(std::memcmp(x, y, n)));
      EXPECT_EQ(sign(qbx_rt_strcasecmp(x, y)), sign(strcasecmp(x, y))) << x << "|" << y;
    }
}

TEST(DosString, SearchesFindWhatTheHostFinds) {
  const char* s = "_zembrio.exe.bak";
  for (int c : {'_', 'e', '.', 'k', 'q', '\0'}) {
    EXPECT_EQ(qbx_rt_strchr(s, c), std::strchr(s, c)) << char(c);
    EXPECT_EQ(qbx_rt_strrchr(s, c), std::strrchr(s, c)) << char(c);
    EXPECT_EQ(qbx_rt_memchr(s, c, 10), std::memchr(s, c, 10)) << char(c);
  }
  for (const char* needle : {"", "exe", ".bak", "bakk", "_z", "x"})
    EXPECT_EQ(qbx_rt_strstr(s, needle), std::strstr(s, needle)) << needle;
  EXPECT_EQ(qbx_rt_strlen(s), std::strlen(s));
  EXPECT_EQ(qbx_rt_strnlen(s, 4), 4u);
  EXPECT_EQ(qbx_rt_strnlen(s, 100), std::strlen(s));
}

TEST(DosString, CopiesOfStringsPadAndTerminate) {
  char a[12], b[12];
  std::memset(a, 'X', sizeof a);
  std::memset(b, 'X', sizeof b);
  qbx_rt_strncpy(a, "abc", 8);
  std::strncpy(b, "abc", 8);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));  // NULs up to n, nothing behind
  qbx_rt_strncpy(a, "abcdefghij", 4);
  EXPECT_EQ(0, std::memcmp(a, "abcd", 4));
  qbx_rt_strcpy(a, "ab");
  qbx_rt_strcat(a, "cd");
  qbx_rt_strncat(a, "efgh", 2);
  EXPECT_STREQ(a, "abcdef");
}

TEST(DosCtype, ClassesAreThoseOfTheCLocale) {
  for (int c = -1; c < 256; ++c) {
    EXPECT_EQ(!!qbx_rt_isdigit(c), !!std::isdigit(c)) << c;
    EXPECT_EQ(!!qbx_rt_isxdigit(c), !!std::isxdigit(c)) << c;
    EXPECT_EQ(!!qbx_rt_isalpha(c), !!std::isalpha(c)) << c;
    EXPECT_EQ(!!qbx_rt_isalnum(c), !!std::isalnum(c)) << c;
    EXPECT_EQ(!!qbx_rt_isspace(c), !!std::isspace(c)) << c;
    EXPECT_EQ(!!qbx_rt_isprint(c), !!std::isprint(c)) << c;
    EXPECT_EQ(!!qbx_rt_ispunct(c), !!std::ispunct(c)) << c;
    EXPECT_EQ(!!qbx_rt_iscntrl(c), !!std::iscntrl(c)) << c;
    EXPECT_EQ(qbx_rt_toupper(c), std::toupper(c)) << c;
    EXPECT_EQ(qbx_rt_tolower(c), std::tolower(c)) << c;
  }
}

}  // namespace
