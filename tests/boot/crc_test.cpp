// The CRC-32 of the commit record against a plain bit-at-a-time reference:
// every length up to a few words, and the same data fed in random pieces,
// so that each alignment of the four-byte steps and their byte tails shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "commit.h"

namespace {

uint32_t reference_crc32(const std::vector<uint8_t>& data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

TEST(Crc32, MatchesTheBitwiseReferenceInAnyPieces) {
  std::mt19937 rng(13);
  for (size_t len = 0; len <= 70; ++len) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = uint8_t(rng());
    const uint32_t want = reference_crc32(data);
    EXPECT_EQ(qbx_crc32(0, data.data(), uint32_t(len)), want) << len;
    uint32_t crc = 0;
    for (size_t at = 0; at < len;) {
      size_t piece = std::min<size_t>(len - at, rng() % 9);
      crc = qbx_crc32(crc, data.data() + at, uint32_t(piece));
      at += piece;
    }
    EXPECT_EQ(crc, want) << len;
  }
}

}  // namespace
