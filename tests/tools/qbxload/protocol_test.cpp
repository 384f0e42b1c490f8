// Encoding of requests and decoding of replies, byte for byte.
#include "tools/qbxload/protocol.h"

#include <gtest/gtest.h>

#include <numeric>

#include "tools/qbxload/exit_codes.h"

namespace proto = qbx::protocol;
using proto::Bytes;

namespace {

// Takes ints so that one list can mix hex values, decimal ones and characters without a cast at
// each; a value is cut to its low 8 bits.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The 0u makes the sum run in unsigned, and only the result is cut to 8 bits. The tests complement
// it to get the expected checksum without asking the encoder under test.
std::uint8_t sum8(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint8_t>(std::accumulate(p, p + n, 0u));
}

}  // namespace

TEST(ProtocolEncode, QueryRequestsAreByteExact) {
  // 17 = 0x11; checksum = ~(0x11 + 0x00 + 0x01) = ~0x12 = 0xED
  EXPECT_EQ(proto::encode_request(proto::kCmdFramedAck,
                                  proto::encode_query_body(proto::PacketType::kLoaderVersion, proto::kLastPacket)),
            bytes({0xFF, 0x04, 0x00, 0x00, 0x00, 0x11, 0x00, 0x01, 0xED}));
  // 19 = 0x13 with more_follows 2: ~(0x13 + 0x02) = 0xEA
  EXPECT_EQ(proto::encode_query_body(proto::PacketType::kFlashBios, proto::kMoreFollows),
            bytes({0x13, 0x00, 0x02, 0xEA}));
  // A type that carries a file has no query form: asking for one throws instead of giving a packet
  // without name, size and data.
  EXPECT_THROW(proto::encode_query_body(proto::PacketType::kNamedFile, 1), proto::EncodeError);
}

TEST(ProtocolEncode, FileBodyLayout) {
  const Bytes data = {'x', 'y', 'z'};
  const Bytes body = proto::encode_file_body(proto::PacketType::kNamedFile, "a.txt", data, proto::kMoreFollows);
  // Type 2, name 32, size 4, data 3, then more_follows and checksum: 43 bytes, so the last index
  // is 42. Fatal if wrong, because the lines below index that far.
  ASSERT_EQ(body.size(), 2u + 32 + 4 + 3 + 2);
  EXPECT_EQ(body[0], 21);
  EXPECT_EQ(body[1], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&body[2])), "a.txt");
  // Starts at 7, right behind the five letters of "a.txt", and runs to 33, so it covers the NUL
  // that ends the name as well as the rest of the field.
  for (std::size_t i = 2 + 5; i < 34; ++i) EXPECT_EQ(body[i], 0) << "name padding at " << i;
  EXPECT_EQ(Bytes(body.begin() + 34, body.begin() + 38), bytes({3, 0, 0, 0}));
  EXPECT_EQ(Bytes(body.begin() + 38, body.begin() + 41), data);
  EXPECT_EQ(body[41], proto::kMoreFollows);
  // The checksum covers bytes 0 to 41, more_follows included, and leaves out only itself.
  EXPECT_EQ(body[42], static_cast<std::uint8_t>(~sum8(body.data(), 42)));

  // A 31-byte name still leaves room for its NUL.
  const std::string longest(31, 'n');
  const Bytes b31 = proto::encode_file_body(proto::PacketType::kUserProgram, longest, {}, 1);
  // Index 33 is the last byte of the name field, which begins at 2.
  EXPECT_EQ(b31[2 + 31], 0);
  EXPECT_THROW(proto::encode_file_body(proto::PacketType::kNamedFile, std::string(32, 'n'), {}, 1),
               proto::EncodeError);
  // The counterpart of the query check: type 19 carries no file, so it is refused a file body.
  EXPECT_THROW(proto::encode_file_body(proto::PacketType::kFlashBios, "x", {}, 1), proto::EncodeError);
}

