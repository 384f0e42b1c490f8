// CAN traffic of the virtual board written as a SocketCAN pcap file and
// decoded by tshark, a dissector we did not write.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "can.h"
#include "sim/board/board.h"
#include "sim/lines/can_bus.h"
#include "sim/capture/can_capture.h"
#include "sim/devices/can_controller.h"

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(CanCapture, TsharkDecodesIdentifiersLengthsDataAndRemoteFrames) {
  ASSERT_EQ(std::system("command -v tshark >/dev/null"), 0) << "tshark is needed (Debian package tshark)";
  auto path = std::filesystem::temp_directory_path() / ("can_capture_" + std::to_string(getpid()) + ".pcap");
  {
    sim::Board board{sim::BoardConfig{.model = 51}};
    sim::CanCapture capture(board.can_bus(), path);
    sim::CanTestPeer peer(board.can_bus(), 500000);
    can_bus* bus = CreateCANBus(0);
    ASSERT_NE(bus, nullptr);
    ASSERT_TRUE(can_Init(bus, 0));
    ASSERT_TRUE(can_SetBPS(bus, 500000));
    can_SetTxControl(bus, CAN_KIND_STD, 0x123);
    can_Send(bus, "\x11\x22\x33", 3);
    can_SetTxControl(bus, CAN_KIND_EXT, 0x1ABCDE);
    can_Send(bus, "ABCDEFGH", 8);
    can_SetTxControl(bus, CAN_KIND_STD_REMOTE, 0x7FF);
    can_Send(bus, "xx", 2);
    can_FlushWFIFO(bus);
    board.can_bus().inject_error_frame();
    board.machine().run_for(sim::kMilli);
    can_Close(bus);
    EXPECT_EQ(capture.packets(), 4u);
  }
  std::string fields = run("tshark -r " + path.string() +
                           " -T fields -E separator=, -e can.id -e can.flags.xtd -e can.flags.rtr -e can.flags.err "
                           "-e can.len -e data.data 2>/dev/null");
  std::vector<std::string> got = lines(fields);
  ASSERT_EQ(got.size(), 4u) << fields;
  // Identifier (decimal), 29-bit flag, remote flag, error flag, length, data.
  EXPECT_EQ(got[0], "291,0,0,0,3,112233") << fields;
  EXPECT_EQ(got[1], "1752286,1,0,0,8,4142434445464748") << fields;  // 0x1ABCDE
  EXPECT_EQ(got[2].substr(0, 13), "2047,0,1,0,2,") << fields;        // remote, no data sent
  EXPECT_EQ(got[3].substr(0, 7), ",,,1,8,") << fields;               // the error frame

  std::string verbose = run("tshark -r " + path.string() + " -V 2>/dev/null");
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  std::string experts = run("tshark -r " + path.string() + " -q -z expert,error 2>/dev/null");
  EXPECT_EQ(experts.find("Error"), std::string::npos) << experts;
  std::filesystem::remove(path);
}

}  // namespace
