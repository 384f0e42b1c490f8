// USB traffic of the virtual board written as a usbmon pcap file and decoded
// by tshark, a dissector we did not write: the enumeration with our
// descriptors, the CDC class requests, the bytes of an upload, and the
// statuses of failed and unlinked transfers. And the board program's
// capture options, with a capture that outlives a killed board.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/boot_fixture.h"
#include "lib/usb.h"
#include "sim/board/board.h"
#include "sim/board_program/options.h"
#include "sim/devices/udc.h"
#include "sim/capture/usb_capture.h"
#include "sim/usbip/server.h"
#include "support/usbip_client.h"

namespace {

using boot_test::Bytes;
using sim::UsbmonEvent;

std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// One line per packet that matches `filter`, the fields separated by ','.
std::vector<std::string> fields(const std::filesystem::path& file, const std::string& filter,
                                const std::string& names) {
  std::string cmd = "tshark -r " + file.string() + " -Y '" + filter + "' -T fields -E separator=,";
  std::istringstream in(names);
  for (std::string f; in >> f;) cmd += " -e " + f;
  int status = 0;
  std::string out = shell(cmd + " 2>&1", &status);
  // A filter tshark does not take matches nothing: that must not pass.
  EXPECT_EQ(status, 0) << cmd << "\n" << out;
  std::vector<std::string> got;
  for (auto& l : lines(out))
    if (l.rfind("Running as user", 0) != 0) got.push_back(l);
  return got;
}

// tshark's complaints about a file: malformed packets and expert errors,
// apart from the first answer of the device descriptor. The device gives
// only its first 8 bytes to the first request however many are asked for,
// and the dissector expects the whole descriptor unless exactly 8 were.
std::string complaints(const std::filesystem::path& file) {
  const std::string truncated = "usb.bDescriptorType == 1 && usb.urb_len == 8 && usb.urb_type == 67";
  std::string out;
  for (const auto& l : fields(file, "_ws.malformed && !(" + truncated + ")", "frame.number"))
    out += "malformed frame " + l + "\n";
  for (const auto& l : fields(file, "_ws.expert.severity == error && !(" + truncated + ")", "frame.number _ws.expert"))
    out += "expert error " + l + "\n";
  // The exception is taken once at most, and only at the truncated answer.
  auto truncated_frames = fields(file, "_ws.malformed", "usb.urb_len usb.bDescriptorType");
  if (truncated_frames.size() > 1) out += std::to_string(truncated_frames.size()) + " malformed frames\n";
  return out;
}

bool have_tshark() { return std::system("command -v tshark >/dev/null") == 0; }

std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()) + ".pcap");
}

// ---- the usbmon record ------------------------------------------------------

template <typename T>
T at(const std::vector<uint8_t>& p, size_t offset) {
  T v;
  std::memcpy(&v, p.data() + offset, sizeof v);
  return v;
}

