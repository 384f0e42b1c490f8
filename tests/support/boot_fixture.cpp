#include "boot_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/usb_host/usb_host.h"

namespace boot_test {

// ---- requests and replies ---------------------------------------------
Bytes query(uint16_t type, uint8_t more_follows, uint8_t command) {
  return proto::encode_request(command, proto::encode_framed_body(type, {}, more_follows));
}

Bytes file_packet(uint16_t type, const std::string& name, const Bytes& data, uint8_t more_follows,
                  uint8_t command) {
  return proto::encode_request(
      command, proto::encode_file_body(static_cast<proto::PacketType>(type), name, data, more_follows));
}

Bytes raw(uint8_t command, const Bytes& data) { return proto::encode_request(command, data); }

Bytes status(uint16_t type, uint16_t err_flags) { return proto::encode_status_packet(type, err_flags); }

Bytes stored_acks(size_t file_size) {
  Bytes b(proto::chunk_count(file_size), proto::kAckChunk);
  b.push_back(proto::kAckStored);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- the fixture --------------------------------------------------------
void BootTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qbxboot-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  drive_ = dir_ / "drive";
  std::filesystem::create_directories(drive_);
}

void BootTest::TearDown() {
  host_.reset();
  board_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

BootBoard& BootTest::board(BootBoardConfig c) {
  c.variant = kVariant;
  c.board.drive = drive_;
  board_ = std::make_unique<BootBoard>(c, [this](const std::string& line) { lines_.push_back(line); });
  return *board_;
}

BootBoard& BootTest::board_with_user_program(BootBoardConfig c) {
  put(QBX_USER_PROGRAM, pattern(1000, 99));
  return board(c);
}

HostScript& BootTest::host() {
  if (!host_) host_ = std::make_unique<HostScript>(*board_);
  return *host_;
}

Outcome BootTest::run() {
  started_at_ = board_->machine().now();
  return board_->run(qbxboot_main);
}

void BootTest::put(const std::string& name, const Bytes& data) const {
  std::ofstream out(drive_ / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

void BootTest::put_text(const std::string& name, const std::string& text) const {
  put(name, Bytes(text.begin(), text.end()));
}

std::optional<Bytes> BootTest::get(const std::string& name) const {
  std::ifstream in(drive_ / name, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool BootTest::exists(const std::string& name) const { return std::filesystem::exists(drive_ / name); }

bool BootTest::reported(const std::string& prefix) const {
  for (const auto& l : lines_)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

HostScript& SessionTest::session(BootBoardConfig c) {
  c.request = true;
  board_with_user_program(c);
  return host().connect();
}

}  // namespace boot_test
