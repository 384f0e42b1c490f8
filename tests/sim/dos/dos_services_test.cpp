// INT 21h as a program on the emulated CPU meets it: registers in, DOS's
// registers and error codes out, over the board's drive and memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/board/board.h"
#include "sim/dos/dos.h"
#include "sim/dos/dos_memory.h"
#include "sim/dpmi/dpmi_host.h"
#include "sim/dos/dos_services.h"
#include "support/sim_fixture.h"
#include "support/tiny_exe.h"

namespace fs = std::filesystem;
using sim::emu::DosOutcome;
using sim::emu::RealModeCall;
namespace err = sim::dos_error;

namespace {

// As a linear address this is 0600h << 4 = 6000h; put() adds its offsets to it, so put(0x100, ...)
// lands at 6100h.
constexpr uint16_t kScratch = 0x0600;  // a segment below DOS's arena, free for the test's buffers

// Reads in binary so CR and LF are compared as stored. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using emutest::tiny_exe;

// Fixture for calling DOS without running CPU code: a test fills a register structure, int21()
// works on it in place, and the test looks at the registers, the board's memory and the host
// folder behind the drive. The constructor starts a tiny program first, because handles and memory
// blocks belong to a PSP. That program counts as the caller until a test sets another PSP or
// starts a child.
class Int21 : public ::testing::Test {
 protected:
  Int21() : board(config()), dos(board.machine(), board.dos(), board.dos_memory()) {
    // Only stream 2 goes to err_out; other streams end up in out. Set here in the body, when both
    // strings, declared after dos, already exist.
    dos.console = [this](int stream, std::string_view bytes) { (stream == 2 ? err_out : out) += bytes; };
    write_file("_qbxboot.exe", tiny_exe());
    // An EXPECT, as gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(dos.start("_qbxboot.exe").error, 0);
    first_psp = dos.current_psp();
  }
  // Runs while board is being constructed, so it may only use members declared above board: tmp
  // and disk_free. A value given to disk_free later no longer reaches the board.
  sim::BoardConfig config() {
    sim::BoardConfig c;
    c.drive = tmp.path();
    c.disk_free = disk_free;
    return c;
  }
  fs::path root() { return board.dos().root(); }
  // Writes straight into the host folder, past DOS: no handle is taken, and the name keeps its
  // case and uses the host's slashes.
  void write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream o(tmp.path() / name, std::ios::binary);
    o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  uint8_t* mem() { return board.machine().conventional(); }

  // Puts `text` (with a NUL) at kScratch:off.
  uint16_t put(uint16_t off, const std::string& text) {
    // The extra byte copies the NUL that DOS needs to find the end of a name. Nothing checks the
    // length, so texts in use together need offsets far enough apart.
    std::memcpy(mem() + (kScratch << 4) + off, text.c_str(), text.size() + 1);
    // Giving the offset back lets a test place a string and pass it as DX, SI or DI in the same
    // expression.
    return off;
  }
  // Makes one INT 21h call. Both segments default to the scratch segment, so most callers pass
  // offsets alone. The registers are widened to 32 bits on the way in, and the tests cut results
  // back to 16 bits before comparing them.
  RealModeCall call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, uint16_t ds = kScratch,
                    uint16_t es = kScratch, uint16_t si = 0, uint16_t di = 0) {
    RealModeCall r{};
    r.eax = ax;
    r.ebx = bx;
    r.ecx = cx;
    r.edx = dx;
    r.ds = ds;
    r.es = es;
    r.esi = si;
    r.edi = di;
    r.flags = sim::emu::kFlagCarry;  // DOS must clear it on success
    // Each call replaces the previous outcome, so a test has to look at `last` before it makes
    // another call.
    last = dos.int21(r);
    return r;
  }
  static bool carry(const RealModeCall& r) { return r.flags & sim::emu::kFlagCarry; }
  static uint16_t ax(const RealModeCall& r) { return uint16_t(r.eax); }
  // Opens (3Dh) or creates (3Ch) a name and returns the handle.
  uint16_t open(const std::string& name, uint16_t ax_value) {
    RealModeCall r = call(ax_value, 0, 0, put(0, name));
    EXPECT_FALSE(carry(r)) << name << ": error " << ax(r);
    // After a refusal this is DOS's error code and not a handle; the expectation above has then
    // already failed the test.
    return ax(r);
  }

  // Declared first and therefore destroyed last: the folder outlives the board that uses it as its
  // drive.
  simtest::TempDir tmp;
  // Stays empty in this fixture, so the board gets no override of its free space. It has to stand
  // before board, whose construction reads it.
  std::optional<uint64_t> disk_free;
  sim::Board board;
  // Works on the board's own machine, drive and memory arena, so it is declared after board and
  // destroyed before it.
  sim::emu::DosServices dos;
  std::string out, err_out;
  // What the latest int21() asks of its caller: nothing more, to start a program, or to end one.
  // It also carries the exit status and the range of memory the call wrote.
  DosOutcome last = DosOutcome::kDone;
  uint16_t first_psp = 0;
};

