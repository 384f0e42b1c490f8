// The DOS stand-in: the boot drive is a host folder and nothing outside it
// is ever reached.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform.h"
#include "sim/dos/dos.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

// A host-side read in binary, so a test sees the CR bytes that text mode wrote. A missing file
// reads as empty.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes or replaces a file from the host's side, so the board neither counts the operation nor
// knows of it in advance.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Fixture with a board whose drive is a subfolder of the temporary folder. The plat_ functions
// take no board argument and act on the one built here; the tests compare their answers with what
// the host finds in root() and beside it.
class Dos : public ::testing::Test {
 protected:
  Dos() : board(config()) {}
  sim::BoardConfig config() {
    sim::BoardConfig c;
    // One level down and not the temporary folder itself, so that tests can put files next to the
    // drive and see whether a name gets out to them.
    c.drive = drive.path() / "drive";
    // Made here because config() runs before the board is constructed, so the board finds its
    // drive folder in place.
    fs::create_directories(c.drive);
    c.disk_free = disk_free;
    return c;
  }
  fs::path root() { return board.dos().root(); }

  // Declared before board, whose construction calls config() and uses this path, and destroyed
  // after it.
  simtest::TempDir drive;  // drive.path() holds the drive folder and things outside it
  // Stays empty here, so free space is not overridden; SmallDisk below sets its own figure.
  std::optional<uint64_t> disk_free;
  sim::Board board;
};

TEST_F(Dos, NamesMapIntoTheDrive) {
  // Has to exist first: "sub/y.txt" becomes SUB/y.txt only because a folder of that name in
  // another case is found.
  fs::create_directories(root() / "SUB");
  // A: and C: both lead to the one drive, and either slash separates folders. The last names exist
  // nowhere and keep their case. Only the length is cut, so "averyveryverylongname.binary" keeps 8
  // and 3 characters, "averyver.bin".
  struct Case {
    const char* name;
    const char* path;  // below the drive's root
  } cases[] = {
      {"_zembrio.exe", "_zembrio.exe"}, {"A:\\SUB\\X.TXT", "SUB/X.TXT"}, {"C:X.TXT", "X.TXT"},
      {"a:/SUB/x.txt", "SUB/x.txt"},    {"sub/y.txt", "SUB/y.txt"},     {"\\___zbtmp.$$$", "___zbtmp.$$$"},
      {"SUB\\..\\z.bin", "z.bin"},      {".\\SUB\\.\\w", "SUB/w"},
      // DOS's short names: cut to 8.3, case folded.
      {"averyveryverylongname.binary", "averyver.bin"}, {"SUB\\LongerName.Text", "SUB/LongerNa.Tex"},
      {"X.", "X"},
  };
  for (auto c : cases) {
    auto p = board.dos().resolve(c.name);
    // An ASSERT, as the next line dereferences the result.
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(*p, root() / c.path) << c.name;
  }
}

TEST_F(Dos, NamesThatWouldLeaveTheDriveAreRefused) {
  // Groups of reasons: climbing above the root, other drives, a drive or folder with no file name,
  // device names with or without an extension, wildcards and characters DOS does not take, and
  // names with more than one dot or nothing before it.
  const char* refused[] = {
      "",           "..\\..\\x",  "..",         "/etc/passwd",  "C:\\..\\x", "SUB\\..\\..\\x", "B:\\X.TXT",
      "D:X",        "A:",         "A:\\",       "CON",          "nul.txt",   "SUB\\AUX",       "COM1",
      "lpt9.exe",   "PRN",        "X\\",        "A\\\\B",       "\\\\srv\\x", "a*.txt",        "a?.txt",
      "x:y",        "a|b",        "\x01x",      "<x>",          "...",       "\"q\"",
      // Characters outside DOS's set, and names DOS cannot make 8.3.
      "a b.txt",    "a+b",        "a,b",        "a;b",          "a=b",       "[x]",           "a.b.c",
      ".profile",   "x\tz",       "con.longext",
  };
  for (const char* name : refused) {
    EXPECT_FALSE(board.dos().resolve(name)) << '"' << name << '"';
    // Opened for writing, as a name that slipped through would then leave a file behind for the
    // checks below to find.
    EXPECT_EQ(plat_fopen(name, "wb"), nullptr) << '"' << name << '"';
  }
  // Nothing was created anywhere.
  EXPECT_TRUE(fs::is_empty(root()));
  // The one entry is the drive folder itself; a name that climbed out would have added a second.
  EXPECT_EQ(std::distance(fs::directory_iterator(drive.path()), fs::directory_iterator()), 1);
}

