// The board's upload protocol, host side: encoding of requests and decoding
// of the board's replies. Shared by qbxload and by the tests of everyone who
// talks to the boot loader from outside.
//
// Wire format (all integers little-endian):
//   request  = header body
//   header   = command(1) length(4)          length: body bytes, 28 bits
//   framed body = type(2) payload more_follows(1) checksum(1)
//   file payload (types 18, 20, 21) = name(32, NUL inside) size(4, signed) data
// The board answers with single bytes ("H" after a 0xFF command, "z" per
// stored chunk of at most 8192 bytes, "1" once the file is in place) and with
// status (9 bytes) and version (41 bytes) packets. Every packet, both ways,
// ends in the complement of the 8-bit sum of the bytes behind its length
// field (for a request body: of all body bytes before the checksum).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qbx::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---- request header ------------------------------------------------------
inline constexpr std::uint8_t kCmdRawUserProgram = 0x01;  // body is the new user program
inline constexpr std::uint8_t kCmdRawBootLoader = 0x02;   // body is the new boot loader
inline constexpr std::uint8_t kCmdFramedAck = 0xFF;       // framed; "H" comes back at once
inline constexpr std::uint8_t kCmdFramed = 0x00;          // any other value: framed, no "H"

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::uint32_t kLengthMask = 0x0FFFFFFF;  // the board ignores the top 4 bits

// ---- framed bodies -------------------------------------------------------
enum class PacketType : std::uint16_t {
  kBiosVersion = 16,    // version packet with the BIOS version
  kLoaderVersion = 17,  // version packet with the boot loader version
  kLoaderImage = 18,    // stored as "_qbxboot.exe"
  kFlashBios = 19,      // run the flashing tool on "rombex.exe" and "coreboot.rom"
  kUserProgram = 20,    // stored as "_zembrio.exe"
  kNamedFile = 21,      // stored under the name field
};
inline constexpr std::uint16_t kFirstType = 16;
inline constexpr std::uint16_t kLastType = 21;

bool is_file_type(std::uint16_t type);  // 18, 20, 21 carry name, size and data

inline constexpr std::uint8_t kMoreFollows = 2;  // keep the session open after the reply
inline constexpr std::uint8_t kLastPacket = 1;   // any value but 2 ends the session

inline constexpr std::size_t kTypeSize = 2;
inline constexpr std::size_t kNameFieldSize = 32;
inline constexpr std::size_t kMaxNameLength = kNameFieldSize - 1;  // the NUL must fit
inline constexpr std::size_t kSizeFieldSize = 4;
inline constexpr std::size_t kTrailerSize = 2;  // more_follows, checksum
inline constexpr std::size_t kFileDataOffset = kTypeSize + kNameFieldSize + kSizeFieldSize;
inline constexpr std::size_t kMinFramedBody = kTypeSize + kTrailerSize;

// Largest file data a framed file packet or a raw command can carry.
inline constexpr std::uint64_t kMaxFramedFileData = kLengthMask - kFileDataOffset - kTrailerSize;
inline constexpr std::uint64_t kMaxRawFileData = kLengthMask;

inline constexpr std::size_t kChunkSize = 8192;  // the board acknowledges each with "z"
std::uint64_t chunk_count(std::uint64_t file_size);  // "z" bytes a stored file earns

// ---- replies -------------------------------------------------------------
inline constexpr std::uint8_t kAckHeader = 'H';  // 0x48, after a 0xFF command byte
inline constexpr std::uint8_t kAckChunk = 'z';   // 0x7A, one per chunk written
inline constexpr std::uint8_t kAckStored = '1';  // 0x31, the file is in place

inline constexpr std::uint32_t kStatusLength = 5;    // bytes behind the length field
inline constexpr std::uint32_t kVersionLength = 37;
inline constexpr std::size_t kLengthFieldSize = 4;
inline constexpr std::size_t kStatusPacketSize = kLengthFieldSize + kStatusLength;
inline constexpr std::size_t kVersionPacketSize = kLengthFieldSize + kVersionLength;
inline constexpr std::size_t kVersionTextSize = 32;

// Error bits of the status and version packets.
inline constexpr std::uint16_t kErrNoSpace = 0x0001;    // memory or free disk space too small
inline constexpr std::uint16_t kErrBadType = 0x0002;    // type outside 16..21
inline constexpr std::uint16_t kErrBadName = 0x0004;    // not a valid DOS name (or no NUL in its field)
inline constexpr std::uint16_t kErrFileOpen = 0x0010;   // temporary file, or flash files missing
inline constexpr std::uint16_t kErrFileWrite = 0x0020;  // short write to the temporary file
inline constexpr std::uint16_t kErrChecksum = 0x0080;   // body checksum did not match
inline constexpr std::uint16_t kKnownErrors =
    kErrNoSpace | kErrBadType | kErrBadName | kErrFileOpen | kErrFileWrite | kErrChecksum;