TEST_F(Int21, FilesAreWrittenReadSoughtAndClosedThroughHandles) {
  uint16_t h = open("NOTES.TXT", 0x3C00);
  EXPECT_EQ(h, 3) << "0-2 are the console";
  put(0x100, "hello, drive");
  // 12 is the length of the text without its NUL, so the NUL that put() stored stays out of the
  // file.
  RealModeCall w = call(0x4000, h, 12, 0x100);
  EXPECT_FALSE(carry(w));
  EXPECT_EQ(ax(w), 12);
  EXPECT_FALSE(carry(call(0x6800, h))) << "commit";
  EXPECT_FALSE(carry(call(0x3E00, h)));
  EXPECT_EQ(slurp(root() / "NOTES.TXT"), "hello, drive");

  h = open("notes.txt", 0x3D02);  // read/write: the existing file, not emptied
  // The new position comes back split over two registers, high half in DX and low half in AX, so
  // the next line joins them.
  RealModeCall end = call(0x4202, h, 0, 0);
  EXPECT_EQ(ax(end) | uint32_t(uint16_t(end.edx)) << 16, 12u) << "42h from the end gives the size";
  // Position 7 of 12 leaves the five bytes of "drive", so the read of 100 below returns 5 without
  // an error.
  call(0x4200, h, 0, 7);
  RealModeCall r = call(0x3F00, h, 100, 0x200);
  EXPECT_EQ(ax(r), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mem() + (kScratch << 4) + 0x200), 5), "drive");
  EXPECT_EQ(ax(call(0x3F00, h, 100, 0x200)), 0) << "at the end of the file";
  // A count of zero cuts the file at the current position: from 5 on, ", drive" goes and "hello"
  // remains, as the last slurp() shows.
  call(0x4200, h, 0, 5);
  EXPECT_EQ(ax(call(0x4000, h, 0, 0x100)), 0) << "a write of nothing ends the file there";
  RealModeCall info = call(0x4400, h);
  EXPECT_EQ(uint16_t(info.edx) & 0x80, 0) << "a file, not a device";
  // Both handles lead to one open file. open_files() counts files and not handles, so it stays at
  // 1 until the second handle is closed.
  RealModeCall dup = call(0x4500, h);
  ASSERT_FALSE(carry(dup));
  EXPECT_FALSE(carry(call(0x3E00, h)));
  EXPECT_EQ(dos.open_files(), 1u) << "the duplicate keeps the file open";
  EXPECT_FALSE(carry(call(0x3E00, ax(dup))));
  EXPECT_EQ(dos.open_files(), 0u);
  EXPECT_EQ(slurp(root() / "NOTES.TXT"), "hello");

  // The old name is at DS:DX and the new one at ES:DI. C++ does not fix which put() runs first, so
  // the names need separate places: "NOTES.TXT" with its NUL takes 10 bytes, well short of 40h.
  EXPECT_FALSE(carry(call(0x5600, 0, 0, put(0, "NOTES.TXT"), kScratch, kScratch, 0, put(0x40, "A:\\OLD.TXT"))));
  EXPECT_TRUE(fs::exists(root() / "OLD.TXT"));
  EXPECT_FALSE(carry(call(0x4100, 0, 0, put(0, "OLD.TXT"))));
  EXPECT_FALSE(fs::exists(root() / "OLD.TXT"));
}

