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

// The bar fits the terminal it is drawn on, from a narrow one (the bar goes,
// the figures stay) to a wide one (the bar is there), and never writes into
// the last column, which wraps on some terminals.
TEST(QbxloadProgress, LinesFitTheTerminalsWidth) {
  for (int width : {30, 60, 80, 200}) {
    SCOPED_TRACE(width);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
      qbxload::ProgressBar bar(f, "_zembrio.exe", true, width);
      for (std::uint64_t sent = 0; sent <= 50000; sent += 5000) bar.sending(sent, 50000);
      bar.storing(7, 7);
      bar.finish();
    }
    const std::string out = contents(f);
    std::fclose(f);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t end = out.find_first_of("\r\n", at);
      const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      EXPECT_LE(static_cast<int>(line.size()), width - 1) << line;
      if (!line.empty()) ++lines;
      if (end == std::string::npos) break;
      at = end + 1;
    }
    EXPECT_GT(lines, 1u);
    EXPECT_EQ(out.find('[') != std::string::npos, width >= 60) << out;
    // A line cut at the width loses its end, never its start.
    EXPECT_EQ(out.find("7 of 7 chunks") != std::string::npos, width >= 60) << out;
    EXPECT_NE(out.find("\r_zembrio.exe storing"), std::string::npos) << out;
  }
}

// Off a terminal nothing is redrawn in place: a short upload leaves the
// log alone (the line that tells the stored file follows it).
TEST(QbxloadProgress, NoTerminalNoRedraws) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    qbxload::ProgressBar bar(f, "app.exe", false);
    for (std::uint64_t sent = 0; sent <= 100000; sent += 1000) bar.sending(sent, 100000);
    bar.storing(13, 13);
    bar.finish();
  }
  EXPECT_EQ(contents(f), "");
  std::fclose(f);
}

TEST(QbxloadProgress, TransferSummary) {
  EXPECT_EQ(qbxload::transfer_summary(32544, 0.05), "32544 bytes in 0.05 s (650.9 kB/s)");
  EXPECT_EQ(qbxload::transfer_summary(0, 0), "0 bytes in 0.00 s (0.0 kB/s)");
}
