// The runtime's vsnprintf against the host's: every conversion, flag, width
// and precision the firmware's messages use, and the buffer's edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "format.h"

namespace {

// Some cases are flag combinations the compiler warns of; both sides must
// still agree on them.
#pragma GCC diagnostic ignored "-Wformat-truncation"
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-zero-length"

// Both formatters on the same call: output and result must agree.
#define EXPECT_SAME_FORMAT(...)                                            \
  do {                                                                     \
    char ours[256], host[256];                                             \
    int n = qbx_rt_snprintf(ours, sizeof ours, __VA_ARGS__);               \
    int m = std::snprintf(host, sizeof host, __VA_ARGS__);                 \
    EXPECT_EQ(n, m) << #__VA_ARGS__;                                       \
    EXPECT_STREQ(ours, host) << #__VA_ARGS__;                              \
  } while (0)

TEST(DosFormat, ConversionsMatchTheHostLibrary) {
  EXPECT_SAME_FORMAT("%s: USB device is null.\n", "usb_Init");
  EXPECT_SAME_FORMAT("%d %d %d %d", 0, 1, -1, 2147483647);
  EXPECT_SAME_FORMAT("%d %i", INT32_MIN, -42);
  EXPECT_SAME_FORMAT("%u %u", 0u, 4294967295u);
  EXPECT_SAME_FORMAT("%x %X %x", 0xdeadbeefu, 0xabcdefu, 0u);
  EXPECT_SAME_FORMAT("%02X %03X %04x %08lX", 0x5u, 0xABu, 0x1u, 0x1234ABCDul);
  EXPECT_SAME_FORMAT("%04d %-6d| %+d % d %+d", 7, 42, 5, 5, -5);
  EXPECT_SAME_FORMAT("%ld %lu %lx", -123456789L, 4000000000ul, 0xFFFFFFFFul);
  EXPECT_SAME_FORMAT("%lld %llu %llx", (long long)INT64_MIN, (unsigned long long)UINT64_MAX, 0x123456789ABCDEFull);
  EXPECT_SAME_FORMAT("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
  EXPECT_SAME_FORMAT("%zu %zx %td %jd", sizeof(long), size_t(255), ptrdiff_t(-3), intmax_t(-9));
  EXPECT_SAME_FORMAT("%c%c%c|%3c|%-3c|", 'a', 'B', '0', 'x', 'y');
  EXPECT_SAME_FORMAT("%.*s|%.3s|%.0s|%.10s", 4, "abcdefgh", "abcdef", "abc", "ab");
  EXPECT_SAME_FORMAT("%10s|%-10s|%*s|%-*s|", "right", "left", 6, "w", 6, "w");
  EXPECT_SAME_FORMAT("%*d|%*d", -5, 12, 3, 12345);  // a negative width is '-'
  EXPECT_SAME_FORMAT("%.5d|%.0d|%.0x|%8.3d|%-8.3d|%08.3d", 42, 0, 0u, 7, 7, 7);
  EXPECT_SAME_FORMAT("%#x %#X %#o %#x %o", 255u, 255u, 8u, 0u, 8u);
  EXPECT_SAME_FORMAT("%010d|%-010d|%010x", -42, -42, 0xbeefu);
  EXPECT_SAME_FORMAT("%p %p", (void*)0x1234, (void*)nullptr);
  EXPECT_SAME_FORMAT("%s|%10s|%.3s", (const char*)nullptr, (const char*)nullptr, (const char*)nullptr);
  EXPECT_SAME_FORMAT("100%% %s %%d", "done");
  EXPECT_SAME_FORMAT("");
}

TEST(DosFormat, OutputIsCutToTheBufferWithItsNul) {
  struct Case {
    size_t size;
    const char* expect;
  } cases[] = {{0, "untouched"}, {1, ""}, {2, "h"}, {6, "hello"}, {7, "hello "}, {100, "hello world"}};
  for (const Case& c : cases) {
    char buf[16] = "untouched";
    int n = qbx_rt_snprintf(buf, c.size, "%s %s", "hello", "world");
    EXPECT_EQ(n, 11) << c.size;  // the full length, whatever fits
    EXPECT_STREQ(buf, c.expect) << c.size;
  }
  EXPECT_EQ(qbx_rt_snprintf(nullptr, 0, "%d", 12345), 5);
}

TEST(DosFormat, StoresNothingThroughPercentN) {
  int target = 77;
  char buf[32];
  int n = qbx_rt_snprintf(buf, sizeof buf, "ab%ncd%d", &target, 5);
  EXPECT_EQ(target, 77);
  EXPECT_STREQ(buf, "abcd5");  // the argument after it is still the right one
  EXPECT_EQ(n, 5);
}

TEST(DosFormat, UnknownConversionsAreWrittenAsTheyStand) {
  char buf[64];
  qbx_rt_snprintf(buf, sizeof buf, "a%qb %d", 3);
  EXPECT_STREQ(buf, "a%qb 3");
  qbx_rt_snprintf(buf, sizeof buf, "x%f|%d", 1.5, 9);
  EXPECT_STREQ(buf, "x%f|9");  // no floating point; its argument is taken
  qbx_rt_snprintf(buf, sizeof buf, "end%");
  EXPECT_STREQ(buf, "end%");
}

TEST(DosFormat, WideFieldsAreCountedButCutToTheBuffer) {
  char buf[8];
  EXPECT_EQ(qbx_rt_snprintf(buf, sizeof buf, "%100000d", 1), 100000);
  EXPECT_STREQ(buf, "       ");
  EXPECT_EQ(qbx_rt_snprintf(buf, sizeof buf, "%.999999s", "abc"), 3);  // no read past the NUL
  EXPECT_STREQ(buf, "abc");
}

// The sink sees every byte once, in order, whatever the pieces.
TEST(DosFormat, SinkReceivesTheWholeOutput) {
  std::string got;
  auto sink = [](void* ctx, const char* s, size_t n) { static_cast<std::string*>(ctx)->append(s, n); };
  auto run = [&](const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = qbx_vformat(sink, &got, fmt, args);
    va_end(args);
    return n;
  };
  EXPECT_EQ(run("%s=%-40d|", "pad", 1), 45);
  EXPECT_EQ(got, "pad=1" + std::string(39, ' ') + "|");
}

}  // namespace