TEST_F(Int21, EveryRefusalCarriesDosErrorCode) {
  fs::create_directories(root() / "SUB");
  write_file("TAKEN.TXT", {'x'});
  // 10000h bytes are a full 64 KiB. A COM image shares one 64 KiB segment with its 256-byte PSP,
  // so this file cannot fit.
  write_file("BIG.TXT", std::vector<uint8_t>(0x10000, 'x'));
  // Stays open through the whole table: the read, write and seek cases need a valid handle that is
  // open for reading only, still at position 0.
  uint16_t ro = open("TAKEN.TXT", 0x3D00);
  // The call waits in `run` until the loop reaches it, so its registers are checked before the
  // next case writes its own name over the same scratch bytes.
  struct Case {
    const char* what;
    std::function<RealModeCall()> run;
    uint16_t error;
  } cases[] = {
      {"open a missing file", [&] { return call(0x3D00, 0, 0, put(0, "NOPE.TXT")); }, err::kFileNotFound},
      {"open in a missing folder", [&] { return call(0x3D00, 0, 0, put(0, "NODIR\\X.TXT")); }, err::kPathNotFound},
      {"open above the root", [&] { return call(0x3D00, 0, 0, put(0, "..\\X.TXT")); }, err::kPathNotFound},
      {"open a folder", [&] { return call(0x3D00, 0, 0, put(0, "SUB")); }, err::kAccessDenied},
      {"open with access code 3", [&] { return call(0x3D03, 0, 0, put(0, "TAKEN.TXT")); }, err::kInvalidAccess},
      {"a name without its NUL in 128 bytes",
       [&] { return call(0x3D00, 0, 0, put(0, std::string(200, 'A'))); }, err::kPathNotFound},
      {"create a new file that exists", [&] { return call(0x5B00, 0, 0, put(0, "TAKEN.TXT")); }, err::kFileExists},
      {"close a handle out of range", [&] { return call(0x3E00, 99); }, err::kInvalidHandle},
      {"read a closed handle", [&] { return call(0x3F00, 19, 1, 0x100); }, err::kInvalidHandle},
      {"write a file open for reading", [&] { return call(0x4000, ro, 1, 0x100); }, err::kAccessDenied},
      {"read past the end of memory", [&] { return call(0x3F00, ro, 0x100, 0xFFF0, 0xFFFF); }, err::kAccessDenied},
      {"seek from origin 3", [&] { return call(0x4203, ro); }, err::kInvalidFunction},
      {"seek before the start", [&] { return call(0x4201, ro, 0xFFFF, 0xFFF0); }, err::kSeekError},
      {"delete a missing file", [&] { return call(0x4100, 0, 0, put(0, "NOPE.TXT")); }, err::kFileNotFound},
      {"rename onto a file that exists",
       [&] { return call(0x5600, 0, 0, put(0, "_qbxboot.exe"), kScratch, kScratch, 0, put(0x80, "TAKEN.TXT")); },
       err::kAccessDenied},
      {"rename to another drive",
       [&] { return call(0x5600, 0, 0, put(0, "A:TAKEN.TXT"), kScratch, kScratch, 0, put(0x80, "C:MOVED.TXT")); },
       err::kNotSameDevice},
      {"free a block that is not one", [&] { return call(0x4900, 0, 0, 0, 0, 0x2345); }, err::kInvalidBlock},
      {"resize a block that is not one", [&] { return call(0x4A00, 1, 0, 0, 0, 0x2345); }, err::kInvalidBlock},
      {"allocate more than there is", [&] { return call(0x4800, 0xF000); }, err::kInsufficientMemory},
      {"current folder of drive B:", [&] { return call(0x4700, 0, 0, 2, kScratch, kScratch, 0x100); }, err::kInvalidDrive},
      {"IOCTL of a closed handle", [&] { return call(0x4400, 17); }, err::kInvalidHandle},
      {"a function DOS does not have", [&] { return call(0x7300); }, err::kInvalidFunction},
      {"exec a missing program", [&] { return call(0x4B00, 0x100, 0, put(0, "NOPE.EXE")); }, err::kFileNotFound},
      {"exec a file without MZ too big for a COM image",
       [&] { return call(0x4B00, 0x100, 0, put(0, "BIG.TXT")); }, err::kInsufficientMemory},
  };
  // Some cases rest on arithmetic. The read goes to FFFF:FFF0, linear 10FFE0h, and 100h bytes from
  // there pass 10FFEFh, the highest address a segment and offset can form. The seek from the
  // current position takes CX:DX = FFFFFFF0h, which is -16, from position 0. Handle 19 is the last
  // in the table and merely closed, while 99 lies outside it.
  for (const Case& c : cases) {
    RealModeCall r = c.run();
    EXPECT_TRUE(carry(r)) << c.what;
    EXPECT_EQ(ax(r), c.error) << c.what;
  }
  // 36h has its own way: AX = FFFFh for a drive that is not there.
  EXPECT_EQ(ax(call(0x3600, 0, 0, 2)), 0xFFFF);
  // 48h says how much there would have been.
  RealModeCall big = call(0x4800, 0xF000);
  // The refused call takes nothing from the arena, so the largest free block can be read after it
  // and still match BX.
  EXPECT_EQ(uint16_t(big.ebx), board.dos_memory().largest_free());
}

