// Replays a fuzz target's corpus as an ordinary test: every file of the
// folder is one input. A property the input breaks stops the process with
// its message, which fails the test. QBX_FUZZ_CORPUS_DIR names another
// folder (the coverage report replays the working corpora too).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(QBX_FUZZ_SUITE, EveryInputKeepsTheProperties) {
  const char* other = std::getenv("QBX_FUZZ_CORPUS_DIR");
  const std::filesystem::path dir = other && *other ? other : QBX_FUZZ_CORPUS;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no inputs in " << dir;
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
  }
}