TEST(ProtocolEncode, HeaderLengthIsLittleEndianAndLimitedTo28Bits) {
  EXPECT_EQ(proto::encode_header(0x01, 0x0A0B0C0D), bytes({0x01, 0x0D, 0x0C, 0x0B, 0x0A}));
  // The largest length that fits 28 bits: the top byte on the wire is 0x0F, its upper four bits
  // clear.
  EXPECT_EQ(proto::encode_header(0xFF, proto::kLengthMask), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  // The board would mask 0x10000000 to 0: refused instead of cut short.
  EXPECT_THROW(proto::encode_header(0xFF, proto::kLengthMask + 1ull), proto::EncodeError);
}

TEST(ProtocolEncode, NameAndSizeChecks) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"", false}, {"a", true}, {std::string(31, 'a'), true}, {std::string(32, 'a'), false},
      {std::string("a\0b", 3), false},
  };
  // check_name returns a value only when it objects, hence the negation. The name with a NUL
  // inside is built with its length of 3, since without it the string would end at the NUL and
  // pass as "a".
  for (const auto& c : cases) EXPECT_EQ(!proto::check_name(c.name).has_value(), c.ok) << c.name.size();

  // An empty result means the size is accepted. The flag picks the limit, false for framed files
  // and true for raw ones; both are tried at the last size allowed and at the first one refused.
  EXPECT_FALSE(proto::check_file_size(proto::kMaxFramedFileData, false));
  EXPECT_TRUE(proto::check_file_size(proto::kMaxFramedFileData + 1, false));
  EXPECT_FALSE(proto::check_file_size(proto::kMaxRawFileData, true));
  EXPECT_TRUE(proto::check_file_size(proto::kMaxRawFileData + 1, true));
  // The largest framed file still fits the length field exactly.
  EXPECT_EQ(proto::kFileDataOffset + proto::kMaxFramedFileData + proto::kTrailerSize, proto::kLengthMask);
}

TEST(ProtocolEncode, BoardSidePackets) {
  // status for type 20, no error: 05 00 00 00 | 14 00 00 00 | ~0x14
  EXPECT_EQ(proto::encode_status_packet(20, 0), bytes({5, 0, 0, 0, 0x14, 0, 0, 0, 0xEB}));
  const Bytes v = proto::encode_version_packet(17, "Tarnel 1.0", 0);
  ASSERT_EQ(v.size(), proto::kVersionPacketSize);
  // The length word counts what follows it: type 2, text 32, error word 2 and checksum 1 make 37,
  // and with its own 4 bytes the packet has 41.
  EXPECT_EQ(Bytes(v.begin(), v.begin() + 6), bytes({37, 0, 0, 0, 17, 0}));
  // Unlike in a request body, the sum starts at offset 4, behind the length word. It spans 36
  // bytes, up to index 39, and the checksum sits at 40.
  EXPECT_EQ(v[40], static_cast<std::uint8_t>(~sum8(v.data() + 4, 36)));
}

TEST(ProtocolEncode, ChunkCounts) {
  // The count rounds up, so 8193 bytes need a second chunk for the one byte left over, while an
  // empty file has no chunk at all.
  EXPECT_EQ(proto::chunk_count(0), 0u);
  EXPECT_EQ(proto::chunk_count(1), 1u);
  EXPECT_EQ(proto::chunk_count(8192), 1u);
  EXPECT_EQ(proto::chunk_count(8193), 2u);
  EXPECT_EQ(proto::chunk_count(20000), 3u);  // 8192, 8192, 3616
}

// ---- decoding ------------------------------------------------------------

namespace {

// The replies seen before any error, in stream order. An empty error does not prove that the
// stream ended on a whole packet: one cut short merely adds no reply.
struct Decoded {
  std::vector<proto::Reply> replies;
  std::string error;
};

Decoded decode_by_bytes(const Bytes& stream) {
  proto::ReplyDecoder d;
  Decoded out;
  for (std::uint8_t b : stream) {
    auto r = d.push(b);
    if (r.kind == proto::ReplyDecoder::Result::Kind::kReply) out.replies.push_back(r.reply);
    if (r.kind == proto::ReplyDecoder::Result::Kind::kError) {
      out.error = r.error;
      break;
    }
  }
  return out;
}

// The same stream through take, in pieces of `piece` bytes.
Decoded decode_in_pieces(const Bytes& stream, std::size_t piece) {
  proto::ReplyDecoder d;
  Decoded out;
  // The break below leaves only the inner loop; the test of out.error here is what stops the
  // remaining pieces from being fed to a broken decoder.
  for (std::size_t at = 0; at < stream.size() && out.error.empty();) {
    const std::size_t n = std::min(piece, stream.size() - at);
    proto::ByteView rest(stream.data() + at, n);
    while (!rest.empty()) {
      proto::ReplyDecoder::Result r;
      // take may use fewer bytes than it is offered, as it reports one result per call. The loop
      // advances by the count returned, so that count must be above 0.
      const std::size_t took = d.take(rest, r);
      EXPECT_GT(took, 0u);
      rest = rest.subspan(took);
      if (r.kind == proto::ReplyDecoder::Result::Kind::kReply) out.replies.push_back(r.reply);
      if (r.kind == proto::ReplyDecoder::Result::Kind::kError) {
        out.error = r.error;
        break;
      }
    }
    at += n;
  }
  return out;
}

// Byte by byte, and in pieces of every size from 1 to the whole: the
// same replies and the same error.
Decoded decode(const Bytes& stream) {
  const Decoded one = decode_by_bytes(stream);
  // Small pieces split a packet at many places, and the last round hands over the whole stream at
  // once, so that several replies can lie in one piece.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    const Decoded d = decode_in_pieces(stream, piece);
    EXPECT_EQ(d.replies, one.replies) << "pieces of " << piece;
    EXPECT_EQ(d.error, one.error) << "pieces of " << piece;
  }
  return one;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(ProtocolDecode, AcksStatusAndVersion) {
  // Nothing separates the replies: the first byte tells a one-byte ack from the length word of a
  // packet. Five acks and two packets make the seven replies.
  const Decoded d = decode(cat({bytes({'H', 'z', 'z', 'z', '1'}), proto::encode_status_packet(21, 0),
                                proto::encode_version_packet(16, "1.2\n", 0)}));
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.replies.size(), 7u);
  EXPECT_EQ(std::get<proto::Ack>(d.replies[0]).byte, 'H');
  EXPECT_EQ(std::get<proto::Ack>(d.replies[3]).byte, 'z');
  EXPECT_EQ(std::get<proto::Ack>(d.replies[4]).byte, '1');
  EXPECT_EQ(std::get<proto::StatusPacket>(d.replies[5]), (proto::StatusPacket{21, 0}));
  const auto& v = std::get<proto::VersionPacket>(d.replies[6]);
  EXPECT_EQ(v.type, 16);
  EXPECT_EQ(v.text(), "1.2\n");
  EXPECT_EQ(v.err_flags, 0);
}

