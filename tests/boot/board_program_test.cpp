// The board program's own parts: its command line, the keyboard
// controller's reset, the BIOS flash stand-in and the start report.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/board/board.h"
#include "sim/board_program/board_files.h"
#include "sim/board_program/board_links.h"
#include "sim/board_program/options.h"
#include "sim/board_program/user_program.h"
#include "sim/bios/flash_tool.h"
#include "sim/devices/kbc.h"

namespace {

using namespace sim::board_program;

// Feeds the words after the program name to parse_options with a fixed program name and variant.
// The result holds one of three alternatives, and std::get on the wrong one throws, so a test asks
// std::holds_alternative first wherever the outcome is in question.
std::variant<Options, Help, Error> parse(std::vector<std::string> args) {
  return parse_options(args, "qbxboot_gp", "gp");
}

TEST(BoardOptions, Values) {
  auto r = parse({"--drive", "d", "--request", "on", "--mailbox", "0x5A", "--usb-link", "/tmp/l", "--clock",
                  "virtual", "--ram", "8", "--disk-free", "123456", "--model", "51", "--run-user-program",
                  "--bios-flash", "f.rom"});
  // The streamed message is evaluated only when the assertion fails, so std::get<Error> is not
  // reached while the result holds Options.
  ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<Error>(r).message;
  const Options& o = std::get<Options>(r);
  EXPECT_EQ(o.drive, "d");
  EXPECT_TRUE(o.request);
  EXPECT_EQ(o.mailbox, 0x5A);
  EXPECT_EQ(o.usb_link, "/tmp/l");
  EXPECT_EQ(o.clock, sim::ClockMode::kVirtual);
  EXPECT_EQ(o.ram_mib, 8u);
  EXPECT_EQ(o.disk_free, 123456u);
  EXPECT_EQ(o.model, 51);
  EXPECT_TRUE(o.run_user_program);
  EXPECT_EQ(o.bios_flash, "f.rom");

  const Options d = std::get<Options>(parse({}));
  EXPECT_EQ(d.drive, "drive");
  EXPECT_EQ(d.clock, sim::ClockMode::kRealtime);
  EXPECT_FALSE(d.request);
  EXPECT_EQ(d.mailbox, 0);
  // Decimal and hexadecimal are both taken: 90 is 5 * 16 + 10, the same value as the 0x5A above.
  EXPECT_EQ(std::get<Options>(parse({"--mailbox", "90"})).mailbox, 90);
  EXPECT_FALSE(d.stay_up);
  // The switch is accepted here because the emulated CPU is chosen with it; Refusals below has it
  // alone and with the hosted CPU, and both are errors.
  EXPECT_TRUE(std::get<Options>(parse({"--cpu", "emulated", "--stay-up"})).stay_up);
}

// One board per drive folder, under any path to it; free again once the
// first board has gone.
TEST(BoardFiles, OneBoardPerDrive) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folders.
  fs::path dir = fs::temp_directory_path() / ("qbx-drive-lock-" + std::to_string(getpid()));
  fs::create_directories(dir / "drive");
  fs::create_directory_symlink(dir / "drive", dir / "alias");
  std::string why;
  {
    // The lock lives as long as this optional. The inner block ends its life, which is what lets
    // the take after the block succeed.
    auto first = DriveLock::take(dir / "drive", &why);
    ASSERT_TRUE(first.has_value()) << why;
    // Three spellings of one folder: the same path, a symbolic link to it and a path ending in a
    // dot. A lock that compared path text would let the last two through.
    for (const fs::path& p : {dir / "drive", dir / "alias", dir / "drive" / "."}) {
      // Cleared on each round, so that a refusal has to write its own message and cannot pass on
      // the one before.
      why.clear();
      EXPECT_FALSE(DriveLock::take(p, &why).has_value()) << p;
      EXPECT_NE(why.find("is in use by another board"), std::string::npos) << why;
    }
  }
  EXPECT_TRUE(DriveLock::take(dir / "alias", &why).has_value()) << why;
  // A folder that does not exist fails with a different message from one that is taken, so the
  // user can tell the two apart.
  EXPECT_FALSE(DriveLock::take(dir / "missing", &why).has_value());
  EXPECT_NE(why.find("cannot open the drive"), std::string::npos) << why;