TEST_F(Dos, LinksOutOfTheDriveAreRefused) {
  spit(drive.path() / "outside.txt", "secret");
  fs::create_directory(drive.path() / "elsewhere");
  fs::create_symlink(drive.path() / "outside.txt", root() / "link.txt");
  fs::create_directory_symlink(drive.path() / "elsewhere", root() / "dir");
  // The target does not exist. Opening this link for writing would create it outside the drive if
  // the link were followed.
  fs::create_symlink(drive.path() / "missing.txt", root() / "dangling.txt");
  spit(root() / "inside.txt", "ok");
  // A relative link whose target stays in the drive; it is the one that must open further down.
  fs::create_symlink("inside.txt", root() / "alias.txt");

  // Also when the link is only found without regard to case.
  for (const char* name : {"link.txt", "dir\\new.txt", "dangling.txt", "LINK.TXT", "DIR\\new.txt", "Dangling.Txt"}) {
    EXPECT_EQ(plat_fopen(name, "rb"), nullptr) << name;
    EXPECT_EQ(plat_fopen(name, "wb"), nullptr) << name;
    // Refused as well, so the link itself stays and the next name can be tried under the same
    // conditions.
    EXPECT_EQ(plat_remove(name), -1) << name;
  }
  // The source is a proper file, so the refusal comes from the target folder, which is a link
  // leading outside.
  EXPECT_EQ(plat_rename("inside.txt", "dir\\x.txt"), -1);
  EXPECT_EQ(slurp(drive.path() / "outside.txt"), "secret");
  EXPECT_TRUE(fs::is_empty(drive.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(drive.path() / "missing.txt"));

  for (const char* name : {"alias.txt", "ALIAS.TXT"}) {  // a link that stays inside is fine
    plat_file_t* f = plat_fopen(name, "rb");
    ASSERT_NE(f, nullptr) << name;
    plat_fclose(f);
  }
}

TEST_F(Dos, NamesMatchExistingFilesWithoutRegardToCase) {
  spit(root() / "_ZEMBRIO.EXE", "MZ");
  plat_file_t* f = plat_fopen("_zembrio.exe", "rb");
  ASSERT_NE(f, nullptr);
  char buf[4] = {};
  // Four elements are asked for and the file has two. The zeroed buffer then ends the string for
  // the comparison below.
  EXPECT_EQ(plat_fread(buf, 1, 4, f), 2u);
  EXPECT_STREQ(buf, "MZ");
  plat_fclose(f);
  // A new file takes the case as given.
  f = plat_fopen("New.Txt", "wb");
  plat_fclose(f);
  EXPECT_TRUE(fs::exists(root() / "New.Txt"));
  // A long name is the file of its 8.3 form.
  f = plat_fopen("newfile_with_a_long_name.txt", "wb");
  ASSERT_NE(f, nullptr);
  plat_fwrite("abc", 1, 3, f);
  plat_fclose(f);
  // The first eight characters, "newfile_", and the extension make the name on the host.
  EXPECT_EQ(slurp(root() / "newfile_.txt"), "abc");
  EXPECT_FALSE(fs::exists(root() / "newfile_with_a_long_name.txt"));
  // The short form in another case opens the same file, so a program may use either name after
  // creating it by the long one.
  f = plat_fopen("NEWFILE_.TXT", "rb");
  ASSERT_NE(f, nullptr);
  plat_fclose(f);
}

// The host may change the drive at any time between two calls of the
// board, faster than any file time ticks: every answer is that of the
// folder as it is then.
TEST_F(Dos, AnswersFollowChangesMadeBesideTheBoard) {
  fs::create_directory(drive.path() / "elsewhere");
  spit(drive.path() / "elsewhere" / "F.TXT", "outside");
  // One change made from the host's side, then one open through the board. The steps build on each
  // other and must stay in order: "renamed in" needs the other.qbx that "renamed away" left.
  // Nearly the same names come back again and again, so an answer remembered from an earlier step
  // would show.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* name;
    const char* content;  // nullptr: the name opens no file
  } steps[] = {
      {"nothing there", [] {}, "_bver.qbx", nullptr},
      {"made in another case", [&] { spit(root() / "_BVER.QBX", "1"); }, "_bver.qbx", "1"},
      {"removed", [&] { fs::remove(root() / "_BVER.QBX"); }, "_bver.qbx", nullptr},
      {"made as named", [&] { spit(root() / "_bver.qbx", "2"); }, "_BVER.QBX", "2"},
      {"renamed away", [&] { fs::rename(root() / "_bver.qbx", root() / "other.qbx"); }, "_bver.qbx", nullptr},
      {"renamed in", [&] { fs::rename(root() / "other.qbx", root() / "_Bver.Qbx"); }, "_bver.qbx", "2"},
      {"a folder made",
       [&] {
         fs::create_directory(root() / "SUB");
         spit(root() / "SUB" / "F.TXT", "3");
       },
       "sub\\f.txt", "3"},
      {"the folder replaced",
       [&] {
         fs::rename(root() / "SUB", root() / "OLD");
         fs::create_directory(root() / "sub");
         spit(root() / "sub" / "f.txt", "4");
       },
       "SUB\\F.TXT", "4"},
      {"a file in it removed", [&] { fs::remove(root() / "sub" / "f.txt"); }, "SUB\\F.TXT", nullptr},
      {"the folder now a link out of the drive",
       [&] {
         fs::remove_all(root() / "sub");
         fs::create_directory_symlink(drive.path() / "elsewhere", root() / "SUB");
       },
       "sub\\f.txt", nullptr},
      {"the link gone, a file in its place",
       [&] {
         fs::remove(root() / "SUB");
         spit(root() / "SUB", "5");
       },
       "sub", "5"},
  };
  for (const auto& step : steps) {
    step.change();
    plat_file_t* f = plat_fopen(step.name, "rb");
    if (!step.content) {
      EXPECT_EQ(f, nullptr) << step.what;
      // Closes a file that should not have opened, so that one failure does not leave it open for
      // the later steps.
      if (f) plat_fclose(f);
      continue;
    }
    ASSERT_NE(f, nullptr) << step.what;
    char buf[16] = {};
    // One byte less than the buffer, which is zeroed, so the text is ended for the comparison.
    plat_fread(buf, 1, sizeof buf - 1, f);
    plat_fclose(f);
    EXPECT_STREQ(buf, step.content) << step.what;
  }
  // The board's own changes are seen as well.
  plat_file_t* f = plat_fopen("NEW.TXT", "wb");
  ASSERT_NE(f, nullptr);
  plat_fclose(f);
  // "sub" is the plain file the last step left, so the rename is refused and new.txt is still
  // there to be removed.
  EXPECT_EQ(plat_rename("new.txt", "sub"), -1) << "an existing file is never replaced";
  EXPECT_EQ(plat_remove("new.txt"), 0);
  EXPECT_EQ(plat_fopen("new.txt", "rb"), nullptr);
  // The folder was reachable through a link for one step; its file must be as it was.
  EXPECT_EQ(slurp(drive.path() / "elsewhere" / "F.TXT"), "outside");
}

