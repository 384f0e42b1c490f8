// The layout of a DOS executable of the project (image_format.h): checks
// of the MZ stub and of the 32-bit image, the join of both, and the check
// of a finished file. Each check names the first thing wrong.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qbx::mkexe {

struct Verdict {
  bool ok = true;
  std::string why;  // empty when ok
  static Verdict fail(std::string text) { return Verdict{false, std::move(text)}; }
};

// The bytes DOS loads of an MZ file (its MZ header's size fields); 0 when
// the header is not a sound MZ header for a file of `bytes.size()` bytes.
Verdict check_mz(std::span<const uint8_t> bytes, uint32_t* stub_end);

// The 32-bit image: header fields against its own size; the CRC field is
// checked only when `with_crc`.
Verdict check_image(std::span<const uint8_t> image, bool with_crc);

// CRC-32 of the image with its CRC field read as 0.
uint32_t image_crc(std::span<const uint8_t> image);

// Stub followed by the image with its CRC written; the stub must end where
// its MZ header says DOS stops loading.
Verdict join(std::span<const uint8_t> stub, std::span<const uint8_t> image, std::vector<uint8_t>* exe);

// A finished .exe: stub, image and CRC.
Verdict check_exe(std::span<const uint8_t> exe);

}  // namespace qbx::mkexe