// 4Eh / 4Fh: a program lists the drive as DOS shows it (8.3 names only,
// upper case, in the order of their names), and its search goes on from
// what DOS left in the program's transfer area.
TEST_F(Int21, FindFirstAndNextListWhatDosCanName) {
  write_file("README.TXT", {'1', '2', '3'});
  write_file("notes.txt", {'n'});
  write_file("DATA.BIN", {});
  write_file("longfilename.txt", {'l'});  // no 8.3 name of its own: DOS cannot reach it
  fs::create_directories(root() / "SUB");
  write_file("SUB/INNER.C", {'c', 'c'});
  // A link does not show up in the listings below, even though the target of this one lies inside
  // the drive.
  fs::create_symlink(root() / "README.TXT", root() / "LINK.TXT");
  // The time is built as UTC and expected back as 15:09. The seconds are zero because DOS keeps
  // them in steps of two.
  const std::chrono::sys_seconds when =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours{15} + std::chrono::minutes{9};
  fs::last_write_time(root() / "README.TXT", fs::file_time_type::clock::from_sys(when));
  const uint16_t dta = 0x300;
  // 4Eh and 4Fh leave what they find in the area set here, not in registers. `found` and `all`
  // read this one area, so it must be the current one whenever they are used.
  ASSERT_FALSE(carry(call(0x1A00, 0, 0, dta)));
  const uint8_t* area = mem() + (kScratch << 4) + dta;
  auto found = [&] { return std::string(reinterpret_cast<const char*>(area + 0x1E)); };
  // Runs a search to its end and joins the names, with a slash after folders. The closing error
  // depends on how far it got: file not found if nothing matched, no more files after at least one
  // match.
  auto all = [&](const std::string& spec, uint16_t attrs) {
    std::string names;
    RealModeCall r = call(0x4E00, 0, attrs, put(0, spec));
    // The limit of 20 keeps a search that would go on for ever from hanging the test.
    for (int n = 0; !carry(r) && n < 20; ++n) {
      names += found() + (area[0x15] & 0x10 ? "/ " : " ");
      r = call(0x4F00);
    }
    EXPECT_EQ(ax(r), names.empty() ? err::kFileNotFound : err::kNoMoreFiles) << spec;
    return names;
  };
  // The order is that of the bytes in the host's names, before they are put in upper case: 'R'
  // (52h), '_' (5Fh), 'n' (6Eh). Sorted by the names shown, NOTES.TXT would come before
  // README.TXT.
  EXPECT_EQ(all("*.*", 0), "DATA.BIN README.TXT _QBXBOOT.EXE NOTES.TXT ");
  // Attribute 10h adds folders to the files; it does not select folders alone.
  EXPECT_EQ(all("C:\\*.*", 0x10), "DATA.BIN README.TXT SUB/ _QBXBOOT.EXE NOTES.TXT ");
  EXPECT_EQ(all("*.TXT", 0), "README.TXT NOTES.TXT ");
  EXPECT_EQ(all("?EADME.*", 0), "README.TXT ");
  EXPECT_EQ(all("*", 0x10), "SUB/ ") << "a pattern without an extension asks for names without one";
  // A subfolder begins with its dot entries, which the listing of the root above does not have.
  EXPECT_EQ(all("sub\\*.*", 0x10), "./ ../ INNER.C ");
  EXPECT_EQ(all("SUB\\..\\DATA.BIN", 0), "DATA.BIN ");
  EXPECT_EQ(all("*.XYZ", 0), "");
  EXPECT_EQ(all("*.*", 0x08), "") << "the drive has no volume label";

  RealModeCall one = call(0x4E00, 0, 0, put(0, "README.TXT"));
  ASSERT_FALSE(carry(one));
  EXPECT_EQ(area[0x15], 0x20);
  EXPECT_EQ(area[0x1A] | area[0x1B] << 8 | area[0x1C] << 16 | area[0x1D] << 24, 3);
  // Hours start at bit 11, minutes at bit 5, and the low five bits hold half the seconds: 15:09:00
  // is 7920h. The date below packs years since 1980 the same way, giving 5C6Eh.
  EXPECT_EQ(area[0x16] | area[0x17] << 8, 15 << 11 | 9 << 5) << "15:09:00";
  EXPECT_EQ(area[0x18] | area[0x19] << 8, (2026 - 1980) << 9 | 3 << 5 | 14) << "2026-03-14";

  // Two searches in two areas go on independently.
  const uint16_t other = 0x380;
  ASSERT_FALSE(carry(call(0x4E00, 0, 0, put(0, "*.TXT"))));
  call(0x1A00, 0, 0, other);
  ASSERT_FALSE(carry(call(0x4E00, 0, 0x10, put(0, "SUB\\*.C"))));
  call(0x1A00, 0, 0, dta);
  // The first search stopped at README.TXT. Its place is kept in its own area at 300h, so setting
  // that area again is enough to go on to NOTES.TXT, whatever ran in between.
  ASSERT_FALSE(carry(call(0x4F00)));
  EXPECT_EQ(found(), "NOTES.TXT");
  call(0x1A00, 0, 0, other);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem() + (kScratch << 4) + other + 0x1E)), "INNER.C");
  EXPECT_TRUE(carry(call(0x4F00)));

  // A fault in the folder part gives path not found. A last part that DOS cannot take as a file
  // name, such as A.B.C or the device CON, gives file not found.
  struct Case {
    const char* spec;
    uint16_t error;
  } refused[] = {
      {"NOPE\\*.*", err::kPathNotFound},   {"..\\*.*", err::kPathNotFound}, {"B:*.*", err::kPathNotFound},
      {"README.TXT\\*.*", err::kPathNotFound}, {"SUB\\", err::kPathNotFound}, {"A.B.C", err::kFileNotFound},
      {"CON", err::kFileNotFound},
  };
  for (const Case& c : refused) {
    RealModeCall r = call(0x4E00, 0, 0x10, put(0, c.spec));
    EXPECT_TRUE(carry(r)) << c.spec;
    EXPECT_EQ(ax(r), c.error) << c.spec;
  }
  // An area no search filled, and one at the very end of memory, have no next file.
  std::memset(mem() + (kScratch << 4) + dta, 0x41, 0x2B);
  call(0x1A00, 0, 0, dta);
  EXPECT_EQ(ax(call(0x4F00)), err::kNoMoreFiles);
  call(0x1A00, 0, 0, 0xFFF0, 0xFFFF);
  EXPECT_EQ(ax(call(0x4F00)), err::kNoMoreFiles);
  // The pattern matches files, but there is no room for the answer: 2Bh bytes from linear 10FFE0h
  // would end at 11000Ah, past 10FFEFh.
  EXPECT_EQ(ax(call(0x4E00, 0, 0, put(0, "*.*"))), err::kFileNotFound);
}

