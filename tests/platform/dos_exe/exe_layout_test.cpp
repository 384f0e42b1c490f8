// The layout checks of qbx_mkexe: a sound stub and image join into a file
// that checks, and every kind of damage to either is named.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "image_format.h"
#include "mkexe/exe_layout.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qbx::mkexe::check_exe;
using qbx::mkexe::check_image;
using qbx::mkexe::check_mz;
using qbx::mkexe::join;

// Stores the low byte first, as both headers expect: 188 is written as BC 00. The caller makes
// sure that at + 1 lies inside the buffer.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// Each byte is widened to uint32_t before its shift; as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// An MZ stub of `size` bytes: a 32-byte header and code after it.
Bytes stub(size_t size = 700) {
  Bytes b(size, 0x90);
  std::fill(b.begin(), b.begin() + 32, 0);
  b[0] = 'M';
  b[1] = 'Z';
  // The size is kept as 512-byte pages plus the bytes used in the last one. For 700 that is 2
  // pages and 188 bytes, since 512 + 188 = 700; a remainder of 0 means the last page is full.
  put16(b, 2, uint16_t(size % 512));
  put16(b, 4, uint16_t((size + 511) / 512));
  put16(b, 8, 2);  // header paragraphs
  // The relocation table would start at 0x1C, but its count at offset 6 stays 0.
  put16(b, 0x18, 0x1C);
  return b;
}

// Builds a valid image whose CRC field is left at 0 for join to fill in. The size must exceed the
// entry offset 0x80, or the entry would lie past the code.
Bytes image(size_t size = 4096) {
  Bytes b(size, 0xC3);
  std::memset(b.data(), 0, QBX_IMAGE_HEADER_SIZE);
  std::memcpy(b.data(), QBX_IMAGE_MAGIC, 8);
  put32(b, 0x08, QBX_IMAGE_HEADER_SIZE);
  put32(b, 0x0C, QBX_IMAGE_VERSION);
  put32(b, 0x10, uint32_t(size));
  put32(b, 0x14, 8192);   // BSS
  put32(b, 0x18, 65536);  // stack
  put32(b, 0x1C, 0x80);   // entry
  return b;
}

TEST(DosExeLayout, JoinWritesTheCrcAndTheFileChecks) {
  Bytes s = stub(), img = image(), exe;
  ASSERT_TRUE(join(s, img, &exe).ok);
  ASSERT_EQ(exe.size(), s.size() + img.size());
  EXPECT_TRUE(std::equal(s.begin(), s.end(), exe.begin()));
  // The CRC-32 (zlib's) of the image with its field as 0, in the field.
  uLong crc = crc32(0L, img.data(), uInt(img.size()));
  EXPECT_EQ(get32(exe, s.size() + offsetof(qbx_image_header_t, crc32)), uint32_t(crc));
  EXPECT_TRUE(check_exe(exe).ok) << check_exe(exe).why;
  // Stubs whose size ends inside a page and exactly on one.
  for (size_t n : {512u, 1024u, 513u}) {
    ASSERT_TRUE(join(stub(n), img, &exe).ok) << n;
    EXPECT_TRUE(check_exe(exe).ok) << n;
  }
}

// Each case breaks one rule of the 700-byte stub. Nine pages claim 8 * 512 + 188 = 4284 bytes, 100
// header paragraphs are 1600 bytes, and four relocations of 4 bytes from 0x1C end at 44, beyond
// the 32-byte header.
TEST(DosExeLayout, DamagedStubsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"no signature", [](Bytes& b) { b[0] = 'X'; }},
      {"last page count 512", [](Bytes& b) { put16(b, 2, 512); }},
      {"no pages", [](Bytes& b) { put16(b, 4, 0); }},
      {"more pages than bytes", [](Bytes& b) { put16(b, 4, 9); }},
      {"header past the loaded part", [](Bytes& b) { put16(b, 8, 100); }},
      {"header smaller than its fields", [](Bytes& b) { put16(b, 8, 1); }},
      {"relocations outside the header", [](Bytes& b) { put16(b, 6, 4); }},
      {"bytes behind the loaded part", [](Bytes& b) { b.push_back(0); }},
      {"cut inside the header", [](Bytes& b) { b.resize(20); }},
  };
  Bytes exe;
  for (const Case& c : cases) {
    Bytes s = stub();
    c.damage(s);
    auto v = join(s, image(), &exe);
    EXPECT_FALSE(v.ok) << c.what;
    // The image is good here, so the reason must name the stub; a refusal on other grounds would
    // not count.
    EXPECT_NE(v.why.find("stub"), std::string::npos) << c.what << ": " << v.why;
  }
}

// In the 4 GiB case 4096 + 0xFFFF0000 + 65536 is 0x100001000, which would wrap to a
// harmless-looking 0x1000 in 32 bits. An entry equal to the file size is the first offset past the
// code.
TEST(DosExeLayout, DamagedImagesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"magic", [](Bytes& b) { b[3] ^= 1; }},
      {"header size", [](Bytes& b) { put32(b, 0x08, 32); }},
      {"version", [](Bytes& b) { put32(b, 0x0C, 2); }},
      {"load size above the file", [](Bytes& b) { put32(b, 0x10, uint32_t(b.size() + 1)); }},
      {"load size below the file", [](Bytes& b) { put32(b, 0x10, uint32_t(b.size() - 1)); }},
      {"entry in the header", [](Bytes& b) { put32(b, 0x1C, 0x20); }},
      {"entry past the code", [](Bytes& b) { put32(b, 0x1C, uint32_t(b.size())); }},
      {"no stack", [](Bytes& b) { put32(b, 0x18, 0); }},
      {"sizes past 4 GiB", [](Bytes& b) { put32(b, 0x14, 0xFFFF0000u); }},
      {"hand-over field set", [](Bytes& b) { b[0x30] = 1; }},
      {"shorter than a header", [](Bytes& b) { b.resize(40); }},
  };
  Bytes exe;
  for (const Case& c : cases) {
    Bytes img = image();
    c.damage(img);
    EXPECT_FALSE(join(stub(), img, &exe).ok) << c.what;
    // The image is refused on its own as well, so the result above does not hang on the stub.
    EXPECT_FALSE(check_image(img, false).ok) << c.what;
  }
}

TEST(DosExeLayout, FinishedFilesShowEveryCorruption) {
  Bytes exe;
  ASSERT_TRUE(join(stub(), image(), &exe).ok);
  // join puts the image directly behind the stub, so the stub's size is the image's offset.
  size_t image_at = stub().size();
  // A flipped byte anywhere in the image, a cut, a byte added: each fails.
  for (size_t at : {image_at + 0x40, image_at + 0x100, exe.size() - 1}) {
    Bytes bad = exe;
    // XOR with a non-zero value is certain to change the byte, whatever it held.
    bad[at] ^= 0x55;
    EXPECT_FALSE(check_exe(bad).ok) << at;
  }
  Bytes cut(exe.begin(), exe.end() - 1);
  EXPECT_FALSE(check_exe(cut).ok);
  Bytes longer = exe;
  longer.push_back(0);
  EXPECT_FALSE(check_exe(longer).ok);
  // What remains is a sound MZ stub, yet a finished file needs its image too.
  Bytes only_stub(exe.begin(), exe.begin() + long(image_at));
  EXPECT_FALSE(check_exe(only_stub).ok);
}

}  // namespace