// ---- encoding ------------------------------------------------------------
// Thrown by the encoders for arguments the protocol cannot carry; callers
// that take outside input check it first with check_name / check_file_size.
class EncodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Complement of the 8-bit sum of all bytes given.
std::uint8_t checksum(ByteView bytes);

// A description of what is wrong with a name for the 32-byte name field, or
// nothing when it fits (1..31 bytes, no NUL).
std::optional<std::string> check_name(std::string_view name);
// Likewise for the size of a file sent framed (raw = false) or raw.
std::optional<std::string> check_file_size(std::uint64_t size, bool raw);

Bytes encode_header(std::uint8_t command, std::uint64_t body_length);
// type, payload, more_follows, checksum. Any 16-bit type is accepted so that
// tests can send the ones the board refuses.
Bytes encode_framed_body(std::uint16_t type, ByteView payload, std::uint8_t more_follows);
// What comes before the trailer: the type of a query (16, 17, 19); the type,
// name field and size field of a file packet (18, 20, 21), the data after it.
Bytes encode_query_head(PacketType type);
Bytes encode_file_head(PacketType type, std::string_view name, std::uint64_t data_size);
// The 4-byte body of types 16, 17 and 19.
Bytes encode_query_body(PacketType type, std::uint8_t more_follows);
// The body of types 18, 20 and 21: name field, size field, data.
Bytes encode_file_body(PacketType type, std::string_view name, ByteView data,
                       std::uint8_t more_follows);
// header followed by body.
Bytes encode_request(std::uint8_t command, ByteView body);

// Board-side encoders, for peers written in tests.
Bytes encode_status_packet(std::uint16_t type, std::uint16_t err_flags);
Bytes encode_version_packet(std::uint16_t type, std::string_view text, std::uint16_t err_flags);

// ---- decoding ------------------------------------------------------------
struct Ack {
  std::uint8_t byte;  // kAckHeader, kAckChunk or kAckStored
  bool operator==(const Ack&) const = default;
};
struct StatusPacket {
  std::uint16_t type;
  std::uint16_t err_flags;
  bool operator==(const StatusPacket&) const = default;
};
struct VersionPacket {
  std::uint16_t type;
  std::array<std::uint8_t, kVersionTextSize> field;  // text, NUL-terminated
  std::uint16_t err_flags;
  // The text up to its NUL (all 32 bytes when the board left none).
  std::string text() const;
  bool operator==(const VersionPacket&) const = default;
};
using Reply = std::variant<Ack, StatusPacket, VersionPacket>;

// Takes the board's reply stream byte by byte. The first byte tells what
// comes: "H", "z" or "1" stand alone; 0x05 and 0x25 start the length field
// of a status or a version packet. Anything else, a length field other than
// 5 or 37 or a wrong checksum breaks the stream: the decoder then reports the
// error once and stays broken until reset().
class ReplyDecoder {
 public:
  struct Result {
    enum class Kind { kNeedMore, kReply, kError } kind = Kind::kNeedMore;
    Reply reply{};
    std::string error;  // for kError: what was wrong, in words
  };

  Result push(std::uint8_t byte);
  // The bytes in turn, as push would take them, up to the first that
  // completes a reply or breaks the stream: `out` is that result (kNeedMore
  // when every byte was taken without one). Returns how many bytes it took.
  std::size_t take(ByteView bytes, Result& out);
  void reset();

  bool broken() const { return broken_; }
  // Bytes of a packet taken so far (0 between replies) and its full size.
  std::size_t partial() const { return buf_.size(); }
  std::size_t expected() const { return expect_; }
  // "status packet" / "version packet" while one is partly in.
  std::string_view partial_kind() const;

 private:
  Result fail(std::string message);

  std::vector<std::uint8_t> buf_;
  std::size_t expect_ = 0;
  bool broken_ = false;
};

// ---- error bits in words -------------------------------------------------
// What the host was doing when the board answered with error bits.
struct ErrorContext {
  std::uint16_t type = 0;       // packet type sent (20 or 18 for raw commands)
  std::string name;             // the file's name on the board, if any
  std::uint64_t size = 0;       // file data (or body) size in bytes
  // File uploads: the board acknowledged every chunk (the temporary file
  // was written whole), so a failure came when the file took its name.
  bool written = false;
};

// "12.0 MiB", "1.5 KiB", "300 bytes".
std::string format_size(std::uint64_t bytes);
// One sentence per bit set, joined by "; ". Bits the board does not define
// are named in hex.
std::string describe_errors(std::uint16_t err_flags, const ErrorContext& context);
// The bit that stands for the whole answer when several are set: the first
// the board checks (no space, type, checksum, name, file open, file write),
// then any unknown bit. 0 for 0.
std::uint16_t leading_error(std::uint16_t err_flags);

std::string describe_type(std::uint16_t type);  // "user program (type 20)"

}  // namespace qbx::protocol