TEST_F(Int21, ExtendedOpenAttributesAndFileTimes) {
  write_file("OLD.TXT", {'o', 'l', 'd'});
  // The low digit of the action says what to do with a file that exists (1 open, 2 replace), the
  // high digit whether to create one that does not. So 12h replaces OLD.TXT, while 10h allows only
  // creation and fails on it.
  struct Case {
    const char* name;
    uint16_t action;  // DX of 6Ch
    bool fails;
    uint16_t taken;   // CX: 1 opened, 2 created, 3 replaced
  } cases[] = {
      {"OLD.TXT", 0x01, false, 1}, {"OLD.TXT", 0x12, false, 3}, {"OLD.TXT", 0x10, true, 0},
      {"NEW.TXT", 0x10, false, 2}, {"GONE.TXT", 0x01, true, 0},
  };
  for (const Case& c : cases) {
    // 6Ch takes the name at DS:SI, since DX holds the action; BX = 2 asks for reading and writing.
    RealModeCall r = call(0x6C00, 0x0002, 0, c.action, kScratch, kScratch, put(0, c.name));
    EXPECT_EQ(carry(r), c.fails) << c.name << " " << c.action;
    if (!c.fails) {
      EXPECT_EQ(uint16_t(r.ecx), c.taken) << c.name << " " << c.action;
      call(0x3E00, ax(r));
    }
  }
  EXPECT_EQ(fs::file_size(root() / "OLD.TXT"), 0u) << "replaced";
  EXPECT_TRUE(fs::exists(root() / "NEW.TXT"));

  EXPECT_EQ(uint16_t(call(0x4300, 0, 0, put(0, "NEW.TXT")).ecx), 0x20);
  fs::create_directories(root() / "SUB");
  EXPECT_EQ(uint16_t(call(0x4300, 0, 0, put(0, "SUB")).ecx), 0x10);
  EXPECT_EQ(ax(call(0x4300, 0, 0, put(0, "NONE.TXT"))), err::kFileNotFound);

  // 57h: a time set through the handle is the file's time on the drive.
  uint16_t h = open("NEW.TXT", 0x3D02);
  // 29 February 2024, a leap day, and 13:37:42, as the 21 in the seconds field counts steps of
  // two. Packed, they are 585Dh and 6CB5h.
  const uint16_t date = (2024 - 1980) << 9 | 2 << 5 | 29, time = 13 << 11 | 37 << 5 | 21;
  EXPECT_FALSE(carry(call(0x5701, h, time, date)));
  RealModeCall got = call(0x5700, h);
  EXPECT_EQ(uint16_t(got.ecx), time);
  EXPECT_EQ(uint16_t(got.edx), date);
  EXPECT_EQ(ax(call(0x5701, h, time, 0)), err::kInvalidData) << "day 0 of month 0";
}

TEST_F(Int21, TwentyHandlesAreAllAProgramHas) {
  write_file("F.TXT", {'f'});
  int opened = 0;
  while (!carry(call(0x3D00, 0, 0, put(0, "F.TXT")))) ++opened;
  EXPECT_EQ(opened, 17) << "20 less the console's three";
  // The loop ended on a refusal whose code it dropped, so one more try is made to see the error.
  EXPECT_EQ(ax(call(0x3D00, 0, 0, put(0, "F.TXT"))), err::kTooManyOpenFiles);
}