TEST_F(Dos, BinaryWriteAndReadBack) {
  std::string data;
  // 7 shares no factor with 256, so the bytes run through all 256 values, CR, LF and NUL among
  // them, and any translation in binary mode would show.
  for (int i = 0; i < 20000; ++i) data += char(i * 7);
  plat_file_t* f = plat_fopen("___zbtmp.$$$", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(plat_fwrite(data.data(), 1, 8192, f), 8192u);
  EXPECT_EQ(plat_fflush(f), 0);
  // One element of 8192 bytes, so the result is 1; the write above asked for the same amount as
  // 8192 elements of one byte.
  EXPECT_EQ(plat_fwrite(data.data() + 8192, 8192, 1, f), 1u);
  // The last 20000 - 16384 = 3616 bytes, so the data does not end on a block boundary.
  EXPECT_EQ(plat_fwrite(data.data() + 16384, 1, data.size() - 16384, f), data.size() - 16384);
  EXPECT_EQ(plat_fread(data.data(), 1, 1, f), 0u) << "not open for reading";
  EXPECT_EQ(plat_fclose(f), 0);
  EXPECT_EQ(slurp(root() / "___zbtmp.$$$"), data);

  f = plat_fopen("___zbtmp.$$$", "rb");
  std::string back(data.size(), '\0');
  // 25 elements of 1000 bytes are asked for and 20000 bytes are there, so 20 whole elements come
  // back.
  EXPECT_EQ(plat_fread(back.data(), 1000, 25, f), 20u) << "whole elements only";
  EXPECT_EQ(back, data);
  EXPECT_EQ(plat_fwrite("x", 1, 1, f), 0u) << "not open for writing";
  plat_fclose(f);
  EXPECT_EQ(board.dos().open_files(), 0u);
}

TEST_F(Dos, TextModeTurnsCrLfIntoLf) {
  // Holds a CR on its own, an empty line and a last line without an end, which the list of
  // expected lines below keeps apart.
  spit(root() / "_bver.qbx", "1.2\r\nsecond\rline\r\n\r\nlast");
  plat_file_t* f = plat_fopen("_bver.qbx", "r");
  ASSERT_NE(f, nullptr);
  char line[64];
  std::vector<std::string> lines;
  while (plat_fgets(line, sizeof line, f)) lines.emplace_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"1.2\n", "second\rline\n", "\n", "last"}));
  plat_fclose(f);

  f = plat_fopen("_bver.qbx", "rb");  // binary keeps the CR
  ASSERT_NE(plat_fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "1.2\r\n");
  plat_fclose(f);

  f = plat_fopen("_bver.qbx", "r");
  char small[3];
  ASSERT_NE(plat_fgets(small, sizeof small, f), nullptr);
  EXPECT_STREQ(small, "1.") << "a short buffer takes size - 1 characters";
  // Reading goes on where plat_fgets stopped: '2', one LF for the CR LF, then "se". The four
  // counted are characters after translation, though five bytes of the file were used.
  char rest[16] = {};
  EXPECT_EQ(plat_fread(rest, 1, 4, f), 4u);
  EXPECT_STREQ(rest, "2\nse");
  plat_fclose(f);

  f = plat_fopen("out.txt", "w");
  // The result counts the caller's 4 characters, while the file grows by 6 bytes.
  EXPECT_EQ(plat_fwrite("a\nb\n", 1, 4, f), 4u);
  plat_fclose(f);
  EXPECT_EQ(slurp(root() / "out.txt"), "a\r\nb\r\n");
}