  // A link to an open pty is a running board's, unless the pty is the
  // caller's own; once the pty is gone the link is free; a file is not a
  // board's link.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave side cannot be opened until the master has been granted and unlocked, so both calls
  // come before the slave's name is used.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a pointer to static storage that a later call may overwrite, hence the copy
  // into a string.
  const std::string slave = ptsname(master);
  fs::create_symlink(slave, dir / "link");
  EXPECT_TRUE(link_in_use(dir / "link"));
  // The second argument exempts one pty only. Naming another one leaves the link in use, while
  // naming the link's own target on the next line frees it.
  EXPECT_TRUE(link_in_use(dir / "link", "/dev/pts/999999"));
  EXPECT_FALSE(link_in_use(dir / "link", slave));
  // Closing the master takes the slave's device node away, so the link now points at nothing.
  close(master);
  EXPECT_FALSE(link_in_use(dir / "link"));
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(link_in_use(dir / "file"));
  // The file was created as "file", so finding it as "FILE" shows that the lookup ignores case, as
  // DOS does.
  EXPECT_TRUE(drive_has_file(dir, "FILE"));
  EXPECT_FALSE(drive_has_file(dir, "_zembrio.exe"));
  fs::remove_all(dir);
}

// The ELF of a DOS program: beside it first, then, for one installed in
// share/qbxboot/dos, in lib/debug/qbxboot/dos of the same prefix; nowhere
// else.
TEST(BoardFiles, DebugFileOfADosProgram) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("qbx-debug-file-" + std::to_string(getpid()));
  fs::create_directories(dir / "build" / "dos");
  fs::create_directories(dir / "prefix" / "share" / "qbxboot" / "dos");
  fs::create_directories(dir / "prefix" / "lib" / "debug" / "qbxboot" / "dos");
  fs::create_directories(dir / "other" / "dos");
  // Program a has its ELF beside it in the build tree but only under lib/debug in the prefix, b
  // has none, and c has one in both places, which shows which is preferred.
  for (const fs::path& f : {dir / "build/dos/a.exe", dir / "build/dos/a.elf", dir / "prefix/share/qbxboot/dos/a.exe",
                            dir / "prefix/share/qbxboot/dos/b.exe", dir / "prefix/share/qbxboot/dos/c.exe",
                            dir / "prefix/share/qbxboot/dos/c.elf", dir / "prefix/lib/debug/qbxboot/dos/a.elf",
                            dir / "prefix/lib/debug/qbxboot/dos/c.elf", dir / "other/dos/a.exe"})
    std::ofstream(f) << "x";
  // An empty elf means that nothing is found. The c row proves that the neighbour wins over
  // lib/debug. The last row has an a.exe outside share/qbxboot/dos, and the a.elf files elsewhere
  // in the tree must not be picked up for it.
  const struct {
    fs::path exe, elf;
  } cases[] = {
      {dir / "build/dos/a.exe", dir / "build/dos/a.elf"},
      {dir / "prefix/share/qbxboot/dos/a.exe", dir / "prefix/lib/debug/qbxboot/dos/a.elf"},
      {dir / "prefix/share/qbxboot/dos/c.exe", dir / "prefix/share/qbxboot/dos/c.elf"},
      {dir / "prefix/share/qbxboot/dos/../dos/a.exe", dir / "prefix/lib/debug/qbxboot/dos/a.elf"},
      {dir / "prefix/share/qbxboot/dos/b.exe", ""},
      {dir / "other/dos/a.exe", ""},
  };
  // Paths compare element by element, not by the file they reach, so the row with "dos/../dos"
  // also requires a result without the detour.
  for (const auto& c : cases) EXPECT_EQ(find_dos_debug_file(c.exe), c.elf) << c.exe;
  fs::remove_all(dir);
}