// A PSP set anywhere (50h), up to the top of the address space: its handle
// table wraps at 1 MiB as DOS's real-mode addressing does, and every handle
// call stays inside the board's memory.
TEST_F(Int21, HandlesOfAPspAtTheTopOfMemoryWrapAtOneMiB) {
  write_file("F.TXT", {'f'});
  call(0x5000, 0xFFFF);
  EXPECT_EQ(uint16_t(call(0x6200).ebx), 0xFFFF);
  // FFFF0h + 18h: the whole table lies past 1 MiB, at 8h once wrapped.
  constexpr uint32_t kTable = 0x08;
  // These bytes lie in the real-mode interrupt vector table; unless they are overwritten, what is
  // there would be taken for open handles.
  std::memset(mem() + kTable, 0xFF, 20);  // every handle closed
  const uint16_t h = open("F.TXT", 0x3D00);
  // The table was marked closed from its first entry on, with no console handles in it, so the
  // first free handle is 0 and not 3.
  EXPECT_EQ(h, 0);
  EXPECT_NE(mem()[kTable], 0xFF);
  EXPECT_FALSE(carry(call(0x4500, h)));      // duplicate
  EXPECT_FALSE(carry(call(0x4600, h, 19)));  // force onto the last handle
  // A forced duplicate copies the table entry, so both handles name the same open file.
  EXPECT_EQ(mem()[kTable + 19], mem()[kTable]);
  EXPECT_FALSE(carry(call(0x3E00, 19)));
  EXPECT_FALSE(carry(call(0x3E00, h)));
  EXPECT_EQ(mem()[kTable + 19], 0xFF);
  call(0x5000, first_psp);
}

TEST_F(Int21, TheConsoleIsTheBoardProgramsOutput) {
  put(0x100, "line one\r\nerr\r\n");
  // "line one" and CR LF make 10 bytes, so "err" starts at 10Ah. AX counts all 10, though only
  // nine characters reach the output once CR LF has become LF.
  EXPECT_EQ(ax(call(0x4000, 1, 10, 0x100)), 10);
  call(0x4000, 2, 5, 0x10A);
  put(0x200, "dollar$ends");
  call(0x0900, 0, 0, 0x200);
  call(0x0200, 0, 0, '!');
  EXPECT_EQ(out, "line one\ndollar!");
  EXPECT_EQ(err_out, "err\n");
  EXPECT_EQ(ax(call(0x3F00, 0, 10, 0x300)), 0) << "nothing is typed on the board";
  EXPECT_EQ(uint16_t(call(0x4400, 1).edx) & 0x80, 0x80) << "a device";
  // A duplicate of stderr still reaches stderr.
  uint16_t copy = ax(call(0x4500, 2));
  call(0x4000, copy, 3, 0x10A);
  EXPECT_EQ(err_out, "err\nerr");
  // A CR stays a CR unless LF follows, in the same write or the next.
  out.clear();
  put(0x400, "a\rb\r\rc\r");
  // The write ends in a CR that cannot be settled yet. The next write begins with LF, so the two
  // become one line end. The CR at the end of that write is followed by 'e' from function 02h and
  // comes out as it is.
  call(0x4000, 1, 7, 0x400);
  put(0x410, "\nd\r");
  call(0x4000, 1, 3, 0x410);
  call(0x0200, 0, 0, 'e');
  EXPECT_EQ(out, "a\rb\r\rc\nd\re");
}

TEST_F(Int21, DosAndTheDpmiHostShareOneArena) {
  sim::DosArena& arena = board.dos_memory();
  RealModeCall a = call(0x4800, 0x40);
  ASSERT_FALSE(carry(a));
  int sel = 0;
  int seg = board.dpmi().allocate_dos(0x20, &sel);
  ASSERT_GT(seg, 0);
  // The 1 is the paragraph of the MCB that stands in front of the DPMI host's block.
  EXPECT_EQ(seg, ax(a) + 0x40 + 1) << "the DPMI host's block follows DOS's in the same chain";
  EXPECT_EQ(arena.block(uint16_t(seg))->owner, first_psp) << "owned by the program that asked";
  EXPECT_FALSE(carry(call(0x4A00, 0x10, 0, 0, 0, ax(a)))) << "shrink";
  RealModeCall grow = call(0x4A00, 0x60, 0, 0, 0, ax(a));
  EXPECT_TRUE(carry(grow)) << "the DPMI block is in the way";
  // After the shrink the block has 10h paragraphs. The 30h it gave up are one MCB and 2Fh free
  // ones, so it can grow back to 10h + 1 + 2Fh = 40h and no further.
  EXPECT_EQ(uint16_t(grow.ebx), 0x40) << "what the block could reach";
  EXPECT_FALSE(carry(call(0x4900, 0, 0, 0, 0, ax(a))));
  EXPECT_TRUE(board.dpmi().free_dos(uint16_t(sel)));
  EXPECT_TRUE(arena.intact());
  // A program that overwrites an MCB breaks the chain, and DOS says so.
  mem()[(uint32_t(seg) - 1) << 4] = 'X';
  EXPECT_EQ(ax(call(0x4800, 1)), err::kArenaTrashed);
}