TEST(ProtocolDecode, ErrorWordAndTextBehindTheNul) {
  // The error word comes through, and bytes behind the NUL carry no meaning.
  Bytes v = proto::encode_version_packet(17, "abc", 0x0080);
  // Index 16 is the eleventh byte of the text field, well behind the NUL that follows "abc" at
  // index 9.
  v[4 + 2 + 10] = 'Q';
  // The altered byte changes the sum, so the checksum is made anew; otherwise the packet would be
  // refused before its text could be looked at.
  v.back() = static_cast<std::uint8_t>(~sum8(v.data() + 4, 36));
  const Decoded d = decode(v);
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_EQ(std::get<proto::VersionPacket>(d.replies[0]).text(), "abc");
  EXPECT_EQ(std::get<proto::VersionPacket>(d.replies[0]).err_flags, 0x0080);

  // No NUL at all: the whole 32-byte field, never more.
  Bytes full = bytes({37, 0, 0, 0, 16, 0});
  full.insert(full.end(), 32, 'x');
  full.push_back(0);
  full.push_back(0);
  // At this point the packet holds 4 + 2 + 32 + 2 = 40 bytes, so 36 bytes from offset 4 reach
  // exactly to its end.
  full.push_back(static_cast<std::uint8_t>(~sum8(full.data() + 4, 36)));
  const Decoded f = decode(full);
  ASSERT_EQ(f.replies.size(), 1u);
  EXPECT_EQ(std::get<proto::VersionPacket>(f.replies[0]).text(), std::string(32, 'x'));
}

TEST(ProtocolDecode, BadStreamsAreRefusedInWords) {
  Bytes bad_sum = proto::encode_status_packet(20, 0);
  bad_sum.back() ^= 0x01;
  Bytes bad_version_sum = proto::encode_version_packet(17, "x", 0);
  bad_version_sum.back() ^= 0x80;
  // The two length cases have the right low byte, 5 or 37, and a stray bit higher up: 05 00 00 01
  // reads as 0x01000005. Looking at the first byte alone would not catch them.
  struct Case {
    const char* what;
    Bytes stream;
    std::string error;
  } cases[] = {
      {"status checksum", bad_sum, "status packet has a bad checksum (0xEA, expected 0xEB)"},
      {"version checksum", bad_version_sum, "version packet has a bad checksum"},
      {"length 5 in the wrong byte order", bytes({5, 0, 0, 1}), "packet length of 0x01000005"},
      {"length 37 with high bits", bytes({37, 0, 1, 0}), "packet length of 0x00010025"},
      {"stray byte", bytes({'z', 0x00}), "unexpected byte 0x00"},
      {"lower-case h", bytes({'h'}), "unexpected byte 0x68"},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.stream);
    EXPECT_NE(d.error.find(c.error), std::string::npos) << c.what << ": " << d.error;
  }
}