TEST_F(Dos, OnlyTheRuntimeLibrarysModesOpen) {
  spit(root() / "f.txt", "x");
  // The file exists, so the mode alone is the reason for each refusal. The last check of the test
  // makes sure that none of them emptied or changed it.
  for (const char* mode : {"a", "r+", "ab", "wx", "", "rw"}) EXPECT_EQ(plat_fopen("f.txt", mode), nullptr) << mode;
  fs::create_directory(root() / "dir");
  EXPECT_EQ(plat_fopen("dir", "rb"), nullptr) << "a folder is not a file";
  // Opening a FIFO for reading waits for a writer, and there is none here, so a plain open would
  // hang the test.
  ASSERT_EQ(mkfifo((root() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(plat_fopen("fifo", "rb"), nullptr) << "neither is a FIFO (and opening it must not block)";
  // A missing file, in the root, in a folder, in a missing folder or below
  // a file, opens for neither reading nor updating; it is created only in a
  // folder that is there (of any case).
  for (const char* name : {"missing.txt", "DIR\\missing.txt", "nodir\\x.txt", "f.txt\\x", "F.TXT\\x"}) {
    EXPECT_EQ(plat_fopen(name, "rb"), nullptr) << name;
    EXPECT_EQ(plat_fopen(name, "r+b"), nullptr) << name;
  }
  for (const char* name : {"nodir\\x.txt", "f.txt\\x", "F.TXT\\x"}) EXPECT_EQ(plat_fopen(name, "wb"), nullptr) << name;
  // Three entries: f.txt, dir and fifo. The failed opens for writing left no file and made no
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 3);
  EXPECT_TRUE(fs::is_empty(root() / "dir"));
  plat_file_t* f = plat_fopen("DIR\\new.txt", "wb");
  ASSERT_NE(f, nullptr);
  plat_fclose(f);
  EXPECT_TRUE(fs::exists(root() / "dir" / "new.txt"));
  EXPECT_EQ(slurp(root() / "f.txt"), "x");
}

TEST_F(Dos, RenameNeverReplacesAndRemoveTakesFilesOnly) {
  spit(root() / "a.txt", "A");
  spit(root() / "b.txt", "B");
  EXPECT_EQ(plat_rename("a.txt", "b.txt"), -1) << "DOS does not rename onto an existing file";
  // On a host that tells case apart B.TXT is a free name, so the target has to be looked up as DOS
  // does.
  EXPECT_EQ(plat_rename("a.txt", "B.TXT"), -1) << "nor onto one of another case";
  EXPECT_EQ(slurp(root() / "b.txt"), "B");
  EXPECT_EQ(plat_rename("missing", "c.txt"), -1);
  // Works only because the refusals above left the source in place.
  EXPECT_EQ(plat_rename("a.txt", "c.txt"), 0);
  EXPECT_EQ(slurp(root() / "c.txt"), "A");
  EXPECT_FALSE(fs::exists(root() / "a.txt"));

  EXPECT_EQ(plat_remove("c.txt"), 0);
  EXPECT_EQ(plat_remove("c.txt"), -1);
  fs::create_directory(root() / "dir");
  // Refused even though the folder is empty.
  EXPECT_EQ(plat_remove("dir"), -1);
  EXPECT_TRUE(fs::exists(root() / "dir"));
}

TEST_F(Dos, FreeSpaceOfTheBootDrive) {
  plat_diskfree_t d{};
  // Drive numbers count from 1, so 1 is A: and 3 is C:, both the boot drive.
  for (int drive : {1, 3}) {
    ASSERT_EQ(plat_getdiskfree(drive, &d), 0) << drive;
    EXPECT_EQ(d.bytes_per_sector, 512u);
    EXPECT_EQ(d.sectors_per_cluster, 8u);
    EXPECT_GT(d.avail_clusters, 0u);
    EXPECT_LE(d.avail_clusters, d.total_clusters);
    // 4096 is 512 bytes times 8 sectors, the cluster size checked above.
    EXPECT_LE(uint64_t(d.avail_clusters) * 4096, 0x7FFFFFFFu) << "DOS reports at most 2 GiB";
  }
  // 0, which DOS takes as the current drive, is refused here like the letters that are not there.
  for (int drive : {0, 2, 4, 26, -1}) EXPECT_EQ(plat_getdiskfree(drive, &d), -1) << drive;
}

// The disk-free override: a disk with 3 clusters (12 KiB) free.
class SmallDisk : public ::testing::Test {
 protected:
  SmallDisk() {
    sim::BoardConfig c;
    c.drive = drive.path();
    // Free space is counted in whole clusters: the 100 bytes over make no fourth one.
    c.disk_free = 3 * 4096 + 100;
    // Built in the body because the configuration has to be filled in first, which is why board is
    // an optional.
    board.emplace(c);
  }
  simtest::TempDir drive;
  std::optional<sim::Board> board;
};

TEST_F(SmallDisk, WritesFailShortWhenTheDiskIsFull) {
  plat_diskfree_t d{};
  ASSERT_EQ(plat_getdiskfree(1, &d), 0);
  EXPECT_EQ(d.avail_clusters, 3u);

  std::string data(10000, 'x');
  plat_file_t* f = plat_fopen("big.bin", "wb");
  // 5000 bytes need two clusters of 4096, with 3192 bytes of the second still unused.
  EXPECT_EQ(plat_fwrite(data.data(), 1, 5000, f), 5000u);  // two clusters
  // The disk holds 12288 bytes and 5000 are taken, so 7288 of the 10000 are written and the count
  // says so.
  EXPECT_EQ(plat_fwrite(data.data(), 1, 10000, f), 3 * 4096u - 5000) << "the rest of the disk";
  EXPECT_EQ(plat_fwrite(data.data(), 1, 1, f), 0u);
  plat_fclose(f);
  EXPECT_EQ(fs::file_size(drive.path() / "big.bin"), 3 * 4096u);
  ASSERT_EQ(plat_getdiskfree(3, &d), 0);
  EXPECT_EQ(d.avail_clusters, 0u);

  // A file written again starts from nothing; a removed one gives its
  // clusters back.
  f = plat_fopen("big.bin", "wb");
  // Opening emptied the file and gave back its three clusters; otherwise these two elements of
  // 4096 bytes would not fit.
  EXPECT_EQ(plat_fwrite(data.data(), 4096, 2, f), 2u);
  plat_fclose(f);
  ASSERT_EQ(plat_getdiskfree(1, &d), 0);
  EXPECT_EQ(d.avail_clusters, 1u);
  EXPECT_EQ(plat_remove("big.bin"), 0);
  ASSERT_EQ(plat_getdiskfree(1, &d), 0);
  EXPECT_EQ(d.avail_clusters, 3u);

  // Text mode counts the CR of every line end, and never writes half of one.
  f = plat_fopen("t.txt", "w");
  EXPECT_EQ(plat_fwrite("a", 1, 1, f), 1u);
  std::string lines(8192, '\n');
  // One byte is taken by the "a", which leaves 12287. A line end needs two bytes, so 6143 fit and
  // the last byte of the disk stays unused.
  EXPECT_EQ(plat_fwrite(lines.data(), 1, lines.size(), f), (3 * 4096u - 1) / 2);
  plat_fclose(f);
  EXPECT_EQ(fs::file_size(drive.path() / "t.txt"), 3 * 4096u - 1);
}

// The drive has no holes: a write after a seek past the end takes clusters
// for the gap as well, and what the disk cannot hold is not written at all.
TEST_F(SmallDisk, AGapPastTheEndTakesClustersToo) {
  sim::Dos& dos = board->dos();
  sim::DosFile* f = dos.open("gap.bin", "w+b");
  ASSERT_NE(f, nullptr);
  // The seek itself succeeds and takes no space; the room is checked when something is written or
  // the file is cut there.
  ASSERT_TRUE(dos.seek(f, 1 << 30, SEEK_SET));
  EXPECT_EQ(dos.write(f, "x", 1, 1), 0u) << "a byte a GiB in, on a disk of 12 KiB";
  EXPECT_EQ(dos.size(f), 0u);
  EXPECT_FALSE(dos.truncate(f)) << "nor is the file made that long by ending it there";
  EXPECT_EQ(dos.size(f), 0u);

  ASSERT_TRUE(dos.seek(f, 2 * 4096 + 10, SEEK_SET));
  EXPECT_EQ(dos.write(f, "x", 1, 1), 1u);
  // Position 8202 and one byte make 8203, which reaches into the third cluster.
  EXPECT_EQ(dos.size(f), 2 * 4096u + 11);
  sim::DiskFree d{};
  ASSERT_EQ(dos.disk_free(3, &d), 0);
  EXPECT_EQ(d.avail_clusters, 0u) << "the gap and the byte take all three clusters";
  ASSERT_TRUE(dos.seek(f, 4 * 4096, SEEK_SET));
  // A length of 16384 would need four clusters. The refusal leaves the file as it was, so the cut
  // to 4096 below works.
  EXPECT_FALSE(dos.truncate(f)) << "a fourth cluster is not there";
  ASSERT_TRUE(dos.seek(f, 4096, SEEK_SET));
  EXPECT_TRUE(dos.truncate(f));
  ASSERT_EQ(dos.disk_free(3, &d), 0);
  // One cluster is kept of the three, so two are free again.
  EXPECT_EQ(d.avail_clusters, 2u);
  EXPECT_EQ(dos.close(f), 0);
  EXPECT_EQ(fs::file_size(drive.path() / "gap.bin"), 4096u);
}

// A file open twice has one length: emptied through one handle, it is
// empty through the other, whose writes then count from there.
TEST_F(SmallDisk, TwoHandlesOnOneFileShareItsLength) {
  sim::Dos& dos = board->dos();
  const std::string data(3 * 4096, 'y');
  sim::DosFile* a = dos.open("two.bin", "w+b");
  ASSERT_EQ(dos.write(a, data.data(), 1, 300), 300u);
  // This mode empties the file as it opens it. The first handle keeps its position of 300 but now
  // sees a length of 0.
  sim::DosFile* b = dos.open("two.bin", "w+b");
  EXPECT_EQ(dos.size(a), 0u);
  // The write starts at 300, past the new end, so the gap counts too: 12288 - 300 = 11988 bytes
  // fit.
  EXPECT_EQ(dos.write(a, data.data(), 1, data.size()), 3 * 4096u - 300) << "from position 300 on a disk of 3 clusters";
  // The second handle is still at position 0, and 5000 bytes from there lie within the 12288 the
  // file now has, so a full disk does not matter.
  EXPECT_EQ(dos.write(b, data.data(), 1, 5000), 5000u) << "inside the file: no new room";
  EXPECT_EQ(dos.close(a), 0);
  EXPECT_EQ(dos.close(b), 0);
  EXPECT_EQ(fs::file_size(drive.path() / "two.bin"), 3 * 4096u);
  sim::DiskFree d{};
  ASSERT_EQ(dos.disk_free(3, &d), 0);
  EXPECT_EQ(d.avail_clusters, 0u);
}

TEST_F(Dos, FileOperationsCountAndCanBeMadeToFail) {
  std::vector<std::pair<sim::FileOp, std::string>> seen;
  uint64_t fail_at = 3;
  // The index counts from 0 and goes up with each operation, whether or not it fails. fail_at is
  // captured by reference, so changing it later picks another operation to stop.
  board.dos().on_file_op([&](sim::FileOp op, uint64_t index, const std::string& name) {
    seen.emplace_back(op, name);
    return index == fail_at ? sim::FileOpVerdict::kFail : sim::FileOpVerdict::kProceed;
  });
  plat_file_t* f = plat_fopen("t.bin", "wb");           // 0
  EXPECT_EQ(plat_fwrite("abc", 1, 3, f), 3u);           // 1
  EXPECT_EQ(plat_fflush(f), 0);                         // 2
  EXPECT_EQ(plat_fwrite("def", 1, 3, f), 0u);           // 3: fails, nothing written
  EXPECT_EQ(plat_fclose(f), 0);                         // 4
  EXPECT_EQ(plat_rename("t.bin", "u.bin"), 0);          // 5
  fail_at = 6;
  EXPECT_EQ(plat_remove("u.bin"), -1);                  // 6: fails
  fail_at = 7;
  EXPECT_EQ(plat_fopen("u.bin", "rb"), nullptr);        // 7: fails
  // Indexes 0 to 7, the three failed operations among them.
  EXPECT_EQ(board.dos().file_ops(), 8u);
  EXPECT_EQ(slurp(root() / "u.bin"), "abc");
  using sim::FileOp;
  std::vector<FileOp> ops;
  for (auto& [op, name] : seen) ops.push_back(op);
  EXPECT_EQ(ops, (std::vector<FileOp>{FileOp::kOpen, FileOp::kWrite, FileOp::kFlush, FileOp::kWrite, FileOp::kClose,
                                      FileOp::kRename, FileOp::kRemove, FileOp::kOpen}));
  // A close carries no name in its call, yet it is reported with the name the file was opened
  // under.
  EXPECT_EQ(seen[4].second, "t.bin");
  // Reads count apart: their own index, none in file_ops().
  std::vector<uint64_t> read_index;
  // Replaces the first handler. Reads have an index of their own starting at 0, so index 1 here is
  // the second read and not the second operation.
  board.dos().on_file_op([&](sim::FileOp op, uint64_t index, const std::string&) {
    if (op == sim::FileOp::kRead) read_index.push_back(index);
    return op == sim::FileOp::kRead && index == 1 ? sim::FileOpVerdict::kFail : sim::FileOpVerdict::kProceed;
  });
  f = plat_fopen("u.bin", "rb");                        // 8
  ASSERT_NE(f, nullptr);
  char got[3] = {};
  EXPECT_EQ(plat_fread(got, 1, 1, f), 1u);             // read 0
  EXPECT_EQ(plat_fread(got + 1, 1, 2, f), 0u);         // read 1: fails, nothing read
  // The failed read did not move the position, so the same two bytes are still to come and "abc"
  // is complete.
  EXPECT_EQ(plat_fread(got + 1, 1, 2, f), 2u);         // read 2
  EXPECT_EQ(std::string(got, 3), "abc");
  EXPECT_EQ(plat_fclose(f), 0);                         // 9
  EXPECT_EQ(read_index, (std::vector<uint64_t>{0, 1, 2}));
  // The eight from before, one open and one close; the three reads are left out.
  EXPECT_EQ(board.dos().file_ops(), 10u);
}

TEST_F(Dos, OutsideProgramsHaveDefaults) {
  EXPECT_EQ(plat_system("rombex.exe w coreboot.rom"), -1) << "no command runs without a handler";
  char name[] = "_zembrio.exe";
  // The argument list ends with a null pointer, as the spawn functions of C libraries expect.
  char* argv[] = {name, nullptr};
  EXPECT_EQ(plat_spawnv(PLAT_P_OVERLAY, "_zembrio.exe", argv), -1) << "a missing program does not start";

  // The length is given, so exactly these three bytes make up the file, as the size=3 in the
  // message confirms.
  spit(root() / "_zembrio.exe", std::string("\x01\x02\xFF", 3));
  testing::internal::CaptureStderr();
  try {
    plat_spawnv(PLAT_P_OVERLAY, "_zembrio.exe", argv);
    // Reached only if the call returns. A program that takes the caller's place leaves by the
    // ProgramEnd exception, here with status 0.
    ADD_FAILURE() << "the program in its place ends the run";
  } catch (const sim::ProgramEnd& end) {
    EXPECT_EQ(end.status, 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "board: start _zembrio.exe size=3 sum=0xE1B73E2A\n");

  try {
    plat_exit(3);
    ADD_FAILURE() << "exit returned";
  } catch (const sim::ProgramEnd& end) {
    EXPECT_EQ(end.status, 3);
  }
}

TEST_F(Dos, OutsideProgramHandlersSeeWhatTheProgramAsked) {
  std::string command;
  // Replaces the default, which answers -1, so the result of plat_system is what this function
  // returns.
  board.dos().system_handler = [&](const std::string& c) {
    command = c;
    return 0;
  };
  std::vector<std::string> args;
  // Gets the name as the program gave it and, apart from that, the host file it was matched to,
  // here in upper case. Returning -1 stands for a failed start, so plat_spawnv returns to its
  // caller and throws nothing.
  board.dos().spawn_handler = [&](int mode, const std::string& n, const fs::path& file, const std::vector<std::string>& a) {
    EXPECT_EQ(mode, PLAT_P_OVERLAY);
    EXPECT_EQ(n, "_zembrio.exe");
    EXPECT_EQ(file, root() / "_ZEMBRIO.EXE");
    args = a;
    return -1;
  };
  int status = -1;
  board.dos().exit_handler = [&](int s) { status = s; };

  EXPECT_EQ(plat_system("rombex.exe w coreboot.rom"), 0);
  EXPECT_EQ(command, "rombex.exe w coreboot.rom");
  spit(root() / "_ZEMBRIO.EXE", "MZ");
  char name[] = "_zembrio.exe";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(plat_spawnv(PLAT_P_OVERLAY, "_zembrio.exe", argv), -1);
  EXPECT_EQ(args, (std::vector<std::string>{"_zembrio.exe"}));
  // The handler is told the status first, but it does not replace the end of the program: the
  // exception still follows.
  EXPECT_THROW(plat_exit(2), sim::ProgramEnd);
  EXPECT_EQ(status, 2);
}

TEST(DosNoDrive, EveryNameIsRefused) {
  // Still needed, as the plat_ calls act on a board; this one is left with its default
  // configuration.
  sim::Board board;  // no boot drive configured
  EXPECT_EQ(plat_fopen("_zembrio.exe", "rb"), nullptr);
  plat_diskfree_t d;
  EXPECT_EQ(plat_getdiskfree(1, &d), -1);
}

TEST(DosDeathTest, ClosingAFileTwiceStopsTheBoard) {
  simtest::TempDir dir;
  sim::BoardConfig c;
  c.drive = dir.path();
  sim::Board board(c);
  plat_file_t* f = plat_fopen("x", "wb");
  ASSERT_NE(f, nullptr);
  plat_fclose(f);
  // gtest runs the statement in a child process, so the exit with code 70 ends only that process,
  // and the text is looked for in its stderr.
  EXPECT_EXIT(plat_fclose(f), ::testing::ExitedWithCode(70), "DOS: close on a file that is not open");
}

}  // namespace
