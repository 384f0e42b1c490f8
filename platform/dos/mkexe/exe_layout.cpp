/*
 * Checks the two halves of a DOS executable, joins them and checks the result. The MZ header gives
 * the offset where the stub ends, and everything from there on is taken as the 32-bit image, whose
 * header must agree with its real size. A checksum over the image, with its own field counted as
 * zero, ties the two uses together: joining writes it, checking a finished file compares it.
 * Checks stop at the first failure, and later ones rely on the bounds that earlier ones proved.
 */
#include "mkexe/exe_layout.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "image_format.h"

namespace qbx::mkexe {
namespace {

// Neither reader tests bounds, so callers check the size first.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

constexpr size_t kMzHeader = 28;  // the fixed part of an MZ header
constexpr size_t kCrcAt = offsetof(qbx_image_header_t, crc32);
constexpr size_t kHandOverAt = offsetof(qbx_image_header_t, psp_selector);

// CRC-32 (the IEEE polynomial, reflected, as zlib's crc32) continued from
// `crc`: the checks also build into qbxload, which has no zlib on Windows.
uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
      // applied only for a set bit.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      t[i] = c;
    }
    return t;
  }();
  // Undoes the inversion of the previous return, so chained calls give the CRC of the joined
  // bytes.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace

Verdict check_mz(std::span<const uint8_t> b, uint32_t* stub_end) {
  *stub_end = 0;
  if (b.size() < kMzHeader) return Verdict::fail("shorter than an MZ header");
  if (b[0] != 'M' || b[1] != 'Z') return Verdict::fail("no MZ signature");
  uint32_t last = le16(b, 2), pages = le16(b, 4), relocs = le16(b, 6), header_paras = le16(b, 8);
  uint32_t reloc_at = le16(b, 0x18);
  if (last >= 512) return Verdict::fail("MZ bytes in the last page " + std::to_string(last) + " (at most 511)");
  if (pages == 0) return Verdict::fail("MZ page count 0");
  // A last-page count of 0 means a full page: 3 pages with 100 give 1536 - 412 = 1124, with 0 they
  // give 1536.
  uint32_t end = pages * 512 - (last ? 512 - last : 0);
  uint32_t header = header_paras * 16;
  if (header < kMzHeader || header > end) return Verdict::fail("MZ header size outside the loaded part");
  if (relocs && (reloc_at < kMzHeader || reloc_at + 4 * relocs > header))
    return Verdict::fail("MZ relocation table outside the header");
  if (end > b.size()) return Verdict::fail("cut short: the MZ header announces " + std::to_string(end) +
                                           " bytes, the file has " + std::to_string(b.size()));
  *stub_end = end;
  return {};
}

// The image must hold at least a whole header, or the remaining length would wrap below zero.
uint32_t image_crc(std::span<const uint8_t> image) {
  static const uint8_t zero[4] = {0, 0, 0, 0};
  uint32_t crc = crc32_update(0, image.data(), kCrcAt);
  crc = crc32_update(crc, zero, 4);
  const size_t rest = kCrcAt + 4;
  return crc32_update(crc, image.data() + rest, image.size() - rest);
}

Verdict check_image(std::span<const uint8_t> img, bool with_crc) {
  if (img.size() < QBX_IMAGE_HEADER_SIZE) return Verdict::fail("image shorter than its header");
  if (std::memcmp(img.data(), QBX_IMAGE_MAGIC, 8) != 0) return Verdict::fail("no image header (magic)");
  if (le32(img, 0x08) != QBX_IMAGE_HEADER_SIZE) return Verdict::fail("image header size is not 64");
  if (le32(img, 0x0C) != QBX_IMAGE_VERSION) return Verdict::fail("image version " + std::to_string(le32(img, 0x0C)));
  uint32_t load = le32(img, 0x10), bss = le32(img, 0x14), stack = le32(img, 0x18), entry = le32(img, 0x1C);
  if (load != img.size())
    return Verdict::fail("image load size " + std::to_string(load) + " but " + std::to_string(img.size()) +
                         " bytes follow the stub");
  if (entry < QBX_IMAGE_HEADER_SIZE || entry >= load) return Verdict::fail("entry point outside the code");
  if (stack < 4096) return Verdict::fail("initial stack under 4 KiB");
  // Summed in 64 bits so it cannot wrap; the bound leaves room to round the block up to a page
  // within 32 bits.
  if (uint64_t(load) + bss + stack > 0xFFFFF000u) return Verdict::fail("image, BSS and stack pass 4 GiB");
  for (size_t i = kHandOverAt; i < QBX_IMAGE_HEADER_SIZE; ++i)
    if (img[i] != 0) return Verdict::fail("hand-over fields not 0 in the file");
  if (with_crc && le32(img, kCrcAt) != image_crc(img)) return Verdict::fail("CRC-32 of the image does not match");
  return {};
}

Verdict join(std::span<const uint8_t> stub, std::span<const uint8_t> image, std::vector<uint8_t>* exe) {
  uint32_t end = 0;
  if (Verdict v = check_mz(stub, &end); !v.ok) return Verdict::fail("stub: " + v.why);
  if (end != stub.size())
    return Verdict::fail("stub: " + std::to_string(stub.size() - end) + " bytes behind what DOS loads");
  // The CRC is not compared, since the field is overwritten below.
  if (Verdict v = check_image(image, false); !v.ok) return Verdict::fail("image: " + v.why);
  exe->assign(stub.begin(), stub.end());
  size_t at = exe->size();
  exe->insert(exe->end(), image.begin(), image.end());
  uint32_t crc = image_crc(image);
  for (int i = 0; i < 4; ++i) (*exe)[at + kCrcAt + i] = uint8_t(crc >> (8 * i));
  return {};
}

Verdict check_exe(std::span<const uint8_t> exe) {
  uint32_t end = 0;
  if (Verdict v = check_mz(exe, &end); !v.ok) return v;
  // check_mz proved end <= exe.size(), so subspan is valid; a bare stub yields an empty image,
  // which fails.
  if (Verdict v = check_image(exe.subspan(end), true); !v.ok) return v;
  return {};
}

}  // namespace qbx::mkexe