TEST_F(Int21, ExecStartsAChildThatInheritsHandlesAndEndsBackInItsParent) {
  write_file("CHILD.EXE", tiny_exe());
  write_file("DATA.TXT", {'d'});
  uint16_t h = open("DATA.TXT", 0x3D00);
  // The parameter block: the parent's environment, a command tail, FCBs.
  uint8_t* block = mem() + (kScratch << 4) + 0x100;
  // Zero in the first word means the parent's environment. The far pointer to the command tail
  // follows at offset 2, offset word before segment word, and the two FCB pointers stay zero.
  std::memset(block, 0, 14);
  block[2] = 0x80;  // tail at kScratch:0080
  block[4] = uint8_t(kScratch);
  block[5] = uint8_t(kScratch >> 8);
  // The length byte counts " a b" but not the CR after it, so 4 is stored here and five bytes are
  // copied below.
  mem()[(kScratch << 4) + 0x80] = 4;
  std::memcpy(mem() + (kScratch << 4) + 0x81, " a b\r", 5);
  RealModeCall r = call(0x4B00, 0x100, 0, put(0, "CHILD.EXE"));
  // int21() prepares the child but runs none of its code; the calls further down are made by the
  // test in the child's place. An ASSERT, as everything below needs the loaded program.
  ASSERT_EQ(last, DosOutcome::kExec) << "error " << ax(r);
  // Copied out because the next call replaces `last`.
  const sim::emu::LoadedProgram child = last.program;
  EXPECT_EQ(last.written_size, 0x100000u) << "the CPU forgets the code it had translated";
  EXPECT_EQ(dos.depth(), 2);
  EXPECT_EQ(dos.current_psp(), child.psp);
  const uint32_t psp = uint32_t(child.psp) << 4;
  // Offset 16h of a PSP names the parent's PSP; the handle table compared below starts at 18h.
  EXPECT_EQ(mem()[psp + 0x16] | mem()[psp + 0x17] << 8, first_psp);
  EXPECT_EQ(mem()[psp + 0x80], 4);
  EXPECT_EQ(mem()[psp + 0x18 + h], mem()[(uint32_t(first_psp) << 4) + 0x18 + h]) << "the open file is inherited";

  // The child reads the inherited handle, opens one of its own and ends.
  EXPECT_EQ(ax(call(0x3F00, h, 1, 0x300)), 1);
  EXPECT_EQ(last.written, (kScratch << 4) + 0x300u) << "a read tells where it wrote";
  EXPECT_EQ(last.written_size, 1u);
  // Opening the same file again makes a second open file, apart from the inherited one, so the
  // count goes to 2.
  open("DATA.TXT", 0x3D00);
  EXPECT_EQ(dos.open_files(), 2u);
  call(0x4C07);
  EXPECT_EQ(last, DosOutcome::kTerminate);
  EXPECT_EQ(last.status, 7);
  // Must follow the kTerminate outcome: the checks that the parent is current again and the
  // child's file closed come after this step.
  dos.finish_exec();
  EXPECT_EQ(dos.depth(), 1);
  EXPECT_EQ(dos.current_psp(), first_psp);
  EXPECT_EQ(dos.open_files(), 1u) << "the child's own file is closed, the inherited one stays";
  // Either result is right: the child's block may have merged into a neighbour and no longer
  // exist, or stand there as a free block.
  auto gone = board.dos_memory().block(child.psp);
  EXPECT_TRUE(!gone || gone->owner == sim::DosArena::kFree) << "the child's memory went back";
  EXPECT_EQ(ax(call(0x4D00)), 7);
  EXPECT_EQ(ax(call(0x4D00)), 0) << "read once";
}

TEST_F(Int21, TheShellRunsTheFlashToolThroughTheBoard) {
  std::string ran;
  board.dos().system_handler = [&](const std::string& cmd) {
    ran = cmd;
    return 3;
  };
  uint8_t* block = mem() + (kScratch << 4) + 0x100;
  std::memset(block, 0, 14);
  block[2] = 0x80;
  block[4] = uint8_t(kScratch);
  block[5] = uint8_t(kScratch >> 8);
  const std::string tail = " /C rombex.exe w coreboot.rom";
  // The tail is 29 characters; with its CR it ends at 9Eh, below the parameter block at 100h.
  mem()[(kScratch << 4) + 0x80] = uint8_t(tail.size());
  std::memcpy(mem() + (kScratch << 4) + 0x81, (tail + "\r").c_str(), tail.size() + 1);
  // No COMMAND.COM is on the drive. The handler gets what follows "/C ", and the 3 it returns
  // becomes the exit code that 4Dh reads.
  RealModeCall r = call(0x4B00, 0x100, 0, put(0, "C:\\COMMAND.COM"));
  EXPECT_FALSE(carry(r));
  EXPECT_EQ(last, DosOutcome::kDone) << "nothing to start on the CPU";
  EXPECT_EQ(ran, "rombex.exe w coreboot.rom");
  EXPECT_EQ(ax(call(0x4D00)), 3);
}