TEST(ProtocolDecode, PartialPacketIsVisibleAndBrokenStreamStaysBroken) {
  proto::ReplyDecoder d;
  const Bytes st = proto::encode_status_packet(20, 1);
  // Four bytes complete the length word, which is enough to name the packet and its full size of
  // 9.
  for (std::size_t i = 0; i < 4; ++i) d.push(st[i]);
  EXPECT_EQ(d.partial(), 4u);
  EXPECT_EQ(d.expected(), proto::kStatusPacketSize);
  EXPECT_EQ(d.partial_kind(), "status packet");

  EXPECT_EQ(d.push(0xEE).kind, proto::ReplyDecoder::Result::Kind::kNeedMore);
  // Drops the half packet. Without it the 0x00 below would count as packet content, as 0xEE just
  // did, and not as a bad first byte.
  d.reset();
  EXPECT_EQ(d.push(0x00).kind, proto::ReplyDecoder::Result::Kind::kError);
  EXPECT_TRUE(d.broken());
  // A valid ack after the break is not taken as if nothing had happened.
  EXPECT_EQ(d.push('1').kind, proto::ReplyDecoder::Result::Kind::kError);
  d.reset();
  EXPECT_EQ(d.push('1').kind, proto::ReplyDecoder::Result::Kind::kReply);
}

// ---- error words ---------------------------------------------------------

TEST(ProtocolErrors, EachBitInWordsWithItsExitStatus) {
  using qbxload::ExitCode;
  // Bit 0x0010 appears twice because its words depend on the packet type, while its exit status
  // stays the same.
  struct Case {
    std::uint16_t flags;
    std::uint16_t type;
    std::string words;
    ExitCode code;
  } cases[] = {
      {0x0001, 21, "the board has no room for this file (12.0 MiB)", ExitCode::kBoardNoSpace},
      {0x0002, 22, "does not know packet type 22", ExitCode::kBoardBadType},
      {0x0004, 21, "the board refused the name \"f\": it is not a valid DOS name", ExitCode::kBoardBadName},
      {0x0010, 19, "lacks rombex.exe or coreboot.rom", ExitCode::kBoardFileOpen},
      {0x0010, 20, "could not create its temporary file", ExitCode::kBoardFileOpen},
      {0x0020, 21, "could not write the whole file", ExitCode::kBoardFileWrite},
      {0x0080, 20, "the board rejected the checksum", ExitCode::kBoardChecksum},
      {0x0040, 20, "error bits it does not define (0x0040)", ExitCode::kBoardOther},
      {0x0081, 20, "no room", ExitCode::kBoardNoSpace},  // the first check the board makes wins
  };
  for (const auto& c : cases) {
    // 12 << 20 is 12582912 bytes, the "12.0 MiB" that the no-room message must quote.
    proto::ErrorContext ctx{c.type, "f", 12ull << 20};
    const std::string words = proto::describe_errors(c.flags, ctx);
    EXPECT_NE(words.find(c.words), std::string::npos) << std::hex << c.flags << ": " << words;
    EXPECT_EQ(qbxload::exit_code_for_errors(c.flags), c.code) << std::hex << c.flags;
  }
  EXPECT_EQ(qbxload::exit_code_for_errors(0), ExitCode::kOk);
}

// Bit 0x10 of a file upload: before the first "z" the temporary file could
// not be made; after the last one the file could not take its name, and a
// name in a folder most likely names a folder the drive lacks.
TEST(ProtocolErrors, FileOpenSaysWhatFailed) {
  // Both kinds of slash separate folders, and the cut is made at the last one: "a/b/c" names the
  // folder "a/b". Without a slash, the name itself must be the folder in the way.
  struct Case {
    const char* name;
    bool written;
    std::string words;
  } cases[] = {
      {"x.txt", false, "the board could not create its temporary file"},
      {"x.txt", true, "the board could not put the file in place: \"x.txt\" is a folder on the board's drive"},
      {"sub\\x.txt", true, "there is no folder \"sub\" on the board's drive (the board makes no folders)"},
      {"a/b/c", true, "there is no folder \"a/b\" on the board's drive"},
  };
  for (const auto& c : cases) {
    proto::ErrorContext ctx{21, c.name, 9000, c.written};
    const std::string words = proto::describe_errors(0x0010, ctx);
    EXPECT_NE(words.find(c.words), std::string::npos) << c.name << ": " << words;
    if (c.written) {
      EXPECT_EQ(words.find("temporary"), std::string::npos) << words;
    }
  }
}

TEST(ProtocolErrors, SizesInWords) {
  EXPECT_EQ(proto::format_size(0), "0 bytes");
  EXPECT_EQ(proto::format_size(1), "1 byte");
  EXPECT_EQ(proto::format_size(1023), "1023 bytes");
  // Units step by 1024: 1536 / 1024 = 1.5, while 1023 is still given in bytes.
  EXPECT_EQ(proto::format_size(1536), "1.5 KiB");
  EXPECT_EQ(proto::format_size(12ull << 20), "12.0 MiB");
  // 3 << 30 is 3221225472, too large for a 32-bit int, hence the ull.
  EXPECT_EQ(proto::format_size(3ull << 30), "3.0 GiB");
}
