// qbxload's command line: parsing, the steps it makes, the refusals before
// anything is sent, the port it picks, and whole runs against a fake board.
#include "tools/qbxload/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "boot/qbxboot.h"
#include "image_format.h"
#include "mkexe/exe_layout.h"
#include "tools/qbxload/fake_board.h"
#include "tools/qbxload/interrupt.h"
#include "tools/qbxload/serial_port.h"

namespace fs = std::filesystem;
namespace proto = qbx::protocol;
using qbxload::ExitCode;
using qbxload::testing::FakeBoard;

namespace {

// A scratch folder for one test, deleted with its contents when the test leaves scope. Paths come
// back as strings so that they can go straight into an argument list.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qbxload-test-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl and returns a pointer into it; path_ takes its own copy
    // before tmpl goes.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Fills the file with a to z over and over, so a file made here has neither an MZ nor an ELF
  // signature. Size 0 gives an empty file.
  std::string write(const std::string& name, std::size_t size) const {
    const fs::path p = path_ / name;
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    return p.string();
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Takes the list by value so that a test can write it in braces. An empty result means the line
// was accepted.
std::optional<qbxload::Failure> parse(std::vector<std::string> args, qbxload::Options& out) {
  return qbxload::parse_args(args, out);
}

}  // namespace

// Options are mixed in before, between and after the commands, with values given both as
// --wait=2.5 and as --timeout 3. Each further line starts from a fresh Options, so that defaults
// show where nothing was given.
TEST(QbxloadCli, CommandLinesThatParse) {
  qbxload::Options o;
  ASSERT_FALSE(parse({"--port", "/dev/x", "--wait=2.5", "put", "a", "--as", "A.TXT", "b", "run", "p.exe",
                      "--quiet", "--timeout", "3"},
                     o));
  EXPECT_EQ(o.ports, std::vector<std::string>{"/dev/x"});
  EXPECT_TRUE(o.reset);
  EXPECT_FALSE(o.json);
  // Fractions of a second survive: 2.5 becomes 2500 ms, not 2000.
  EXPECT_EQ(o.wait, std::chrono::milliseconds(2500));
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(3000));
  EXPECT_TRUE(o.quiet);
  ASSERT_EQ(o.commands.size(), 2u);
  ASSERT_EQ(o.commands[0].files.size(), 2u);
  // --as belongs to the file just before it, so a gets the name A.TXT and b, with none given,
  // keeps an empty board_name.
  EXPECT_EQ(o.commands[0].files[0].board_name, "A.TXT");
  EXPECT_EQ(o.commands[0].files[1].board_name, "");
  EXPECT_EQ(o.commands[1].kind, qbxload::Command::Kind::kRun);

  qbxload::Options h;
  ASSERT_FALSE(parse({"--help"}, h));
  EXPECT_TRUE(h.help);
  qbxload::Options v;
  ASSERT_FALSE(parse({"--version"}, v));
  EXPECT_TRUE(v.show_version);

  // A factory bench: several boards, by port and by bus path, as JSON.
  qbxload::Options bench;
  ASSERT_FALSE(parse({"--port", "/dev/a", "--bus=1-1.4", "--port=/dev/b", "--bus", "3-2", "--json", "--no-reset",
                      "run", "p.exe"},
                     bench));
  // Repeated --port and --bus options collect in the order given, each kind in its own list,
  // whichever of the two spellings is used.
  EXPECT_EQ(bench.ports, (std::vector<std::string>{"/dev/a", "/dev/b"}));
  EXPECT_EQ(bench.buses, (std::vector<std::string>{"1-1.4", "3-2"}));
  EXPECT_TRUE(bench.json);
  EXPECT_FALSE(bench.reset);
  qbxload::Options all;
  ASSERT_FALSE(parse({"--all", "version"}, all));
  EXPECT_TRUE(all.all);

  // list and monitor are no packets of the session.
  qbxload::Options m;
  ASSERT_FALSE(parse({"run", "p.exe", "--monitor", "--monitor-time", "2.5"}, m));
  EXPECT_TRUE(m.monitor);
  EXPECT_EQ(m.monitor_time, std::chrono::milliseconds(2500));
  // Only run counts as a command here; --monitor sets a flag, and so does the word monitor in the
  // next line.
  ASSERT_EQ(m.commands.size(), 1u);
  qbxload::Options alone;
  ASSERT_FALSE(parse({"put", "a", "monitor"}, alone));
  EXPECT_TRUE(alone.monitor);
  EXPECT_EQ(alone.commands.size(), 1u);
}

