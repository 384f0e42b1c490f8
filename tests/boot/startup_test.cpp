// The start-up decision: whether the board opens an upload session or
// starts the user program at once.
#include "support/boot_fixture.h"
#include "sim/devices/gpio.h"
#include "sim/board_program/user_program.h"

namespace boot_test {
namespace {

struct StartCase {
  const char* name;
  bool user_program;
  bool request;
  uint8_t mailbox;
  bool other_input;  // the request input of the other variant held active
  bool session;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

const StartCase kStartCases[] = {
    {"user_program_only", true, false, 0x00, false, false},
    {"other_mailbox_value", true, false, 0xA5, false, false},
    {"other_variants_input", true, false, 0x00, true, false},
    {"request_input", true, true, 0x00, false, true},
    {"mailbox", true, false, 0x5A, false, true},
    {"request_and_mailbox", true, true, 0x5A, false, true},
    {"no_user_program", false, false, 0x00, false, true},
    {"no_user_program_request", false, true, 0x00, false, true},
    {"no_user_program_mailbox", false, false, 0x5A, false, true},
    {"no_user_program_both", false, true, 0x5A, false, true},
};

class StartDecision : public BootTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartDecision, SessionOnlyWhenAskedOrWithoutUserProgram) {
  const StartCase& c = GetParam();
  BootBoardConfig cfg;
  cfg.request = c.request;
  cfg.mailbox = c.mailbox;
  if (c.user_program) put(QBX_USER_PROGRAM, pattern(3000, 5));
  BootBoard& bb = board(cfg);
  if (c.other_input && kVariant == Variant::kGpio) bb.set_ring_indicator(true);
  if (c.other_input && kVariant == Variant::kRingIndicator) bb.set_gpio_request(true);
  HostScript& h = host();
  if (c.session && !c.user_program) h.connect().send(query(QBX_TYPE_LOADER_VERSION, 1)).await(41);

  Outcome out = run();
  const sim::Nanos took = bb.machine().now() - started_at_;

  if (c.user_program) {
    ASSERT_EQ(out.end, Outcome::End::kUserProgram);
    ASSERT_TRUE(out.started);
    EXPECT_EQ(out.started->size, 3000u);
    auto file = sim::board_program::inspect_program(drive_ / QBX_USER_PROGRAM);
    EXPECT_TRUE(reported(sim::board_program::start_line(QBX_USER_PROGRAM, *file)));
  } else {
    // The start of the missing program fails and main hands on the failure.
    EXPECT_EQ(out.end, Outcome::End::kReturned);
    EXPECT_EQ(out.status, -1);
    EXPECT_EQ(h.received().size(), 41u);
  }
  EXPECT_EQ(h.ever_bound(), c.session) << "the host saw the USB device";
  if (c.session && c.user_program) {
    // Nobody uploads: the quiet window runs out.
    EXPECT_GE(took, QBX_QUIET_WINDOW_MS * sim::kMilli);
  }
  if (!c.session) {
    EXPECT_LT(took, 10 * sim::kMilli);
  }
  // The mailbox holds for one start only.
  EXPECT_EQ(bb.board().gpio().direction(sim::board_pins::kMailboxPort), 0);
}

INSTANTIATE_TEST_SUITE_P(Boot, StartDecision, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootTest, MailboxRequestHoldsForOneStartOnly) {
  BootBoardConfig cfg;
  cfg.mailbox = 0x5A;
  BootBoard& bb = board_with_user_program(cfg);
  HostScript& h = host();
  Outcome first = run();
  EXPECT_EQ(first.end, Outcome::End::kUserProgram);
  EXPECT_TRUE(h.ever_bound());
  const sim::Nanos first_took = bb.machine().now() - started_at_;
  EXPECT_GE(first_took, QBX_QUIET_WINDOW_MS * sim::kMilli);

  // The next start reads 0 from the mailbox: no session.
  Outcome second = run();
  EXPECT_EQ(second.end, Outcome::End::kUserProgram);
  EXPECT_LT(bb.machine().now() - started_at_, 10 * sim::kMilli);
}

// A chip without the USB device controller: the session cannot start, the
// board says so and does not start the user program either.
TEST_F(BootTest, NoUsbDeviceControllerEndsWithoutStartingTheUserProgram) {
  BootBoardConfig cfg;
  cfg.board.model = 41;
  cfg.request = true;
  board_with_user_program(cfg);
  testing::internal::CaptureStderr();
  Outcome out = run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.end, Outcome::End::kReturned);
  EXPECT_EQ(out.status, -1);
  EXPECT_NE(err.find("CreateUSBDevice() return NULL\n"), std::string::npos) << err;
  EXPECT_FALSE(reported("start "));
}

}  // namespace
}  // namespace boot_test