TEST(BoardOptions, Refusals) {
  // Rows cover values out of range (256 does not fit the mailbox byte), trailing junk (0x5G),
  // missing or empty values, unknown words, and a switch whose companion option is absent or
  // wrong.
  const std::vector<std::vector<std::string>> bad = {
      {"--request", "yes"}, {"--mailbox", "256"}, {"--mailbox", "0x5G"}, {"--mailbox"},
      {"--clock", "fast"},  {"--ram", "0"},       {"--ram", "-1"},       {"--disk-free", "many"},
      {"--model", "52"},    {"--drive", ""},      {"--frobnicate"},      {"extra"},
      {"--stay-up"},        {"--stay-up", "--cpu", "hosted"},
  };
  for (const auto& args : bad) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<Error>(r)) << args[0];
    EXPECT_FALSE(std::get<Error>(r).message.empty());
  }
  // Help wins even after a valid option, so the result is neither Options nor an error.
  auto help = parse({"--drive", "x", "--help"});
  ASSERT_TRUE(std::holds_alternative<Help>(help));
  EXPECT_NE(std::get<Help>(help).text.find("--usb-link"), std::string::npos);
  // What it says of the emulated DOS's loading, as one line of words.
  std::string words;
  // A run of spaces and line breaks becomes one space and leading ones vanish, so the phrases
  // below are matched wherever the help text wraps.
  for (char c : std::get<Help>(help).text)
    if (c != ' ' && c != '\n') words += c;
    else if (!words.empty() && words.back() != ' ') words += ' ';
  EXPECT_NE(words.find("a file without the MZ signature runs as a COM image"), std::string::npos) << words;
  EXPECT_EQ(words.find("not a DOS program is refused"), std::string::npos) << words;
}

TEST(BoardOptions, CablesAndPeers) {
  // Port names count from 1 and the stored pair from 0, in the order given and in any letter case:
  // "com10,Com3" becomes {9, 2}. An echo without a rate gets 500000.
  struct Good {
    std::vector<std::string> args;
    std::pair<int, int> cable;
    uint32_t rate;
  } good[] = {
      {{"--null-modem", "COM1,COM2", "--can-peer", "echo"}, {0, 1}, 500000},
      {{"--null-modem", "com10,Com3", "--can-peer", "echo:250000"}, {9, 2}, 250000},
  };
  for (const Good& g : good) {
    auto r = parse(g.args);
    ASSERT_TRUE(std::holds_alternative<Options>(r)) << g.args[1] << ": " << std::get<Error>(r).message;
    EXPECT_EQ(std::get<Options>(r).null_modem, g.cable) << g.args[1];
    EXPECT_EQ(std::get<Options>(r).can_echo_rate, g.rate) << g.args[3];
  }
  // Without the options both fields stay empty, which is distinct from any port pair or rate.
  EXPECT_FALSE(std::get<Options>(parse({})).null_modem);
  EXPECT_FALSE(std::get<Options>(parse({})).can_echo_rate);

  // COM10 is accepted above, while COM0 and COM11 fall outside the range. A leading zero, a
  // hexadecimal number, a third port and a port joined to itself are refused too, as is a rate
  // that is zero, too high or not a number.
  const std::vector<std::vector<std::string>> bad = {
      {"--null-modem", "COM1"},      {"--null-modem", "COM1,COM1"}, {"--null-modem", "COM0,COM2"},
      {"--null-modem", "COM1,COM11"}, {"--null-modem", "COM01,COM2"}, {"--null-modem", "COM0x1,COM2"},
      {"--null-modem", "1,2"},       {"--null-modem", "COM1,COM2,COM3"}, {"--null-modem"},
      {"--can-peer", "ping"},        {"--can-peer", "echo:"},       {"--can-peer", "echo:0"},
      {"--can-peer", "echo:1000001"}, {"--can-peer", "echo:fast"},  {"--can-peer", "echo500000"},
  };
  for (const auto& args : bad) {
    auto r = parse(args);
    // The row with the option alone has no second word, so the size is checked before args[1] is
    // read for the message.
    ASSERT_TRUE(std::holds_alternative<Error>(r)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_FALSE(std::get<Error>(r).message.empty());
  }
}

TEST(BoardOptions, Debugger) {
  auto r = parse({"--cpu", "emulated", "--gdb", "1234", "--gdb-wait"});
  ASSERT_TRUE(std::holds_alternative<Options>(r)) << std::get<Error>(r).message;
  const Options& o = std::get<Options>(r);
  // Fatal on failure, because the next lines dereference the optional.
  ASSERT_TRUE(o.gdb);
  EXPECT_EQ(o.gdb->address, "127.0.0.1");  // loopback unless told otherwise
  EXPECT_EQ(o.gdb->port, 1234);
  EXPECT_TRUE(o.gdb_wait);
  auto any = parse({"--cpu", "emulated", "--gdb", "0.0.0.0:99"});
  ASSERT_TRUE(std::holds_alternative<Options>(any));
  EXPECT_EQ(std::get<Options>(any).gdb->address, "0.0.0.0");
  EXPECT_FALSE(std::get<Options>(parse({})).gdb);
  // Beyond the hosted CPU, these rows cover waiting without a server to wait for, a missing value,
  // a host name where a numeric address is needed, and 70000, which is above the highest TCP port,
  // 65535.
  const std::vector<std::vector<std::string>> bad = {
      {"--gdb", "1234"},  // the hosted CPU has no debugger server
      {"--cpu", "emulated", "--gdb-wait"},
      {"--cpu", "emulated", "--gdb"},
      {"--cpu", "emulated", "--gdb", "host:1"},
      {"--cpu", "emulated", "--gdb", "70000"},
  };
  for (const auto& args : bad) {
    auto e = parse(args);
    ASSERT_TRUE(std::holds_alternative<Error>(e)) << args.back();
    EXPECT_FALSE(std::get<Error>(e).message.empty());
  }
}

TEST(BoardLinks, EchoReplyIsTheNextIdentifierWithTheSameData) {
  sim::CanFrame f;
  f.dlc = 3;
  f.data[0] = 1, f.data[1] = 2, f.data[2] = 3;
  // The identifier wraps at its own width. A standard one has 11 bits, so 0x7FF + 1 gives 0, while
  // the same number in an extended frame has room and gives 0x800. The 29-bit maximum 0x1FFFFFFF
  // wraps to 0.
  struct Case {
    uint32_t id;
    bool extended;
    uint32_t reply;
  } cases[] = {{0x120, false, 0x121}, {0x7FF, false, 0x000}, {0x1FFFFFFF, true, 0}, {0x7FF, true, 0x800}};
  for (const Case& c : cases) {
    f.id = c.id;
    f.extended = c.extended;
    sim::CanFrame r = sim::board_program::can_echo_reply(f);
    EXPECT_EQ(r.id, c.reply) << std::hex << c.id;
    EXPECT_EQ(r.extended, c.extended);
    EXPECT_EQ(r.dlc, 3);
    // All eight bytes are compared although dlc is 3, so the reply must carry the unused ones over
    // unchanged too.
    EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + 8), std::vector<uint8_t>(f.data, f.data + 8));
  }
}

