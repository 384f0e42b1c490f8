/*
 * Splits the debugger's byte stream into events, and builds the packets and hex text that go back.
 * PacketReader::feed keeps its state between calls, so a packet may arrive in pieces of any size
 * and one call may yield several events. The hex parsers report bad input as nullopt and share
 * digit(), which returns -1 for a character that is no hex digit.
 */
#include "sim/emu/gdb/rsp.h"

namespace sim::emu::gdb {
namespace {

int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void PacketReader::feed(const uint8_t* data, size_t size, std::vector<Event>& out) {
  for (size_t i = 0; i < size; ++i) {
    const char c = char(data[i]);
    switch (state_) {
      case State::kIdle:
        if (c == '$') {
          state_ = State::kBody;
          body_.clear();
          too_long_ = false;
          sum_ = 0;
        } else if (c == '+') {
          out.push_back({Event::Kind::kAck, {}});
        } else if (c == '-') {
          out.push_back({Event::Kind::kNak, {}});
        } else if (c == 0x03) {
          out.push_back({Event::Kind::kInterrupt, {}});
        }
        break;
      case State::kBody:
        if (c == '$') {  // the rest of a packet was lost: this one starts over
          body_.clear();
          too_long_ = false;
          sum_ = 0;
        } else if (c == '#') {
          state_ = State::kSum1;
        } else {
          // The sum runs over the bytes as they arrive, escapes included, and goes on after the
          // body is full, so the reader still finds the '#' that ends an oversized packet.
          sum_ = uint8_t(sum_ + uint8_t(c));
          if (body_.size() < kMaxPacket)
            body_.push_back(c);
          else
            too_long_ = true;
        }
        break;
      case State::kSum1:
        if (digit(c) < 0) {
          state_ = State::kIdle;
          out.push_back({Event::Kind::kBadPacket, {}});
        } else {
          given_ = uint8_t(digit(c) << 4);
          state_ = State::kSum2;
        }
        break;
      case State::kSum2:
        state_ = State::kIdle;
        // given_ holds the high digit already shifted: for "9a" it is 0x90, and 0x90 | 0x0a must
        // equal the sum.
        if (digit(c) < 0 || uint8_t(given_ | digit(c)) != sum_ || too_long_) {
          out.push_back({Event::Kind::kBadPacket, {}});
        } else {
          out.push_back({Event::Kind::kPacket, std::move(body_)});
          body_.clear();
        }
        break;
    }
  }
}

std::string frame(std::string_view payload) {
  std::string s = "$";
  uint8_t sum = 0;
  auto put = [&](char c) {
    s.push_back(c);
    sum = uint8_t(sum + uint8_t(c));
  };
  for (char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      // The checksum covers the escaped form: a '$' (0x24) goes out, and is summed, as '}' and
      // 0x04. The payload "OK" needs no escape and becomes "$OK#9a" (0x4f + 0x4b = 0x9a).
      put('}');
      put(char(c ^ 0x20));
    } else {
      put(c);
    }
  }
  s.push_back('#');
  s.push_back(kDigits[sum >> 4]);
  s.push_back(kDigits[sum & 15]);
  return s;
}

std::string to_hex(const uint8_t* data, size_t size) {
  std::string s;
  s.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

std::string to_hex(std::string_view text) { return to_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  // An empty text is valid and gives an empty vector, not nullopt.
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::optional<uint32_t> parse_hex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t i = 0;
  while (i + 1 < text.size() && text[i] == '0') ++i;  // leading zeros are no digits of the value
  // Eight digits fill 32 bits, so the shifts below lose nothing. "0001f" is left with two digits
  // and gives 0x1f; "0000" keeps its last zero and gives 0.
  if (text.size() - i > 8) return std::nullopt;
  uint32_t v = 0;
  for (; i < text.size(); ++i) {
    int d = digit(text[i]);
    if (d < 0) return std::nullopt;
    v = v << 4 | uint32_t(d);
  }
  return v;
}

}  // namespace sim::emu::gdb