TEST(QbxloadCli, CommandLinesThatAreRefused) {
  // `words` is a fragment that must occur somewhere in the message, so the rest of the wording may
  // change freely. In the row with --wait -1 the -1 is taken as the option's value and refused as
  // a number, not as an unknown option.
  struct Case {
    std::vector<std::string> args;
    const char* words;
  } cases[] = {
      {{}, "no command given"},
      {{"upload", "x"}, "unknown command \"upload\""},
      {{"run"}, "run needs one file"},
      {{"run", "a", "b"}, "unexpected argument \"b\""},
      {{"flash-bios", "tool.exe"}, "flash-bios needs two files"},
      {{"put"}, "put needs at least one file"},
      {{"put", "--as", "x"}, "--as names the file given just before it"},
      {{"put", "a", "--as", "x", "--as", "y"}, "only one --as"},
      {{"version", "--as", "x"}, "--as names the file"},
      {{"--port"}, "--port needs a value"},
      {{"--wait", "soon", "version"}, "--wait takes a number of seconds"},
      {{"--wait", "-1", "version"}, "--wait takes a number of seconds"},
      {{"--timeout", "0", "version"}, "--timeout must be more than 0"},
      {{"--bogus", "version"}, "unknown option --bogus"},
      {{"put", "a", "-x"}, "unknown option -x (name a file that begins with - as ./-x)"},
      {{"raw-run", "a", "version"}, "raw-run ends the session, so it must come last"},
      {{"--keep-open", "raw-loader", "a"}, "--keep-open cannot apply"},
      {{"monitor", "version"}, "monitor must come last"},
      {{"--monitor-time", "5", "version"}, "--monitor-time needs monitor or --monitor"},
      {{"--keep-open", "--monitor", "run", "a"}, "no user program to monitor"},
      {{"list", "monitor"}, "list stands alone"},
      {{"--bus"}, "--bus needs a value"},
      {{"--bus=", "version"}, "--bus needs a bus path"},
      {{"--all", "--port", "/dev/a", "version"}, "--all takes every board"},
      {{"--bus", "1-1", "list"}, "list shows every board"},
      {{"--port", "/dev/a", "--port", "/dev/b", "monitor"}, "monitor watches one board"},
      {{"--all", "run", "p.exe", "--monitor"}, "monitor watches one board"},
      {{"--json", "run", "p.exe", "--monitor"}, "--json and the monitor would share standard output"},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so that nothing parsed before one refusal can influence the next.
    qbxload::Options o;
    auto f = parse(c.args, o);
    ASSERT_TRUE(f.has_value()) << c.words;
    EXPECT_EQ(f->code, ExitCode::kUsage);
    EXPECT_NE(f->message.find(c.words), std::string::npos) << f->message;
  }
}

// Plans a session from three commands and checks the steps in order. version gives two steps
// without a name, put gives one, and flash-bios gives three: its two files under fixed board
// names, then a step without a name.
TEST(QbxloadCli, StepsOfOneSessionAndTheirMoreFollows) {
  TempDir dir;
  const std::string tool = dir.write("flasher.bin", 10), image = dir.write("bios.img", 70000),
                    note = dir.write("note.txt", 3);
  qbxload::Options o;
  ASSERT_FALSE(parse({"version", "put", note, "flash-bios", tool, image}, o));
  std::vector<qbxload::PlannedStep> steps;
  ASSERT_FALSE(qbxload::plan_steps(o, steps));

  struct Want {
    std::uint16_t type;
    std::string name;
  } want[] = {{17, ""}, {16, ""}, {21, "note.txt"}, {21, "rombex.exe"}, {21, "coreboot.rom"}, {19, ""}};
  // ASSERT, because the loop indexes want by the position in steps.
  ASSERT_EQ(steps.size(), std::size(want));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i].step;
    EXPECT_EQ(s.type, want[i].type) << i;
    EXPECT_EQ(s.board_name, want[i].name) << i;
    // The mark that tells whether more follows is the second byte from the end of the body. With
    // six steps, indexes 0 to 4 must carry kMoreFollows and index 5 kLastPacket. at() throws on a
    // body too short for it instead of reading outside.
    EXPECT_EQ(qbxload::body_bytes(s).at(s.body_size() - 2), i + 1 == steps.size() ? proto::kLastPacket : proto::kMoreFollows) << i;
    EXPECT_EQ(s.header.at(0), proto::kCmdFramedAck);
  }
  // Step 4 is coreboot.rom, made from bios.img. Its 70000 bytes do not fit in 16 bits, so a size
  // cut to that width would show up as 4464.
  EXPECT_EQ(steps[4].step.file_size, 70000u);

  // --keep-open: the last packet keeps the session too.
  o.keep_open = true;
  ASSERT_FALSE(qbxload::plan_steps(o, steps));
  EXPECT_EQ(steps.back().step.more_follows, proto::kMoreFollows);
}