// Frames from a node at the echo's rate come back with the next identifier.
// A node that floods the bus with frames that win arbitration over the
// replies gets as many answers as the echo's transmit buffers hold.
TEST(BoardLinks, EchoNodeAnswersWithinItsBuffers) {
  // Each object is built on the ones before it. Destruction runs in reverse, so both nodes go
  // before the bus, and the bus before the machine.
  sim::Machine m;
  sim::CanBus bus(m);
  sim::board_program::CanEchoNode echo(bus, 500000);
  sim::CanTestPeer peer(bus, 500000);
  // On CAN the lower identifier wins, so the peer's 0x100 frames hold back the 0x101 replies. In
  // the flood of 100 the replies fill kTxBuffers, and the other 100 - kTxBuffers frames go
  // unanswered and count as dropped.
  struct Case {
    int frames;
    uint64_t answered, dropped;
  } cases[] = {{3, 3, 0}, {100, sim::board_program::CanEchoNode::kTxBuffers,
                           100 - sim::board_program::CanEchoNode::kTxBuffers}};
  // The node's counters and the peer's list keep growing across cases, so these hold the values
  // from the end of the last case and the checks compare differences.
  uint64_t answered = 0, dropped = 0;
  size_t replies = 0;
  for (const Case& c : cases) {
    for (int i = 0; i < c.frames; ++i) {
      sim::CanFrame f;
      f.id = 0x100;
      f.dlc = 1;
      f.data[0] = uint8_t(i);
      peer.send(f);
    }
    // One simulated second gives the queued frames and their replies time to cross the bus before
    // anything is counted.
    m.run_for(sim::kSecond);
    EXPECT_EQ(echo.answered() - answered, c.answered) << c.frames;
    EXPECT_EQ(echo.dropped() - dropped, c.dropped) << c.frames;
    ASSERT_EQ(peer.frames_received().size() - replies, c.answered) << c.frames;
    for (size_t i = replies; i < peer.frames_received().size(); ++i) EXPECT_EQ(peer.frames_received()[i].id, 0x101u);
    answered = echo.answered();
    dropped = echo.dropped();
    replies = peer.frames_received().size();
  }
  // The first case delivered three replies, so indices 0 and 2 exist. Their data bytes show that
  // replies come back in the order sent.
  EXPECT_EQ(peer.frames_received()[0].data[0], 0);
  EXPECT_EQ(peer.frames_received()[2].data[0], 2);
}