// A program the board stands in for runs there, not from its file; DOS
// itself knows none by name.
TEST_F(Int21, AStandInRunsInsteadOfTheFileItIsRegisteredFor) {
  std::string tail_seen;
  dos.stand_in("TOOL.EXE", [&](const std::string& tail) {
    tail_seen = tail;
    return 5;
  });
  uint8_t* block = mem() + (kScratch << 4) + 0x100;
  std::memset(block, 0, 14);
  block[2] = 0x80;
  block[4] = uint8_t(kScratch);
  block[5] = uint8_t(kScratch >> 8);
  mem()[(kScratch << 4) + 0x80] = 4;
  std::memcpy(mem() + (kScratch << 4) + 0x81, " w x\r", 5);
  RealModeCall missing = call(0x4B00, 0x100, 0, put(0, "TOOL.EXE"));
  EXPECT_TRUE(carry(missing)) << "a stand-in needs its file on the drive";
  EXPECT_EQ(ax(missing), 2);
  write_file("tool.exe", {0x4E, 0x4F, 0x54});  // no program the CPU could run
  RealModeCall r = call(0x4B00, 0x100, 0, put(0, "c:\\tool.exe"));
  EXPECT_FALSE(carry(r));
  EXPECT_EQ(last, DosOutcome::kDone) << "nothing to start on the CPU";
  EXPECT_EQ(tail_seen, " w x");
  EXPECT_EQ(ax(call(0x4D00)), 5);
  EXPECT_EQ(dos.depth(), 1);
}

TEST_F(Int21, FileOperationsAreCountedAndCutAsOnTheHostedBoard) {
  std::vector<std::string> ops;
  board.dos().on_file_op([&](sim::FileOp op, uint64_t, const std::string& name) {
    // Only writes fail. The failed one is still listed below, so an operation is reported before
    // its verdict takes effect.
    ops.push_back(std::string(sim::file_op_name(op)) + " " + name);
    return op == sim::FileOp::kWrite ? sim::FileOpVerdict::kFail : sim::FileOpVerdict::kProceed;
  });
  uint16_t h = open("___zbtmp.$$$", 0x3C00);
  put(0x100, "zz");
  RealModeCall w = call(0x4000, h, 2, 0x100);
  EXPECT_FALSE(carry(w));
  EXPECT_EQ(ax(w), 0) << "a failed write writes short, as a full disk does";
  call(0x6800, h);
  call(0x3E00, h);
  call(0x5600, 0, 0, put(0, "___zbtmp.$$$"), kScratch, kScratch, 0, put(0x40, "_zembrio.exe"));
  call(0x4100, 0, 0, put(0, "_zembrio.exe"));
  // A rename is reported under the old name, and 68h shows up as a flush.
  EXPECT_EQ(ops, (std::vector<std::string>{"open ___zbtmp.$$$", "write ___zbtmp.$$$", "flush ___zbtmp.$$$",
                                           "close ___zbtmp.$$$", "rename ___zbtmp.$$$", "remove _zembrio.exe"}));
}

TEST_F(Int21, ClockAndFreeSpaceComeFromTheBoard) {
  RealModeCall d = call(0x2A00);
  EXPECT_EQ(uint16_t(d.ecx), 2026);
  EXPECT_EQ(uint16_t(d.edx), 0x0101);
  EXPECT_EQ(uint8_t(d.eax), 4) << "a Thursday";
  // 3723 seconds are 1 h 2 min 3 s, and 250 ms are 25 hundredths, 19h in DL.
  board.machine().run_for(3723 * sim::kSecond + 250 * sim::kMilli);
  RealModeCall t = call(0x2C00);
  EXPECT_EQ(uint16_t(t.ecx), 0x0102);  // 01:02
  EXPECT_EQ(uint16_t(t.edx), 0x0319);  // :03.25
  EXPECT_EQ(ax(call(0x3000)), 0x0005);

  RealModeCall f = call(0x3600, 0, 0, 3);
  // Sectors per cluster, free clusters and bytes per sector; widening the first factor to 64 bits
  // keeps the product from overflowing.
  uint64_t bytes = uint64_t(ax(f)) * uint16_t(f.ebx) * uint16_t(f.ecx);
  sim::DiskFree host{};
  ASSERT_EQ(board.dos().disk_free(3, &host), 0);
  uint64_t host_bytes = uint64_t(host.avail_clusters) * host.bytes_per_sector * host.sectors_per_cluster;
  EXPECT_LE(bytes, host_bytes) << "16-bit registers round the free space down, never up";
  // Fitting the count into 16 bits may cost some space, but no more than half of what is free,
  // with the free space itself capped just under 2 GiB.
  EXPECT_GE(bytes, std::min<uint64_t>(host_bytes, 0x7FFF0000ull) / 2);
}

}  // namespace