TEST(UsbmonPacket, FieldsAtTheirOffsets) {
  const uint8_t out_data[] = {1, 2, 3};
  struct Case {
    const char* what;
    UsbmonEvent e;
    uint8_t flag_setup, flag_data;
  };
  // id, type, transfer type, endpoint, device, time, status, length
  auto event = [](uint64_t id, char type, uint8_t xfer, uint8_t ep, uint8_t dev, sim::Nanos time, int32_t status,
                  uint32_t length) {
    UsbmonEvent e;
    e.id = id;
    e.type = type;
    e.xfer_type = xfer;
    e.epnum = ep;
    e.devnum = dev;
    e.time = time;
    e.status = status;
    e.length = length;
    return e;
  };
  UsbmonEvent control_submit = event(0x1122334455667788, 'S', 2, 0x80, 5, 7 * sim::kSecond + 123456789, -115, 64);
  control_submit.busnum = 3;
  control_submit.has_setup = true;
  control_submit.setup = {0x80, 6, 0, 1, 0, 0, 64, 0};
  UsbmonEvent bulk_out_submit = event(9, 'S', 3, 0x02, 2, sim::kMicro, -115, 3);
  bulk_out_submit.data = out_data;
  bulk_out_submit.xfer_flags = 0x40;
  UsbmonEvent bulk_out_complete = event(9, 'C', 3, 0x02, 2, 2 * sim::kMicro, 0, 3);
  UsbmonEvent intr_in_submit = event(4, 'S', 1, 0x81, 2, 0, -115, 8);
  intr_in_submit.interval = 255;
  intr_in_submit.xfer_flags = 0x200;
  const Case cases[] = {
      {"control submission with setup", control_submit, 0, '<'},
      {"bulk OUT submission with data", bulk_out_submit, '-', 0},
      {"bulk OUT completion", bulk_out_complete, '-', '>'},
      {"interrupt IN submission", intr_in_submit, '-', '<'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UsbmonEvent& e = c.e;
    std::vector<uint8_t> p = sim::usbmon_packet(e);
    ASSERT_EQ(p.size(), 64 + e.data.size());
    EXPECT_EQ(at<uint64_t>(p, 0), e.id);
    EXPECT_EQ(p[8], uint8_t(e.type));
    EXPECT_EQ(p[9], e.xfer_type);
    EXPECT_EQ(p[10], e.epnum);
    EXPECT_EQ(p[11], e.devnum);
    EXPECT_EQ(at<uint16_t>(p, 12), e.busnum);
    EXPECT_EQ(p[14], c.flag_setup);
    EXPECT_EQ(p[15], c.flag_data);
    EXPECT_EQ(at<int64_t>(p, 16), int64_t(e.time / sim::kSecond));
    EXPECT_EQ(at<int32_t>(p, 24), int32_t(e.time % sim::kSecond / sim::kMicro));
    EXPECT_EQ(at<int32_t>(p, 28), e.status);
    EXPECT_EQ(at<uint32_t>(p, 32), e.length);
    EXPECT_EQ(at<uint32_t>(p, 36), e.data.size());
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(p[40 + i], e.has_setup ? e.setup[i] : 0) << i;
    EXPECT_EQ(at<int32_t>(p, 48), e.interval);
    EXPECT_EQ(at<uint32_t>(p, 56), e.xfer_flags);
    EXPECT_TRUE(std::equal(e.data.begin(), e.data.end(), p.begin() + 64));
  }
}

TEST(UsbmonPacket, StatusOfEachOutcome) {
  using sim::usb::Status;
  const std::pair<Status, int32_t> cases[] = {
      {Status::kOk, 0},           {Status::kStall, -EPIPE},        {Status::kProtocol, -EPROTO},
      {Status::kTimeout, -ETIMEDOUT}, {Status::kOverflow, -EOVERFLOW}, {Status::kNoDevice, -ENODEV},
      {Status::kCancelled, -ENOENT},
  };
  for (auto [s, errno_value] : cases) EXPECT_EQ(sim::usbmon_status(s, false), errno_value) << int(s);
  EXPECT_EQ(sim::usbmon_status(Status::kCancelled, true), -ECONNRESET);
}

// ---- a session on the board, decoded by tshark ----------------------------------

class UsbCaptureSession : public boot_test::SessionTest {};

TEST_F(UsbCaptureSession, EnumerationRequestsAndUploadAsTsharkDecodesThem) {
  ASSERT_TRUE(have_tshark()) << "tshark is needed (Debian package tshark)";
  const auto path = temp_file("usb_capture");
  const Bytes data = boot_test::pattern(1000, 7);
  const Bytes request = boot_test::file_packet(QBX_TYPE_NAMED_FILE, "cap.bin", data, 1);
  const Bytes expected = boot_test::cat({boot_test::stored_acks(data.size()), boot_test::status(QBX_TYPE_NAMED_FILE, 0)});
  boot_test::HostScript& h = session();
  sim::UsbCapture capture(board_->host().hc(), path);
  sim::usb::UsbCore& core = board_->host().core();
  h.then([&] {
     // A string the device does not have: it stalls.
     core.control({0x80, sim::usb::kGetDescriptor, 0x0307, 0x0409, 255}, {}, [](const auto&) {});
     // A notification read given up on before the device had anything.
     sim::usb::HostController& hc = board_->host().hc();
     hc.cancel_transfer(hc.interrupt_in(core.address(), 1, 8, 255, [](const auto&) {}));
   })
      .send(request)
      .await(expected.size());
  run();
  ASSERT_EQ(h.received(), expected);
  ASSERT_GT(capture.packets(), 40u);

  // Our identity, the CDC functional descriptors and both endpoints of the
  // data interface, from the configuration descriptor's answer.
  EXPECT_EQ(fields(path, "usb.bDescriptorType == 1 && usb.idVendor", "usb.idVendor usb.idProduct usb.bcdUSB").at(0),
            "0x0525,0xa4a5,0x0110");
  auto cdc = fields(path, "usbcom.descriptor.subtype",
                    "usbcom.descriptor.subtype usbcom.descriptor.cdc usbcom.descriptor.cm.data_interface "
                    "usbcom.descriptor.capabilities usbcom.descriptor.control_interface "
                    "usbcom.descriptor.subordinate_interface usb.bEndpointAddress");
  ASSERT_FALSE(cdc.empty());
  EXPECT_EQ(cdc.back(), "0x00,0x01,0x02,0x06,0x0110,0x01,0x00,0x06,0x00,0x01,0x81,0x82,0x02") << cdc.back();

  // The driver's line coding at bind (9600 8N1), then the upload tool's
  // 115200.
  auto codings = fields(path, "usbcom.control.request_code == 0x20 && usb.urb_type == 83",
                        "usb.bmRequestType usbcom.control.index usbcom.control.payload");
  ASSERT_GE(codings.size(), 2u);
  EXPECT_EQ(codings[0], "0x21,0,80250000000008");
  EXPECT_EQ(codings.back(), "0x21,0,00c20100000008");
  // Its completion: all 7 bytes taken.
  auto coding_done = fields(path, "usb.transfer_type == 2 && usb.urb_type == 67 && usb.endpoint_address == 0x00 "
                                  "&& usb.urb_status == 0 && usb.urb_len == 7",
                            "usb.urb_len");
  EXPECT_GE(coding_done.size(), 2u);

  // The bytes of the upload, as sent and as answered.
  std::string sent, answered;
  for (const auto& l : fields(path, "usb.endpoint_address == 0x02 && usb.urb_type == 83 && usb.capdata",
                              "usb.capdata"))
    sent += l;
  for (const auto& l : fields(path, "usb.endpoint_address == 0x82 && usb.urb_type == 67 && usb.capdata",
                              "usb.capdata"))
    answered += l;
  std::erase(sent, ':');
  std::erase(answered, ':');
  EXPECT_EQ(sent, hex(request));
  EXPECT_EQ(answered, hex(expected));

  // The stalled request and the unlinked read.
  EXPECT_EQ(fields(path, "usb.urb_status == -32", "usb.urb_type usb.transfer_type usb.endpoint_address"),
            std::vector<std::string>{"'C',0x02,0x80"});
  EXPECT_EQ(fields(path, "usb.urb_status == -104", "usb.urb_type usb.transfer_type usb.endpoint_address"),
            std::vector<std::string>{"'C',0x01,0x81"});
  std::string verbose = shell("tshark -r " + path.string() + " -V -Y 'usb.urb_status == -32' 2>/dev/null");
  EXPECT_NE(verbose.find("-EPIPE"), std::string::npos) << verbose;

  // Every completion follows its own submission, once.
  std::map<std::string, int> submitted, completed;
  for (const auto& l : fields(path, "usb", "usb.urb_id usb.urb_type")) {
    const std::string id = l.substr(0, l.find(','));
    if (l.find("'S'") != std::string::npos) {
      EXPECT_EQ(++submitted[id], 1) << id;
    } else {
      EXPECT_EQ(submitted.count(id), 1u) << id;
      EXPECT_EQ(++completed[id], 1) << id;
    }
  }
  // Only reads of the driver stay pending at the end of the session.
  EXPECT_LE(submitted.size() - completed.size(), 2u);
  EXPECT_EQ(complaints(path), "");
  std::filesystem::remove(path);
}

// ---- the USB/IP export ----------------------------------------------------------

// A client's URBs as the exporting side runs them on the board's device:
// its control requests, its bulk data, and a read it unlinks.
TEST(UsbCaptureUsbip, ClientUrbsAsTsharkDecodesThem) {
  ASSERT_TRUE(have_tshark()) << "tshark is needed (Debian package tshark)";
  using namespace sim::usbip;
  const auto path = temp_file("usbip_capture");
  sim::Board board;
  sim::Machine& m = board.machine();
  Server server(m, *board.udc(), Endpoint{"127.0.0.1", 0}, [](const std::string&) {});
  ASSERT_TRUE(server.ok()) << server.error();
  const Bytes down = boot_test::pattern(300, 3);
  {
    sim::UsbCapture capture(server.device_port().hc(), path);
    usb_device* dev = CreateUSBDevice();
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(usb_SetUSBPins(dev, 7, 0, 7, 1));
    ASSERT_TRUE(usb_Init(dev));
    usb_SetTimeOut(dev, 1000);
    ASSERT_TRUE(sim::usb::run_until(m, [&] { return server.device_port().ready(); }, 3 * sim::kSecond));

    usbiptest::Client c(m, server.port());
    auto imported = c.import("1-1");
    ASSERT_TRUE(imported && imported->status == 0);
    const uint8_t set_configuration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
    const uint8_t set_line_coding[8] = {0x21, 0x20, 0, 0, 0, 0, 7, 0};
    const uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
    c.submit_control(set_configuration);
    ASSERT_TRUE(c.reply(false));
    c.submit_control(set_line_coding, coding);
    ASSERT_TRUE(c.reply(false));
    c.submit(2, kUsbipDirOut, uint32_t(down.size()), down);
    Bytes got(down.size());
    ASSERT_EQ(usb_Receive(dev, got.data(), int(got.size())), int(got.size()));
    ASSERT_TRUE(c.reply(false));
    uint32_t pending = c.submit(2, kUsbipDirIn, 128);
    ASSERT_TRUE(c.silent_for(20 * sim::kMilli));
    c.unlink(pending);
    ASSERT_TRUE(c.reply(false));
    c.close();
    usb_Close(dev);
  }
  std::string sent;
  for (const auto& l : fields(path, "usb.endpoint_address == 0x02 && usb.urb_type == 83", "usb.capdata")) sent += l;
  std::erase(sent, ':');
  EXPECT_EQ(sent, hex(down));
  EXPECT_EQ(fields(path, "usbcom.control.request_code == 0x20 && usb.urb_type == 83", "usbcom.control.payload"),
            std::vector<std::string>{"00c20100000008"});
  EXPECT_EQ(fields(path, "usb.urb_status == -104", "usb.urb_type usb.transfer_type usb.endpoint_address"),
            std::vector<std::string>{"'C',0x03,0x82"});
  EXPECT_EQ(fields(path, "usb.bDescriptorType == 1 && usb.idVendor", "usb.idProduct").at(0), "0xa4a5");
  EXPECT_EQ(complaints(path), "");
  std::filesystem::remove(path);
}

// ---- the board program's options -------------------------------------------------

TEST(CaptureOptions, Refusals) {
  using namespace sim::board_program;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--capture-usb"}, "--capture-usb needs a value"},
      {{"--capture-can", ""}, "--capture-can needs a file"},
      {{"--capture-usb", "x.pcap", "--capture-can", "x.pcap"}, "--capture-usb and --capture-can need two different files"},
      {{"--com2-link", "p", "--null-modem", "COM2,COM3"}, "--com2-link and --null-modem both take COM2"},
  };
  for (const auto& [args, message] : cases) {
    auto r = parse_options(args, "qbxboot_gp", "gp");
    ASSERT_TRUE(std::holds_alternative<Error>(r)) << message;
    EXPECT_EQ(std::get<Error>(r).message, message);
  }
  auto ok = parse_options({"--capture-usb", "u.pcap", "--capture-can", "c.pcap", "--com2-link", "p"}, "qbxboot_gp", "gp");
  ASSERT_TRUE(std::holds_alternative<Options>(ok));
  EXPECT_EQ(std::get<Options>(ok).capture_usb, "u.pcap");
  EXPECT_EQ(std::get<Options>(ok).capture_can, "c.pcap");
  EXPECT_EQ(std::get<Options>(ok).com2_link, "p");
}

