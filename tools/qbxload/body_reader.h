// The body of a request as it goes onto the wire: the fields in front of
// the data, the file read block by block as it is sent (memory stays the
// same whatever the file's size), and the trailer of a framed packet with
// the checksum summed on the way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tools/qbxload/exit_codes.h"
#include "tools/qbxload/protocol.h"

namespace qbxload {

// A file to upload: opened and checked when the command line is planned,
// read when its request is sent.
class InputFile {
 public:
  // Refuses what is missing, unreadable or not a regular file, in words.
  static std::optional<Failure> open(const std::string& path, std::shared_ptr<InputFile>& out);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // From the start again (a step may be sent more than once in tests).
  bool rewind();
  // Up to into.size() bytes; 0 at the end of the file. A failure in words.
  std::optional<std::string> read(std::span<std::uint8_t> into, std::size_t& got);

 private:
  InputFile() = default;
  std::string path_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

struct Step;

class BodyReader {
 public:
  explicit BodyReader(const Step& step);

  // The next bytes of the body, at most into.size(); 0 once it is all out.
  // A file that cannot be read, or that shrank, is a failure.
  std::optional<Failure> next(std::span<std::uint8_t> into, std::size_t& got);

  std::uint64_t size() const { return size_; }
  std::uint64_t offset() const { return offset_; }
  bool framed() const;
  // A framed body cut short by the user: from here on zeros stand in for the
  // data, more_follows says "last", and the checksum is made not to match, so
  // that the board drops the request and ends its session; nothing is
  // stored. A raw body cannot be spoilt: the board stores what it gets.
  bool spoil();
  bool spoiled() const { return spoiled_; }

 private:
  const Step& step_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::uint8_t sum_ = 0;  // 8-bit sum of the body bytes produced so far
  bool spoiled_ = false;
  std::optional<Failure> pending_failure_;  // told on the next call
};

}  // namespace qbxload
