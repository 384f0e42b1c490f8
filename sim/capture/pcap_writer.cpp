/*
 * Writes a pcap file: the constructor puts down the 24-byte file header, and each later call
 * appends a 16-byte record header and the packet. The first failed write closes the capture for
 * good through a flag that every call checks first.
 */
#include "pcap_writer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {
constexpr uint32_t kMagicNanoseconds = 0xA1B23C4D;
constexpr uint32_t kSnapLength = 262144;

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }  // the writer's byte order
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
}  // namespace

PcapWriter::PcapWriter(const std::filesystem::path& path, uint32_t link_type)
    : file_(std::fopen(path.c_str(), "wb")), path_(path.string()) {
  if (!file_) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  uint8_t h[24];
  // Readers tell the file's byte order and the nanosecond timestamps from this number, so it goes
  // out in host order like all other fields.
  put32(h, kMagicNanoseconds);
  put16(h + 4, 2);  // version 2.4
  put16(h + 6, 4);
  put32(h + 8, 0);  // time zone
  put32(h + 12, 0);  // accuracy
  put32(h + 16, kSnapLength);
  put32(h + 20, link_type);
  if (std::fwrite(h, 1, sizeof h, file_.get()) != sizeof h || std::fflush(file_.get()) != 0)
    throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
}

void PcapWriter::write(Nanos time, std::span<const uint8_t> packet) {
  if (failed_) return;
  uint32_t caplen = uint32_t(std::min<size_t>(packet.size(), kSnapLength));
  uint8_t h[16];
  put32(h, uint32_t(time / kSecond));
  put32(h + 4, uint32_t(time % kSecond));
  // The stored length is capped, the original one below is not: 300000 bytes are recorded as
  // 262144 of 300000.
  put32(h + 8, caplen);
  put32(h + 12, uint32_t(packet.size()));
  bool ok = std::fwrite(h, 1, sizeof h, file_.get()) == sizeof h &&
            std::fwrite(packet.data(), 1, caplen, file_.get()) == caplen && std::fflush(file_.get()) == 0;
  if (!ok) {
    // Part of the record may already be in the file, and anything appended after it would be
    // misread.
    failed_ = true;
    std::fprintf(stderr, "board: capture %s stopped: %s\n", path_.c_str(), std::strerror(errno));
    return;
  }
  ++packets_;
}

}  // namespace sim
