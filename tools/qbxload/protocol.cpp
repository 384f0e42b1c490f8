/*
 * Builds the packets of the upload protocol and reads the board's replies, in memory only, with
 * every number low byte first. A request is a command byte and a 28-bit body length, then the
 * body; a framed body ends in a more_follows byte and a checksum. Encoders throw EncodeError for
 * what the format cannot carry. ReplyDecoder keeps a partial packet between calls and, after an
 * error, refuses further bytes until reset(). The error word of a decoded packet is put into words
 * by describe_errors().
 */
#include "tools/qbxload/protocol.h"

#include <algorithm>
#include <cstdio>

namespace qbx::protocol {
namespace {

// Written byte by byte, so the result does not depend on the byte order of this computer.
void put_le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_le32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
  return buf;
}

// Appends the checksum of everything behind the first `skip` bytes.
void seal(Bytes& packet, std::size_t skip) {
  packet.push_back(checksum(ByteView(packet).subspan(skip)));
}

}  // namespace

// Decides which encoder takes a type: the file encoders refuse the others, and the query encoders
// refuse these.
bool is_file_type(std::uint16_t type) {
  return type == static_cast<std::uint16_t>(PacketType::kLoaderImage) ||
         type == static_cast<std::uint16_t>(PacketType::kUserProgram) ||
         type == static_cast<std::uint16_t>(PacketType::kNamedFile);
}

// Rounds up: one byte beyond a full chunk counts as another chunk, and an empty file has none.
std::uint64_t chunk_count(std::uint64_t file_size) {
  return (file_size + kChunkSize - 1) / kChunkSize;
}

// The complement of the byte sum modulo 256. For 01 02 the sum is 03 and the checksum FC; data and
// checksum together add up to FF.
std::uint8_t checksum(ByteView bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return static_cast<std::uint8_t>(~sum);
}

std::optional<std::string> check_name(std::string_view name) {
  if (name.empty()) return "the name is empty";
  // In the NUL-padded name field such a byte would end the name early.
  if (name.find('\0') != std::string_view::npos) return "the name holds a NUL byte";
  if (name.size() > kMaxNameLength)
    return "the name is " + std::to_string(name.size()) + " bytes long; the board takes at most " +
           std::to_string(kMaxNameLength);
  return std::nullopt;
}

std::optional<std::string> check_file_size(std::uint64_t size, bool raw) {
  const std::uint64_t limit = raw ? kMaxRawFileData : kMaxFramedFileData;
  if (size > limit)
    return "the file is " + format_size(size) + "; one upload carries at most " +
           std::to_string(limit) + " bytes";
  return std::nullopt;
}

Bytes encode_header(std::uint8_t command, std::uint64_t body_length) {
  // The board masks the length to 28 bits; a longer body would be cut short
  // without notice, so it is refused here.
  if (body_length > kLengthMask)
    throw EncodeError("body of " + std::to_string(body_length) + " bytes does not fit the 28-bit length field");
  Bytes out;
  out.reserve(kHeaderSize);
  out.push_back(command);
  put_le32(out, static_cast<std::uint32_t>(body_length));
  return out;
}

