// Finding the board by its USB identity in a fake sysfs tree with zero, one
// and two boards beside other serial ports: the automatic pick, the request
// for --port, and qbxload list.
#include "tools/qbxload/board_finder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tools/qbxload/cli.h"

namespace fs = std::filesystem;
using qbxload::BoardPort;
using qbxload::ExitCode;
using namespace std::chrono_literals;

namespace {

// A sysfs tree as Linux lays it out for USB serial devices: the tty's
// device link leads to its USB interface, whose parent is the USB device.
class FakeSysfs {
 public:
  FakeSysfs() {
    std::string tmpl = (fs::temp_directory_path() / "qbxload-sysfs-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "class" / "tty" / "ttyS0");  // a legacy port: no device link
    ::setenv("QBXLOAD_SYSFS_ROOT", root_.c_str(), 1);
  }
  ~FakeSysfs() {
    ::unsetenv("QBXLOAD_SYSFS_ROOT");
    fs::remove_all(root_);
  }

  void add(const std::string& tty, const std::string& bus_path, const char* vendor, const char* product,
           const std::string& serial, const char* iface_class = "02") {
    const fs::path device = root_ / "devices" / "pci0000:00" / "usb1" / bus_path;
    const fs::path comm = device / (bus_path + ":1.0"), data = device / (bus_path + ":1.1");
    fs::create_directories(comm);
    fs::create_directories(data);
    put(device / "idVendor", vendor);
    put(device / "idProduct", product);
    if (!serial.empty()) put(device / "serial", serial);
    put(comm / "bInterfaceClass", iface_class);
    put(data / "bInterfaceClass", "0a");
    const fs::path cls = root_ / "class" / "tty" / tty;
    fs::create_directories(cls);
    fs::create_directory_symlink(comm, cls / "device");
  }

 private:
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p) << text << "\n"; }
  fs::path root_;
};

struct ToolRun {
  int rc;
  std::string out, err;
};

ToolRun qbxload_run(std::vector<std::string> args) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ToolRun r;
  r.rc = qbxload::run_qbxload(args);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace

TEST(QbxloadBoardFinder, ZeroOneAndTwoBoards) {
  FakeSysfs sysfs;
  sysfs.add("ttyUSB0", "1-2", "0403", "6001", "FT1234");  // another adapter
  std::string chosen;

  auto none = qbxload::choose_port(std::nullopt, 0ms, chosen);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->code, ExitCode::kPort);
  EXPECT_NE(none->message.find("found no board (USB 0525:a4a5)"), std::string::npos) << none->message;
  ToolRun list = qbxload_run({"list"});
  EXPECT_EQ(list.rc, 4);
  EXPECT_EQ(list.out, "");
  EXPECT_NE(list.err.find("found no board"), std::string::npos) << list.err;

  sysfs.add("ttyACM3", "1-1.4", "0525", "a4a5", "QBX0001");
  EXPECT_EQ(qbxload::find_boards(), (std::vector<BoardPort>{{"/dev/ttyACM3", "QBX0001", "1-1.4"}}));
  ASSERT_FALSE(qbxload::choose_port(std::nullopt, 0ms, chosen));
  EXPECT_EQ(chosen, "/dev/ttyACM3");

  // The same ids on an interface that is not the communication one do not count.
  sysfs.add("ttyGS0", "2-1", "0525", "a4a5", "", "ff");
  sysfs.add("ttyACM0", "3-2", "0525", "A4A5", "");
  auto two = qbxload::choose_port(std::nullopt, 0ms, chosen);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->code, ExitCode::kPort);
  EXPECT_NE(two->message.find("found 2 boards; choose one with --port"), std::string::npos) << two->message;
  list = qbxload_run({"list"});
  EXPECT_EQ(list.rc, 0) << list.err;
  EXPECT_EQ(list.out,
            "/dev/ttyACM0  serial (none)  bus 3-2\n"
            "/dev/ttyACM3  serial QBX0001  bus 1-1.4\n");
  EXPECT_NE(two->message.find(list.out), std::string::npos) << two->message;

  // Nothing is sent when no port can be chosen.
  ToolRun put = qbxload_run({"version"});
  EXPECT_EQ(put.rc, 4);
  EXPECT_NE(put.err.find("found 2 boards"), std::string::npos) << put.err;
}

TEST(QbxloadBoardFinder, GivenPortThatNeverAppears) {
  FakeSysfs sysfs;
  std::string chosen;
  auto gone = qbxload::choose_port("/nonexistent/ttyACM9", 200ms, chosen);
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->message.find("port /nonexistent/ttyACM9 does not exist (waited 0.2 s)"), std::string::npos)
      << gone->message;
  qbxload::Options o;
  std::vector<std::string> args = {"list", "version"};
  auto f = qbxload::parse_args(args, o);
  ASSERT_TRUE(f);
  EXPECT_NE(f->message.find("list stands alone"), std::string::npos);
}