// Runs the whole tool against a fake board and expects each bad file or name to end in kLocalFile
// with no request sent. In the last row ok.bin is fine and only the second command's file is
// missing; still, ok.bin must not go out first.
TEST(QbxloadCli, FilesAndNamesRefusedBeforeAnythingIsSent) {
  TempDir dir;
  const std::string ok = dir.write("ok.bin", 5);
  fs::create_directory(dir / "folder");
  const std::string unreadable = dir.write("secret.bin", 5);
  // Takes away all access to the file. TempDir can still delete it, since that depends on the
  // permissions of the folder.
  fs::permissions(unreadable, fs::perms::none);
  const bool root = ::geteuid() == 0;  // root reads it anyway

  // Names of 32 bytes are the first length over the limit of 31. It is tried with --as and with a
  // long local file name, which becomes the board name when --as is absent.
  struct Case {
    std::vector<std::string> args;
    const char* words;
  } cases[] = {
      {{"put", ok, "--as", std::string(32, 'n')}, "the name is 32 bytes long; the board takes at most 31"},
      {{"put", dir.write(std::string(32, 'l'), 1)}, "the name is 32 bytes long"},
      {{"run", dir / "missing.exe"}, "cannot read"},
      {{"put", dir / "folder"}, "not a regular file"},
      {{"put", ok, "run", dir / "missing.exe"}, "missing.exe"},
  };
  for (const auto& c : cases) {
    FakeBoard board;
    std::vector<std::string> args = {"--port", board.port(), "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::internal::CaptureStderr();
    const int rc = qbxload::run_qbxload(args);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, static_cast<int>(ExitCode::kLocalFile)) << err;
    EXPECT_NE(err.find(c.words), std::string::npos) << err;
    board.stop();
    EXPECT_TRUE(board.requests().empty()) << "sent despite: " << err;
  }
  if (!root) {
    // The port does not exist either, so the exit code kLocalFile also shows that the file is
    // checked before a missing port is reported.
    std::vector<std::string> args = {"--port", "/nonexistent", "put", unreadable};
    testing::internal::CaptureStderr();
    EXPECT_EQ(qbxload::run_qbxload(args), static_cast<int>(ExitCode::kLocalFile));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Permission denied"), std::string::npos);
  }
}

// A boot loader image as the build makes one: an MZ stub of 700 bytes,
// then the image with its header and CRC-32, and the boot loader's version
// record in its data. Without the record it is a user program's image.
std::vector<std::uint8_t> boot_loader_image(const std::string& record = QBX_LOADER_RECORD_TAG "Tarnel 1.0") {
  // The fill bytes keep the parts apart and free of chance matches: an image without a record
  // holds 0xC3 almost throughout, so no tag can turn up in it.
  std::vector<std::uint8_t> stub(700, 0x90), image(4096, 0xC3), exe;
  // Writes the low n bytes of v at offset `at`, lowest byte first: 188 in two bytes becomes BC 00.
  auto put = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
  };
  // Clears the 32 bytes of the MZ header, so that each field not set below is 0 and not 0x9090.
  std::fill(stub.begin(), stub.begin() + 32, 0);
  stub[0] = 'M';
  stub[1] = 'Z';
  // The MZ header gives the size as bytes in the last page and a count of 512-byte pages, the last
  // one included. For 700 bytes that is 188 and 1211 / 512 = 2, which reads back as 1 * 512 + 188
  // = 700. The cut file below relies on this figure.
  put(stub, 2, 700 % 512, 2);
  put(stub, 4, (700 + 511) / 512, 2);
  // Two paragraphs of 16 bytes, matching the 32 bytes cleared above.
  put(stub, 8, 2, 2);
  put(stub, 0x18, 0x1C, 2);
  std::fill(image.begin(), image.begin() + QBX_IMAGE_HEADER_SIZE, 0);
  std::memcpy(image.data(), QBX_IMAGE_MAGIC, 8);
  put(image, 0x08, QBX_IMAGE_HEADER_SIZE, 4);
  put(image, 0x0C, QBX_IMAGE_VERSION, 4);
  put(image, 0x10, 4096, 4);
  put(image, 0x18, 65536, 4);
  put(image, 0x1C, 0x80, 4);
  // The extra byte copies the terminating NUL, which ends the version text before the 0xC3 fill.
  // An empty record therefore writes a single 0 and leaves no tag.
  std::memcpy(image.data() + 0x200, record.c_str(), record.size() + 1);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function that
  // returns the image cannot do.
  EXPECT_TRUE(qbx::mkexe::join(stub, image, &exe).ok);
  return exe;
}