// The board program in real time, killed once the host has enumerated its
// device: the capture up to then reads cleanly; COM2 was on a pty.
TEST(CaptureOptions, BoardProgramCaptureSurvivesAKill) {
  ASSERT_TRUE(have_tshark()) << "tshark is needed (Debian package tshark)";
  std::string tmpl = (std::filesystem::temp_directory_path() / "usb-capture-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto usb = dir / "usb.pcap", can = dir / "can.pcap", link = dir / "com2", err = dir / "stderr";
  const std::string cmd = std::string(QBX_TEST_BOARD_PROGRAM) + " --drive " + (dir / "drive").string() +
                          " --capture-usb " + usb.string() + " --capture-can " + can.string() + " --com2-link " +
                          link.string() + " --can-peer echo";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + cmd + " 2>" + err.string() + " </dev/null").c_str(), (char*)nullptr);
    _exit(127);
  }
  // Until the host has configured the device and set its line coding.
  bool enumerated = false;
  for (int i = 0; i < 200 && !enumerated; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The file may not be there yet: ask without judging tshark's status.
    enumerated = shell("tshark -r " + usb.string() + " -Y 'usbcom.control.request_code == 0x20' 2>/dev/null")
                     .find("SET LINE CODING") != std::string::npos;
  }
  // The link was made before the firmware started.
  std::error_code ec;
  const std::string pty_target = std::filesystem::read_symlink(link, ec).string();
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(enumerated) << "no SET_LINE_CODING in the capture";

  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("com2: /dev/pts/"), std::string::npos) << text;
  EXPECT_NE(pty_target, "");
  EXPECT_NE(text.find("com2: " + pty_target + "\n"), std::string::npos) << text;
  EXPECT_EQ(fields(usb, "usb.bDescriptorType == 1 && usb.idVendor", "usb.idVendor").at(0), "0x0525");
  EXPECT_EQ(complaints(usb), "");
  // The CAN capture holds its header: a valid, empty capture.
  EXPECT_EQ(shell("tshark -r " + can.string() + " 2>&1 >/dev/null | grep -v 'Running as user'"), "");
  EXPECT_EQ(std::filesystem::file_size(can), 24u);
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