Bytes encode_framed_body(std::uint16_t type, ByteView payload, std::uint8_t more_follows) {
  // The type, more_follows and checksum need room too. Taking them off the limit, rather than
  // adding them to the size, leaves no sum that could overflow.
  if (payload.size() > kLengthMask - kTypeSize - kTrailerSize)
    throw EncodeError("payload of " + std::to_string(payload.size()) + " bytes is too large for one packet");
  Bytes out;
  out.reserve(kTypeSize + payload.size() + kTrailerSize);
  put_le16(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(more_follows);
  // The checksum covers the whole body, more_follows included, so it has to be appended last.
  seal(out, 0);
  return out;
}

// Only the two type bytes; whoever sends them must still follow with the more_follows byte and the
// checksum.
Bytes encode_query_head(PacketType type) {
  if (is_file_type(static_cast<std::uint16_t>(type)))
    throw EncodeError(describe_type(static_cast<std::uint16_t>(type)) + " needs a file");
  Bytes out;
  put_le16(out, static_cast<std::uint16_t>(type));
  return out;
}

Bytes encode_query_body(PacketType type, std::uint8_t more_follows) {
  encode_query_head(type);  // checks the type
  return encode_framed_body(static_cast<std::uint16_t>(type), {}, more_follows);
}

// Everything in front of the file's data, so that the data can be sent in pieces behind it. The
// size is declared here: exactly that many bytes must follow, then more_follows and a checksum
// over head, data and more_follows.
Bytes encode_file_head(PacketType type, std::string_view name, std::uint64_t data_size) {
  if (!is_file_type(static_cast<std::uint16_t>(type)))
    throw EncodeError(describe_type(static_cast<std::uint16_t>(type)) + " carries no file");
  if (auto why = check_name(name)) throw EncodeError("file name \"" + std::string(name) + "\": " + *why);
  // Has to pass before the size is narrowed to the 32-bit field below.
  if (auto why = check_file_size(data_size, false)) throw EncodeError(*why);
  Bytes out;
  out.reserve(kFileDataOffset);
  put_le16(out, static_cast<std::uint16_t>(type));
  out.insert(out.end(), name.begin(), name.end());
  // check_name has already limited the length; resize would silently cut a longer name.
  out.resize(kTypeSize + kNameFieldSize, 0);  // NUL-terminated and padded
  put_le32(out, static_cast<std::uint32_t>(data_size));
  return out;
}

Bytes encode_file_body(PacketType type, std::string_view name, ByteView data,
                       std::uint8_t more_follows) {
  Bytes out = encode_file_head(type, name, data.size());
  out.reserve(kFileDataOffset + data.size() + kTrailerSize);
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(more_follows);
  seal(out, 0);
  return out;
}

Bytes encode_request(std::uint8_t command, ByteView body) {
  Bytes out = encode_header(command, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The length field counts what follows it: type 2, error word 2 and checksum 1 make 5, so the
// whole packet is 9 bytes.
Bytes encode_status_packet(std::uint16_t type, std::uint16_t err_flags) {
  Bytes out;
  out.reserve(kStatusPacketSize);
  put_le32(out, kStatusLength);
  put_le16(out, type);
  put_le16(out, err_flags);
  // The length field stays out of the checksum, as push() expects when it checks a packet.
  seal(out, kLengthFieldSize);
  return out;
}

Bytes encode_version_packet(std::uint16_t type, std::string_view text, std::uint16_t err_flags) {
  Bytes out;
  out.reserve(kVersionPacketSize);
  put_le32(out, kVersionLength);
  put_le16(out, type);
  // One byte less than the field, so that a text that is too long is cut and still ends in a NUL.
  const std::size_t n = std::min(text.size(), kVersionTextSize - 1);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.resize(kLengthFieldSize + kTypeSize + kVersionTextSize, 0);
  put_le16(out, err_flags);
  seal(out, kLengthFieldSize);
  return out;
}

// A field without a NUL is taken whole; the search never runs past its end.
std::string VersionPacket::text() const {
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

// ---- decoder ---------------------------------------------------------------

ReplyDecoder::Result ReplyDecoder::fail(std::string message) {
  // Once a reply is malformed there is no telling where the next one starts, so the decoder stays
  // broken until reset() instead of guessing.
  broken_ = true;
  buf_.clear();
  expect_ = 0;
  Result r;
  r.kind = Result::Kind::kError;
  r.error = std::move(message);
  return r;
}

void ReplyDecoder::reset() {
  buf_.clear();
  expect_ = 0;
  broken_ = false;
}

std::string_view ReplyDecoder::partial_kind() const {
  if (expect_ == kStatusPacketSize) return "status packet";
  if (expect_ == kVersionPacketSize) return "version packet";
  return "packet";
}

// Takes one byte and returns a reply, an error, or a result that asks for more. expect_ is the
// full size of the packet being collected, length field included, and is valid only while buf_
// holds something.
ReplyDecoder::Result ReplyDecoder::push(std::uint8_t byte) {
  if (broken_) return fail("the reply stream is already broken");
  Result r;
  // Between packets one byte decides: an acknowledgement is complete in itself, while 5 or 37 is
  // the low byte of a packet's length.
  if (buf_.empty()) {
    switch (byte) {
      case kAckHeader:
      case kAckChunk:
      case kAckStored:
        r.kind = Result::Kind::kReply;
        r.reply = Ack{byte};
        return r;
      case kStatusLength:
        expect_ = kStatusPacketSize;
        break;
      case kVersionLength:
        expect_ = kVersionPacketSize;
        break;
      default:
        return fail("unexpected byte " + hex(byte, 2) + " from the board");
    }
  }
  buf_.push_back(byte);
  if (buf_.size() == kLengthFieldSize) {
    // The first byte only hinted at the length. With all four here, 05 01 00 00 reads as 0x105 and
    // is refused at once, before any content is collected.
    const std::uint32_t length = le32(buf_.data());
    if (length != expect_ - kLengthFieldSize)
      return fail("the board sent a packet length of " + hex(length, 8) + " (expected 5 or 37)");
  }
  if (buf_.size() < expect_) return r;

  const std::uint8_t* p = buf_.data() + kLengthFieldSize;
  const std::size_t n = expect_ - kLengthFieldSize;
  // The last byte is the checksum itself, so it covers the n - 1 bytes between the length field
  // and it.
  const std::uint8_t want = checksum(ByteView(p, n - 1));
  // The message is put together before fail() clears buf_ and expect_, which both p and
  // partial_kind() depend on.
  if (p[n - 1] != want)
    return fail("the board's " + std::string(partial_kind()) + " has a bad checksum (" + hex(p[n - 1], 2) +
                ", expected " + hex(want, 2) + ")");

  r.kind = Result::Kind::kReply;
  if (expect_ == kStatusPacketSize) {
    r.reply = StatusPacket{le16(p), le16(p + 2)};
  } else {
    VersionPacket v{};
    v.type = le16(p);
    std::copy_n(p + kTypeSize, kVersionTextSize, v.field.begin());
    v.err_flags = le16(p + kTypeSize + kVersionTextSize);
    r.reply = v;
  }
  // Cleared only now, because p points into buf_. The next byte starts a new reply.
  buf_.clear();
  expect_ = 0;
  return r;
}

// Stops behind the first reply or error and returns how many bytes it used; the caller has to pass
// the rest again, or replies that arrived together would be lost.
std::size_t ReplyDecoder::take(ByteView bytes, Result& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // A byte inside a packet, past its length field and short of its last
    // byte, is only kept (push would keep it and want more).
    if (!broken_ && !buf_.empty() && buf_.size() + 1 != kLengthFieldSize && buf_.size() + 1 < expect_) {
      // Of a 9-byte status packet only bytes 1, 4 and 9 go through push(): they choose the kind,
      // complete the length and complete the packet.
      buf_.push_back(bytes[i++]);
      continue;
    }
    out = push(bytes[i++]);
    if (out.kind != Result::Kind::kNeedMore) return i;
  }
  // Replaces whatever the caller's result held before, since bytes that are only kept, or an empty
  // input, do not set it.
  out = Result{};
  return i;
}

// ---- error words -----------------------------------------------------------

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // The limit on unit keeps the index inside kUnits; larger sizes stay in GiB. 1536 bytes come out
  // as "1.5 KiB".
  while (value >= 1024.0 && unit < 2) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string describe_type(std::uint16_t type) {
  const char* what = nullptr;
  switch (type) {
    case 16: what = "BIOS version query"; break;
    case 17: what = "boot loader version query"; break;
    case 18: what = "boot loader image"; break;
    case 19: what = "BIOS flash request"; break;
    case 20: what = "user program"; break;
    case 21: what = "named file"; break;
    default: return "packet type " + std::to_string(type);
  }
  return std::string(what) + " (type " + std::to_string(type) + ")";
}

// Picks one bit to stand for the whole word, by the order of the table and not by value: 0x0084, a
// bad checksum and a bad name, gives 0x0080, because a damaged packet may well have a damaged
// name. Zero gives zero.
std::uint16_t leading_error(std::uint16_t err_flags) {
  static constexpr std::uint16_t kOrder[] = {kErrNoSpace, kErrBadType, kErrChecksum,
                                             kErrBadName, kErrFileOpen, kErrFileWrite};
  for (std::uint16_t bit : kOrder)
    if (err_flags & bit) return bit;
  const std::uint16_t unknown = err_flags & static_cast<std::uint16_t>(~kKnownErrors);
  // ANDing with the negative keeps the lowest set bit: 0x0300 would give 0x0100.
  return static_cast<std::uint16_t>(unknown & -unknown);  // lowest unknown bit
}

namespace {

// The file was written whole on the board but could not take its name. A
// name with a folder part most likely names a folder the drive lacks (the
// board makes none); otherwise the name is taken by a folder.
std::string placing_failure(const std::string& name) {
  // Either slash separates folders: for DATA\SUB\A.TXT the folder named in the message is
  // DATA\SUB.
  const std::size_t sep = name.find_last_of("\\/");
  if (sep != std::string::npos)
    return "the board could not put the file in place: there is no folder \"" + name.substr(0, sep) +
           "\" on the board's drive (the board makes no folders), or \"" + name + "\" is a folder there";
  if (name.empty()) return "the board could not put the file in place";
  return "the board could not put the file in place: \"" + name + "\" is a folder on the board's drive, or a file "
         "there that the board could not replace";
}

}  // namespace

// Names every error in the word, in the order leading_error() ranks them, joined by semicolons; a
// zero word gives an empty text. The context must describe the request that was answered, since
// type, name and size come from there and not from the reply.
std::string describe_errors(std::uint16_t err_flags, const ErrorContext& context) {
  const bool is_file = is_file_type(context.type);
  const std::string what = is_file ? "this file" : "this request";
  std::vector<std::string> parts;
  if (err_flags & kErrNoSpace)
    parts.push_back("the board has no room for " + what + " (" + format_size(context.size) +
                    "): its memory or free disk space is too small");
  if (err_flags & kErrBadType)
    parts.push_back("the board does not know packet type " + std::to_string(context.type));
  if (err_flags & kErrChecksum)
    parts.push_back("the board rejected the checksum: the data was damaged on the way");
  if (err_flags & kErrBadName)
    parts.push_back("the board refused the name" + (context.name.empty() ? std::string() : " \"" + context.name + "\"") +
                    ": it is not a valid DOS name");
  // One bit with three meanings: the request's type tells a BIOS flash apart, and context.written
  // tells a file that could not take its name from one that was never created.
  if (err_flags & kErrFileOpen) {
    if (context.type == static_cast<std::uint16_t>(PacketType::kFlashBios))
      parts.push_back("the board lacks rombex.exe or coreboot.rom, so the BIOS was not flashed");
    else if (context.written)
      parts.push_back(placing_failure(context.name));
    else
      parts.push_back("the board could not create its temporary file");
  }
  if (err_flags & kErrFileWrite)
    parts.push_back("the board could not write the whole file (its disk is probably full); "
                    "the file was not stored");
  if (const std::uint16_t unknown = err_flags & static_cast<std::uint16_t>(~kKnownErrors))
    parts.push_back("the board reported error bits it does not define (" + hex(unknown, 4) + ")");

  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

}  // namespace qbx::protocol