// The first bytes of an ELF file: identification, e_type and e_machine.
std::vector<std::uint8_t> elf_head(std::uint8_t elf_class, unsigned type, unsigned machine) {
  // 64 bytes are enough to hold e_type at offset 16 and e_machine at 18, both written low byte
  // first to agree with the little-endian mark in b[5]. Class 1 is 32-bit and 2 is 64-bit; type 2
  // is an executable and 3 a shared object.
  std::vector<std::uint8_t> b(64, 0);
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = elf_class, b[5] = 1, b[6] = 1;
  b[16] = std::uint8_t(type), b[17] = std::uint8_t(type >> 8);
  b[18] = std::uint8_t(machine), b[19] = std::uint8_t(machine >> 8);
  return b;
}

// Before anything is sent: the boot loader must be an image of this system
// (stub, image header, CRC), the user program an MZ program whose header
// fits the file, a COM-sized file or one built for the hosted board.
// --force sends anything, and says which check it passed over.
TEST(QbxloadCli, BootLoaderAndProgramAreCheckedBeforeTheyAreSent) {
  TempDir dir;
  // The stream is a temporary, closed at the end of its statement, so the file is complete before
  // its path is returned.
  auto put_bytes = [&](const std::string& name, const std::vector<std::uint8_t>& b) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return dir / name;
  };
  const std::vector<std::uint8_t> good = boot_loader_image();
  std::vector<std::uint8_t> bad_crc = good;
  // One flipped bit at the very end leaves the headers at the front as they were, so the refusal
  // has to come from the checksum.
  bad_crc.back() ^= 1;
  // The table uses this file twice: as a boot loader and as a user program it must be refused for
  // its length.
  std::vector<std::uint8_t> mz_cut(good.begin(), good.begin() + 600);  // the header announces 700 bytes
  const std::string loader = put_bytes("loader.exe", good), damaged = put_bytes("damaged.exe", bad_crc);
  // A user program (same stub, header and CRC, no record), and images whose
  // tag is not followed by a version text.
  const std::string user = put_bytes("blink.exe", boot_loader_image(""));
  // The tag alone, and the tag followed by 32 characters, must both count as no version record.
  const std::string no_text = put_bytes("no_text.exe", boot_loader_image(QBX_LOADER_RECORD_TAG));
  const std::string long_text = put_bytes("long.exe", boot_loader_image(QBX_LOADER_RECORD_TAG + std::string(32, 'v')));
  // The shared object is made for the machine the test runs on, told by the pointer size: class 2
  // and machine 62 (x86-64) with 8 bytes, else class 1 and machine 3 (i386).
  const std::string cut = put_bytes("cut.exe", mz_cut), elf = put_bytes("app.so", elf_head(sizeof(void*) == 8 ? 2 : 1, 3, sizeof(void*) == 8 ? 62 : 3));
  // The linked DOS program beside its .exe (ELF32 executable, i386); an ELF
  // object for another machine; an executable for this one; a cut-short one.
  const std::string dos_elf = put_bytes("myprog.elf", elf_head(1, 2, 3));
  // Machine 40 is ARM. On a 32-bit host the header of `exec` equals that of myprog.elf, which is
  // why its row in the table expects other words there.
  const std::string arm = put_bytes("arm.so", elf_head(1, 3, 40)), exec = put_bytes("app", elf_head(sizeof(void*) == 8 ? 2 : 1, 2, sizeof(void*) == 8 ? 62 : 3));
  // Seven bytes carry the ELF signature but end long before e_type at offset 16.
  const std::string elf_cut = put_bytes("cut.so", {0x7F, 'E', 'L', 'F', 2, 1, 1});
  // notes.txt plays two parts: its 6 bytes are too short for a boot loader, yet pass as a user
  // program, because a small file without a signature may be a COM program.
  const std::string notes = dir.write("notes.txt", 6), empty = dir.write("empty.bin", 0);
  // The two sides of the COM limit: 65280 is 65536 less 256 and still passes, one byte more does
  // not.
  const std::string com = dir.write("tool.com", 65280), text = dir.write("big.txt", 65281);
  // The words are std::string here because many of them contain paths known only at run time. A
  // row that expects 0 must also show its message, so a forced upload has to name the check it
  // passed over.
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string words;  // on stderr
  } cases[] = {
      {{"loader", notes}, 3, "will not send " + notes + " as the boot loader: it is not a boot loader image of this system (shorter than an MZ header) (--force sends it anyway)"},
      {{"raw-loader", damaged}, 3, "not a boot loader image of this system (CRC-32 of the image does not match)"},
      {{"loader", cut}, 3, "not a boot loader image of this system (cut short"},
      {{"run", empty}, 3, "as the user program: it is empty, not a program"},
      {{"raw-run", text}, 3, "no MZ signature, and too large for a COM program (at most 65280 bytes)"},
      {{"run", cut}, 3, "its MZ header announces 700 bytes, the file has 600"},
      {{"loader", loader}, 0, "replaced the boot loader _qbxboot.exe"},
      {{"loader", user}, 3, "will not send " + user + " as the boot loader: it is a program of this system, not a boot loader: it holds no boot loader version record (a user program goes up with run) (--force"},
      {{"raw-loader", no_text}, 3, "not a boot loader: it holds no boot loader version record"},
      {{"loader", long_text}, 3, "not a boot loader: it holds no boot loader version record"},
      {{"--force", "loader", user}, 0, "--force: sending " + user + " as the boot loader although it is a program of this system, not a boot loader"},
      {{"run", com}, 0, "stored the user program"},
      {{"run", notes}, 0, "stored the user program"},
      {{"run", elf}, 0, "stored the user program"},
      {{"run", dos_elf}, 3, "as the user program: this is the linked image of a DOS program, with its debug information; upload myprog.exe built beside it (--force"},
      {{"run", arm}, 3, "an ELF file for another machine than this one"},
      {{"raw-run", exec}, 3, sizeof(void*) == 8 ? "an ELF file but not a shared object" : "linked image of a DOS program"},
      {{"run", elf_cut}, 3, "its ELF header is cut short"},
      {{"--force", "run", dos_elf}, 0, "--force: sending " + dos_elf + " as the user program although this is the linked image"},
      {{"run", loader}, 0, "stored the user program"},
      {{"--force", "loader", notes}, 0, "--force: sending " + notes + " as the boot loader although it is not a boot loader image"},
      {{"--force", "run", empty}, 0, "--force: sending " + empty + " as the user program although it is empty"},
  };
  for (const auto& c : cases) {
    // The last argument of each row is the file, so a failure names the file it was about.
    SCOPED_TRACE(c.args.back());
    FakeBoard board;
    std::vector<std::string> args = {"--port", board.port(), "--timeout", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = qbxload::run_qbxload(args);
    // The text is dropped, but the capture must be ended: GoogleTest allows one capture of a
    // stream at a time, and the next round starts another.
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << err;
    EXPECT_NE(err.find(c.words), std::string::npos) << err;
    board.stop();
    // A refused file must leave the board without a single request, so the check has to come
    // before any upload or query.
    if (c.rc != 0) {
      EXPECT_TRUE(board.requests().empty()) << "sent despite: " << err;
    }
  }
}

