// The framing of the debugger's remote serial protocol: packets
// "$payload#cs" with a modulo-256 checksum in two hex digits, the
// acknowledgement bytes '+' and '-', and the interrupt byte 0x03.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::emu::gdb {

// The longest packet either side sends; told to the debugger in qSupported.
constexpr size_t kMaxPacket = 4096;

struct Event {
  enum class Kind {
    kPacket,       // `payload` arrived with a good checksum
    kBadPacket,    // a checksum that does not match, or a packet too long
    kInterrupt,    // 0x03 outside a packet (Ctrl-C)
    kAck,          // '+'
    kNak,          // '-': the last packet is to be sent again
  } kind;
  std::string payload;
};

// Turns the byte stream from the debugger into events. Bytes outside a
// packet other than the ones above are ignored; a '$' inside a packet
// starts it anew.
class PacketReader {
 public:
  void feed(const uint8_t* data, size_t size, std::vector<Event>& out);

 private:
  enum class State { kIdle, kBody, kSum1, kSum2 } state_ = State::kIdle;
  std::string body_;
  bool too_long_ = false;
  uint8_t sum_ = 0;
  uint8_t given_ = 0;
};

// "$payload#cs"; the bytes '$', '#', '}' and '*' of the payload are escaped
// ('}' and the byte XOR 0x20), as the protocol's binary replies are.
std::string frame(std::string_view payload);

// Two lower-case hex digits per byte.
std::string to_hex(const uint8_t* data, size_t size);
std::string to_hex(std::string_view text);
// Pairs of hex digits (either case); nullopt when `text` is not.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);
// A number in hex digits, at most 32 bits; nullopt when not one.
std::optional<uint32_t> parse_hex(std::string_view text);

}  // namespace sim::emu::gdb
