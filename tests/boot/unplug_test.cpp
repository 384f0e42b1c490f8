// The host goes away in the middle of an upload and comes back.
#include "support/boot_fixture.h"

namespace boot_test {
namespace {

using sim::kMilli;

// The half-received request is dropped: nothing is stored under its name,
// and the first request after the host is back is read from its own header
// instead of being taken for the rest of the old body.
TEST_F(SessionTest, UnplugInTheMiddleOfABodyDropsTheRequest) {
  const Bytes big = file_packet(QBX_TYPE_NAMED_FILE, "big.bin", pattern(20000), proto::kMoreFollows);
  const Bytes small_data = pattern(100, 7);
  const Bytes expected = cat({stored_acks(small_data.size()), status(QBX_TYPE_NAMED_FILE, 0)});
  HostScript& h = session();
  h.send(Bytes(big.begin(), big.begin() + 6000))
      .pause(100 * kMilli)
      .then([this] { board_->host().hc().plug(false); })
      .pause(300 * kMilli)
      .then([this] { board_->host().hc().plug(true); })
      .connect()
      .send(file_packet(QBX_TYPE_NAMED_FILE, "small.bin", small_data, 1))
      .await(expected.size());
  Outcome out = run();
  EXPECT_EQ(h.received(), expected);
  EXPECT_EQ(get("small.bin"), small_data);
  EXPECT_FALSE(exists("big.bin"));
  EXPECT_FALSE(exists(QBX_TEMP_FILE));
  EXPECT_EQ(out.end, Outcome::End::kUserProgram);
}

}  // namespace
}  // namespace boot_test