// Covers exit code, both output streams and the files the board ends up with, for runs that
// succeed and runs in which the board reports an error.
TEST(QbxloadCli, WholeRunsAgainstAFakeBoard) {
  TempDir dir;
  // app.exe has no MZ signature, only letters. At 20000 bytes it passes for run as a COM-sized
  // file, while the loader row needs --force. The messages show its size as 20000 / 1024 = 19.5
  // KiB.
  const std::string prog = dir.write("app.exe", 20000), cfg = dir.write("config.ini", 100);
  struct Case {
    std::uint16_t fail_with;
    std::vector<std::string> args;
    int rc;
    std::string out, err;
  } cases[] = {
      {0, {"version"}, 0, "boot loader: Tarnel 1.0\nBIOS: Beta 0.9\n", ""},
      {0, {"put", cfg, "--as", "CFG.INI", "run", prog}, 0, "", "stored the user program _zembrio.exe (19.5 KiB)"},
      {proto::kErrFileWrite, {"--quiet", "--force", "loader", prog}, 14, "", "boot loader: the board could not write"},
      {proto::kErrNoSpace, {"--quiet", "run", prog}, 10, "", "no room for this file (19.5 KiB)"},
  };
  for (const auto& c : cases) {
    FakeBoard board;
    // Set before the run starts, so that the board answers with this error during it; the rows
    // with 0 are the ones that succeed.
    board.fail_with = c.fail_with;
    std::vector<std::string> args = {"--port", board.port(), "--timeout", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = qbxload::run_qbxload(args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << err;
    EXPECT_EQ(out, c.out);
    // Only a fragment of stderr is compared, and an empty one matches anything, whereas stdout
    // must match in full, even when it is to be empty.
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    board.stop();
    // Holds for the failing rows too: an error from the board must not leave its session open.
    EXPECT_TRUE(board.session_ended());
    // Selects the second row alone. config.ini arrives under its --as name, and app.exe under the
    // fixed name that run gives the user program.
    if (c.rc == 0 && c.args[0] == "put") {
      EXPECT_EQ(board.files().at("CFG.INI").size(), 100u);
      EXPECT_EQ(board.files().at("_zembrio.exe").size(), 20000u);
    }
  }
}

// One line end, LF or CR LF, is dropped from the end of the text. A control byte or a byte above
// ASCII turns into a backslash, x and two capital hex digits, so the ESC of a clear-screen
// sequence reaches the terminal as four harmless characters.
TEST(QbxloadCli, BoardTextIsMadeSafeToPrint) {
  EXPECT_EQ(qbxload::printable("1.2\n"), "1.2");
  EXPECT_EQ(qbxload::printable("1.2\r\n"), "1.2");
  EXPECT_EQ(qbxload::printable("a\x1b[2Jb"), "a\\x1B[2Jb");
  // Where char is signed this byte is negative; the result must still have two digits and no sign
  // extension.
  EXPECT_EQ(qbxload::printable("\xff"), "\\xFF");
}

// Ctrl-C between two requests: the first is done, the second never begins,
// and a last version query ends the board's session so that it does not
// wait for a request that never comes.
TEST(QbxloadCli, InterruptBetweenRequestsEndsTheSession) {
  TempDir dir;
  const std::string a = dir.write("a.txt", 10), b = dir.write("b.txt", 10);
  FakeBoard board;
  // Ctrl-C while the answer to a.txt is on its way: it is awaited, and the
  // session is ended before b.txt.
  board.before_reply = [](std::size_t index) {
    // Notes the interrupt directly instead of raising a signal, so it lands at a known moment:
    // after the first request has arrived and before its reply.
    if (index == 0) qbxload::note_interrupt();
  };
  std::vector<std::string> args = {"--port", board.port(), "--timeout", "2", "put", a, b};
  testing::internal::CaptureStderr();
  const int rc = qbxload::run_qbxload(args);
  const std::string err = testing::internal::GetCapturedStderr();
  // The noted interrupt outlives the run, so it is cleared before any check, or a later run in
  // this process could find it.
  qbxload::clear_interrupts();
  // 130 is 128 + 2, the shell's convention for a program ended by SIGINT.
  EXPECT_EQ(rc, 130) << err;
  EXPECT_NE(err.find("stored a.txt"), std::string::npos) << err;
  EXPECT_NE(err.find("interrupted after a.txt"), std::string::npos) << err;
  EXPECT_NE(err.find("the board ended its session"), std::string::npos) << err;
  board.stop();
  EXPECT_TRUE(board.session_ended());
  // The two requests are a.txt and the closing query; ASSERT guards the access to the second one
  // below.
  ASSERT_EQ(board.requests().size(), 2u);
  EXPECT_EQ(board.files().count("b.txt"), 0u);
  const proto::Bytes last = board.requests()[1];
  // 17 is the type that the first step of version has in the planning test above.
  EXPECT_EQ(last[5], 17) << "a version query";
  // The same second byte from the end as in the planned steps; kLastPacket here is what lets the
  // board finish.
  EXPECT_EQ(last[last.size() - 2], proto::kLastPacket);
}
