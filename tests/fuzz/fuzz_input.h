// Reads a fuzzer's bytes as a sequence of small fields; past the end every
// read gives zeros, so a short input is just a short program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace qbx_fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() {
    uint16_t lo = u8();
    return uint16_t(lo | u8() << 8);
  }
  // Up to n bytes, fewer at the end of the input.
  std::span<const uint8_t> take(size_t n) {
    size_t k = n < left() ? n : left();
    std::span<const uint8_t> s(data_ + pos_, k);
    pos_ += k;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A property of the system that an input broke: the message, then the
// process stops so that the fuzzer keeps the input (and a replay fails).
[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond, what) \
  do {                         \
    if (!(cond)) ::qbx_fuzz::violated(what); \
  } while (0)

}  // namespace qbx_fuzz
