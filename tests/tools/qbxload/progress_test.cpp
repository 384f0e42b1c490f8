// The progress bar: throttled redraws never lose the final state, and a bar
// that never drew leaves no stray line end.
#include "tools/qbxload/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

}  // namespace

TEST(QbxloadProgress, BothPhasesEndAtTheirTotalsOnOneLine) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    qbxload::ProgressBar bar(f, "app.exe");
    auto hooks = bar.hooks();
    for (std::uint64_t sent = 0; sent <= 100000; sent += 7) hooks.sending(sent, 100007);
    hooks.sending(100007, 100007);  // the last call comes within the throttle window
    for (std::uint64_t c = 1; c <= 13; ++c) hooks.storing(c, 13);
    hooks.finished();
  }
  const std::string out = contents(f);
  std::fclose(f);
  const auto last_send = out.rfind("sending");
  const auto last_store = out.rfind("storing");
  ASSERT_NE(last_send, std::string::npos) << out;
  ASSERT_NE(last_store, std::string::npos) << out;
  EXPECT_NE(out.find("100%  97.7 KiB of 97.7 KiB", last_send), std::string::npos) << out;
  EXPECT_NE(out.find("13 of 13 chunks", last_store), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line, ended once";
  EXPECT_LT(std::count(out.begin(), out.end(), '\r'), 200) << "redrawn for every call";
}

TEST(QbxloadProgress, NothingDrawnNothingPrinted) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    qbxload::ProgressBar bar(f, "x");
    bar.sending(0, 0);  // an empty body has no progress to show
    bar.finish();
  }
  EXPECT_EQ(contents(f), "");
  std::fclose(f);
}
