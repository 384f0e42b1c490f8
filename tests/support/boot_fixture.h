// A board with the boot loader and a host that talks to it as the upload
// tool would: through the USB host's byte stream and the drive folder.
//
// The firmware runs in the test's thread; the host side runs from an event
// of the board's clock every millisecond while it does, working through a
// script of steps (send, wait for replies, wait, check).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qbxboot.h"
#include "sim/board_program/boot_board.h"
#include "support/board_host.h"
#include "tools/qbxload/protocol.h"

namespace boot_test {

using Bytes = std::vector<uint8_t>;
namespace proto = qbx::protocol;
using sim::board_program::BootBoard;
using sim::board_program::BootBoardConfig;
using sim::board_program::Outcome;
using sim::board_program::Variant;

// The variant this test program is linked with.
#if QBX_TEST_VARIANT_GP
inline constexpr Variant kVariant = Variant::kGpio;
#else
inline constexpr Variant kVariant = Variant::kRingIndicator;
#endif

// ---- requests and replies ---------------------------------------------
Bytes query(uint16_t type, uint8_t more_follows, uint8_t command = proto::kCmdFramed);
Bytes file_packet(uint16_t type, const std::string& name, const Bytes& data, uint8_t more_follows,
                  uint8_t command = proto::kCmdFramed);
Bytes raw(uint8_t command, const Bytes& data);
Bytes status(uint16_t type, uint16_t err_flags);
// "z" per chunk, then "1".
Bytes stored_acks(size_t file_size);
inline Bytes pattern(size_t n, uint32_t seed = 1) { return robustness::pattern(n, seed); }
Bytes cat(std::initializer_list<Bytes> parts);

// ---- the host's script ------------------------------------------------
using HostScript = robustness::BoardHost;

// ---- the fixture --------------------------------------------------------
class BootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The board; the drive path is filled in.
  BootBoard& board(BootBoardConfig c = {});
  BootBoard& board_with_user_program(BootBoardConfig c = {});
  HostScript& host();
  Outcome run();

  void put(const std::string& name, const Bytes& data) const;
  void put_text(const std::string& name, const std::string& text) const;
  std::optional<Bytes> get(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Report lines of the board, without the "board: " prefix.
  const std::vector<std::string>& lines() const { return lines_; }
  bool reported(const std::string& prefix) const;

  std::filesystem::path dir_, drive_;
  std::unique_ptr<BootBoard> board_;
  std::unique_ptr<HostScript> host_;
  std::vector<std::string> lines_;
  sim::Nanos started_at_ = 0;
};

// A session with a user program present and the request input active: the
// board opens the USB port and the host connects.
class SessionTest : public BootTest {
 protected:
  HostScript& session(BootBoardConfig c = {});
};

}  // namespace boot_test