// Model 22 has four UARTs and no CAN controller.
TEST(BoardLinks, RefusesPortsTheModelLacks) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qbxlinks-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so from here on tmpl is the name of
  // the real folder.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  {
    // The inner block destroys the board before its drive folder is removed below.
    sim::BoardConfig config;
    config.model = 22;
    config.drive = tmpl;
    sim::Board board(config);
    std::string why;
    // Ports count from 0 here: 3 is the fourth and last UART, while 4 on the next line is one too
    // many and is named COM5 in the message.
    EXPECT_TRUE(sim::board_program::BoardLinks::make(board, {std::make_pair(0, 3), std::nullopt}, &why)) << why;
    EXPECT_FALSE(sim::board_program::BoardLinks::make(board, {std::make_pair(0, 4), std::nullopt}, &why));
    EXPECT_NE(why.find("COM5"), std::string::npos) << why;
    why.clear();
    // The second member asks for a CAN echo at that rate. With no cable requested, the refusal can
    // only come from the CAN part.
    EXPECT_FALSE(sim::board_program::BoardLinks::make(board, {std::nullopt, 500000u}, &why));
    EXPECT_NE(why.find("no CAN controller"), std::string::npos) << why;
  }
  std::filesystem::remove_all(tmpl);
}

TEST(Kbc, PulseResetAndSelfTest) {
  sim::Machine m;
  sim::Kbc kbc(m);
  int resets = 0;
  kbc.on_reset([&] { ++resets; });

  m.port_write(sim::kbc_reg::kCommand, 1, sim::kbc_cmd::kSelfTest);
  // The self-test answer waits in the output buffer and the status bit announces it. Reading the
  // data port takes the byte, which clears the bit again.
  EXPECT_TRUE(m.port_read(sim::kbc_reg::kCommand, 1) & sim::kbc_bit::kStatusObf);
  EXPECT_EQ(m.port_read(sim::kbc_reg::kData, 1), 0x55u);
  EXPECT_FALSE(m.port_read(sim::kbc_reg::kCommand, 1) & sim::kbc_bit::kStatusObf);

  // Setting the command byte takes two writes, the command first and then its value on the data
  // port. The read command then puts the stored value in the output buffer.
  m.port_write(sim::kbc_reg::kCommand, 1, sim::kbc_cmd::kWriteCommandByte);
  m.port_write(sim::kbc_reg::kData, 1, 0x61);
  m.port_write(sim::kbc_reg::kCommand, 1, sim::kbc_cmd::kReadCommandByte);
  EXPECT_EQ(m.port_read(sim::kbc_reg::kData, 1), 0x61u);
  EXPECT_EQ(resets, 0);

  // Pulses of the other output-port lines are not a reset.
  m.port_write(sim::kbc_reg::kCommand, 1, 0xFD);
  // In the pulse commands a 0 among the low four bits selects a line. 0xFD ends in 1101, which
  // pulses bit 1, and the reset line is bit 0.
  EXPECT_EQ(resets, 0);
  m.port_write(sim::kbc_reg::kCommand, 1, sim::kbc_cmd::kPulseReset);
  EXPECT_EQ(resets, 1);
  // Clearing the reset line through the output port resets as well.
  m.port_write(sim::kbc_reg::kCommand, 1, sim::kbc_cmd::kWriteOutputPort);
  // 0x02 has bit 0 clear, and that is what pulls the reset line.
  m.port_write(sim::kbc_reg::kData, 1, 0x02);
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(kbc.resets(), 2u);
}

// Gives each test a temporary folder of its own, which serves both as the drive that the tool
// looks names up in and as the home of the flash image, flash.rom.
class FlashToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qbxflash-XXXXXX").string();
    // A fatal failure in SetUp makes the test body be skipped, so no test runs without its folder.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Byte i is the low eight bits of i * 7. A size of 0 still creates the file, empty.
  void put(const std::string& name, size_t size) {
    std::ofstream out(dir_ / name, std::ios::binary);
    for (size_t i = 0; i < size; ++i) out.put(char(i * 7));
  }
  // The lookup captures this fixture, so the tool must not outlive it. A name with a slash, or one
  // that is not in the folder, comes back as nullopt.
  sim::FlashTool tool() {
    return sim::FlashTool(
        [this](const std::string& name) -> std::optional<std::filesystem::path> {
          if (name.find('/') != std::string::npos || !std::filesystem::exists(dir_ / name)) return std::nullopt;
          return dir_ / name;
        },
        dir_ / "flash.rom");
  }
  std::filesystem::path dir_;
};

