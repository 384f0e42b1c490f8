/*
 * Opens the files to upload and produces a request body piece by piece. An InputFile has one read
 * position, which its users share; BodyReader starts it from zero, and next() then moves a single
 * offset through the head, the data, more_follows and the checksum. The running sum, the spoiled
 * flag and a held-back failure last from call to call. The Step is kept by reference, so it must
 * outlive the reader.
 */
#include "tools/qbxload/body_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "tools/qbxload/session.h"

namespace qbxload {

namespace proto = qbx::protocol;
namespace fs = std::filesystem;

std::optional<Failure> InputFile::open(const std::string& path, std::shared_ptr<InputFile>& out) {
  auto refuse = [&](const std::string& why) { return Failure{ExitCode::kLocalFile, "cannot read " + path + ": " + why}; };
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // Checked before fopen, since opening a FIFO could block.
  if (ec) return refuse(ec.message());
  if (!fs::is_regular_file(status)) return refuse("not a regular file");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return refuse(std::strerror(errno));
  // The constructor is private, so make_shared cannot reach it. The object takes over f before the
  // size is asked for, so a refusal there still closes the file.
  std::shared_ptr<InputFile> file(new InputFile);
  file->path_ = path;
  file->file_ = f;
  const auto size = fs::file_size(path, ec);
  if (ec) return refuse(ec.message());
  file->size_ = size;
  out = std::move(file);
  return std::nullopt;
}

InputFile::~InputFile() {
  if (file_) std::fclose(file_);
}

bool InputFile::rewind() {
  // fseek leaves an old error flag standing, and read() would report it again after a later short
  // read.
  std::clearerr(file_);
  return std::fseek(file_, 0, SEEK_SET) == 0;
}

std::optional<std::string> InputFile::read(std::span<std::uint8_t> into, std::size_t& got) {
  got = std::fread(into.data(), 1, into.size(), file_);
  // A short count without the error flag is the end of the file.
  if (got < into.size() && std::ferror(file_)) return std::string(std::strerror(errno));
  return std::nullopt;
}

BodyReader::BodyReader(const Step& step) : step_(step), size_(step.body_size()) {
  if (step_.file) step_.file->rewind();
}

bool BodyReader::framed() const { return step_.framed(); }

bool BodyReader::spoil() {
  if (!framed()) return false;
  spoiled_ = true;
  return true;
}

std::optional<Failure> BodyReader::next(std::span<std::uint8_t> into, std::size_t& got) {
  got = 0;
  if (pending_failure_) return std::exchange(pending_failure_, std::nullopt);
  // With a head of 10 bytes and a file of 100, offsets 0 to 9 are head, 10 to 109 data, 110
  // more_follows and 111 the checksum.
  const std::uint64_t head_end = step_.head.size();
  const std::uint64_t data_end = head_end + step_.file_size;
  while (got < into.size() && offset_ < size_) {
    std::uint8_t* out = into.data() + got;
    std::size_t room = into.size() - got;
    std::size_t n = 0;
    if (offset_ < head_end) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(room, head_end - offset_));
      std::memcpy(out, step_.head.data() + offset_, n);
    } else if (offset_ < data_end) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(room, data_end - offset_));
      const std::uint64_t at = offset_ - head_end;
      if (spoiled_) {
        std::memset(out, 0, n);
      } else if (step_.file) {
        std::optional<Failure> failure;
        // The span takes n as the room before read() replaces it with the count. A short read just
        // makes the loop come round again.
        if (auto why = step_.file->read(std::span(out, n), n))
          failure = Failure{ExitCode::kLocalFile, "reading " + step_.file->path() + " failed: " + *why};
        else if (n == 0)
          failure = Failure{ExitCode::kLocalFile, step_.file->path() + " shrank while it was sent (" +
                                                      std::to_string(at) + " of " + std::to_string(step_.file_size) +
                                                      " bytes read)"};
        if (failure) {
          // What this call produced before the failure still goes out first.
          if (got == 0) return failure;
          pending_failure_ = std::move(failure);
          return std::nullopt;
        }
      } else {
        std::memcpy(out, step_.data.data() + at, n);
      }
    } else if (offset_ == data_end) {  // more_follows
      n = 1;
      *out = spoiled_ ? proto::kLastPacket : step_.more_follows;
    } else {  // the checksum
      n = 1;
      // A sum of 0x5A gives 0xA5; spoiled, 0x5A goes out instead, which can never match.
      const std::uint8_t right = static_cast<std::uint8_t>(~sum_);
      *out = spoiled_ ? static_cast<std::uint8_t>(~right) : right;
    }
    for (std::size_t i = 0; i < n; ++i) sum_ = static_cast<std::uint8_t>(sum_ + out[i]);
    offset_ += n;
    got += n;
  }
  return std::nullopt;
}

}  // namespace qbxload