TEST_F(FlashToolTest, ChecksFilesAndImage) {
  struct Case {
    const char* what;
    bool tool_file;
    size_t image;  // 0: none
    const char* command;
    int status;
  };
  // As 0 means no image, SIZE_MAX marks one that exists but is empty. 65537 is one byte over a
  // size used in other rows and 32768 is half of it, while the accepted 262144 is 4 * 65536. The
  // good row also types the tool's name in capitals.
  const Case cases[] = {
      {"no tool", false, 65536, "rombex.exe w coreboot.rom", sim::FlashTool::kMissingFile},
      {"no image", true, 0, "rombex.exe w coreboot.rom", sim::FlashTool::kMissingFile},
      {"empty image", true, SIZE_MAX, "rombex.exe w coreboot.rom", sim::FlashTool::kBadImage},
      {"odd size", true, 65537, "rombex.exe w coreboot.rom", sim::FlashTool::kBadImage},
      {"too small", true, 32768, "rombex.exe w coreboot.rom", sim::FlashTool::kBadImage},
      {"read command", true, 65536, "rombex.exe r coreboot.rom", sim::FlashTool::kUsage},
      {"other program", true, 65536, "format c:", sim::FlashTool::kNotACommand},
      {"good", true, 262144, "ROMBEX.EXE w coreboot.rom", sim::FlashTool::kOk},
  };
  for (const Case& c : cases) {
    // The folder is emptied for each case, so a flash.rom found after the run was written by that
    // run.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (c.tool_file) put("rombex.exe", 100);
    if (c.image == SIZE_MAX)
      put("coreboot.rom", 0);
    else if (c.image)
      put("coreboot.rom", c.image);
    sim::FlashTool t = tool();
    EXPECT_EQ(t.run(c.command), c.status) << c.what << ": " << t.report();
    bool flashed = std::filesystem::exists(dir_ / "flash.rom");
    // The flash image exists exactly when the status is kOk; a refused command must not leave one
    // behind.
    EXPECT_EQ(flashed, c.status == sim::FlashTool::kOk) << c.what;
    if (flashed) {
      EXPECT_EQ(std::filesystem::file_size(dir_ / "flash.rom"), c.image);
      // rfind with position 0 matches only at the start, so this tests the report's prefix.
      EXPECT_EQ(t.report().rfind("flash coreboot.rom -> ", 0), 0u) << t.report();
    } else {
      EXPECT_EQ(t.report().rfind("flash refused: ", 0), 0u) << t.report();
    }
  }
}

TEST(StartReport, Crc32AndLine) {
  const std::string s = "123456789";
  // 0xCBF43926 is the well-known check value of CRC-32 for the nine digits "123456789".
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())), 0xCBF43926u);
  EXPECT_EQ(start_line("_zembrio.exe", ProgramFile{9, 0xCBF43926u}), "start _zembrio.exe size=9 sum=0xCBF43926");
}

TEST(StartReport, OnlyProgramsBuiltForTheBoardAreRun) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qbxprog-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir = tmpl;
  {
    std::ofstream(dir / "dos.exe", std::ios::binary) << "MZ\x90\x00 a DOS program";
  }
  // A true result is a refusal: the DOS program gets one for its kind, and so does a file that is
  // not there.
  EXPECT_TRUE(check_board_program(dir / "dos.exe"));
  EXPECT_TRUE(check_board_program(dir / "missing.exe"));
  // What cannot be read to its end has no size to report.
  std::filesystem::create_directory(dir / "_zembrio.exe");
  // A folder stands under the program's name here. It exists, but reading it as a file fails, so
  // no size or sum comes back.
  EXPECT_FALSE(inspect_program(dir / "_zembrio.exe"));
  EXPECT_FALSE(inspect_program(dir / "missing.exe"));
  ASSERT_TRUE(inspect_program(dir / "dos.exe"));
  EXPECT_EQ(inspect_program(dir / "dos.exe")->size, 3u);  // "MZ\x90", up to its NUL
  std::filesystem::remove_all(dir);
}

}  // namespace
