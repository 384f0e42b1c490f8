// The runtime's streams over a fake set of DOS handles: CR LF in text
// streams, buffering and when it reaches DOS, short writes of a full disk,
// line reads across the buffer's edge, and pointers that are no stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dos_io.h"
#include "rt_stdio.h"

namespace {

// DOS as the streams see it: files by name, open handles with a position,
// every write counted, and a disk that may run full.
struct FakeDos {
  std::map<std::string, std::string> disk;
  std::map<int, std::pair<std::string, size_t>> open;  // handle -> name, read position
  std::vector<size_t> writes;                          // bytes asked of each DOS write
  int commits = 0;
  size_t room = SIZE_MAX;
  int next = 5;
};
FakeDos dos;

std::string& contents(int h) {
  static std::string none;
  if (h == 1) return dos.disk["<stdout>"];
  if (h == 2) return dos.disk["<stderr>"];
  auto it = dos.open.find(h);
  return it == dos.open.end() ? none : dos.disk[it->second.first];
}

}  // namespace

extern "C" {
int qbx_dos_open(const char* name, int writing) {
  if (!writing && !dos.disk.count(name)) return -1;
  if (writing) dos.disk[name].clear();
  int h = dos.next++;
  dos.open[h] = {name, 0};
  return h;
}
long qbx_dos_read(int h, void* dst, size_t n) {
  auto it = dos.open.find(h);
  if (it == dos.open.end()) return -1;
  const std::string& d = dos.disk[it->second.first];
  size_t& pos = it->second.second;
  size_t k = std::min(n, d.size() - pos);
  std::memcpy(dst, d.data() + pos, k);
  pos += k;
  return long(k);
}
long qbx_dos_write(int h, const void* src, size_t n) {
  dos.writes.push_back(n);
  if (h != 1 && h != 2 && !dos.open.count(h)) return -1;
  size_t k = std::min(n, dos.room);
  dos.room -= k;
  contents(h).append(static_cast<const char*>(src), k);
  return long(k);
}
int qbx_dos_close(int h) { return dos.open.erase(h) ? 0 : -1; }
int qbx_dos_commit(int h) {
  ++dos.commits;
  return dos.open.count(h) ? 0 : -1;
}
}

namespace {

#define RT_STDOUT (&qbx_rt_qbx_stdout_file)
#define RT_STDERR (&qbx_rt_qbx_stderr_file)

class DosStdio : public ::testing::Test {
 protected:
  void SetUp() override { dos = FakeDos{}; }
};

TEST_F(DosStdio, TextStreamsWriteCrLfBinaryOnesAsTheyAre) {
  auto* t = qbx_rt_fopen("T.TXT", "w");
  auto* b = qbx_rt_fopen("B.BIN", "wb");
  ASSERT_TRUE(t && b);
  EXPECT_EQ(qbx_rt_fputs("one\ntwo\n", t), 0);
  EXPECT_EQ(qbx_rt_fprintf(t, "%s=%d\n", "n", 7), 4);
  EXPECT_EQ(qbx_rt_fwrite("a\nb", 1, 3, b), 3u);
  EXPECT_EQ(qbx_rt_fclose(t), 0);
  EXPECT_EQ(qbx_rt_fclose(b), 0);
  EXPECT_EQ(dos.disk["T.TXT"], "one\r\ntwo\r\nn=7\r\n");
  EXPECT_EQ(dos.disk["B.BIN"], "a\nb");
}

TEST_F(DosStdio, FilesReachDosWhenTheBufferFillsAndAtFflushWhichCommits) {
  auto* f = qbx_rt_fopen("F.BIN", "wb");
  ASSERT_TRUE(f);
  std::string chunk(100, 'x');
  for (int i = 0; i < 5; ++i) qbx_rt_fwrite(chunk.data(), 1, chunk.size(), f);
  EXPECT_TRUE(dos.writes.empty()) << "500 bytes fit the buffer";
  qbx_rt_fwrite(chunk.data(), 1, chunk.size(), f);
  EXPECT_EQ(dos.writes, (std::vector<size_t>{512}));
  EXPECT_EQ(qbx_rt_fflush(f), 0);
  EXPECT_EQ(dos.writes.back(), 88u);
  EXPECT_EQ(dos.commits, 1);
  EXPECT_EQ(dos.disk["F.BIN"].size(), 600u);
  // A big binary write goes to DOS at once, in one call.
  std::string big(5000, 'y');
  EXPECT_EQ(qbx_rt_fwrite(big.data(), 1, big.size(), f), big.size());
  EXPECT_EQ(dos.writes.back(), 5000u);
  EXPECT_EQ(qbx_rt_fclose(f), 0);
  EXPECT_EQ(dos.disk["F.BIN"].size(), 5600u);
}

TEST_F(DosStdio, AFullDiskIsAnErrorOfFlushAndClose) {
  auto* f = qbx_rt_fopen("F.BIN", "wb");
  ASSERT_TRUE(f);
  dos.room = 300;
  std::string data(400, 'z');
  EXPECT_EQ(qbx_rt_fwrite(data.data(), 1, data.size(), f), data.size());  // buffered
  EXPECT_EQ(qbx_rt_fflush(f), QBX_EOF);
  EXPECT_EQ(qbx_rt_ferror(f), 1);
  EXPECT_EQ(qbx_rt_fwrite("more", 1, 4, f), 0u) << "no writes after an error";
  EXPECT_EQ(qbx_rt_fclose(f), QBX_EOF);
  // A big write that DOS takes only in part reports what went out.
  auto* g = qbx_rt_fopen("G.BIN", "wb");
  dos.room = 1000;
  std::string big(3000, 'w');
  EXPECT_EQ(qbx_rt_fwrite(big.data(), 1, big.size(), g), 1000u);
  EXPECT_EQ(qbx_rt_fwrite(big.data(), 1000, 3, g), 0u);
  qbx_rt_fclose(g);
}

TEST_F(DosStdio, TextLinesReadCrLfAsLfAcrossTheBuffersEdge) {
  // The CR LF of the first line straddles the 512-byte buffer.
  std::string first(510, 'a');
  dos.disk["L.TXT"] = first + "\r\n" + "lone\rcr\r\n" + "last";
  auto* f = qbx_rt_fopen("L.TXT", "r");
  ASSERT_TRUE(f);
  char line[600];
  ASSERT_TRUE(qbx_rt_fgets(line, sizeof line, f));
  EXPECT_EQ(std::string(line), first + "\n");
  ASSERT_TRUE(qbx_rt_fgets(line, sizeof line, f));
  EXPECT_EQ(std::string(line), "lone\rcr\n");  // a CR alone stays
  ASSERT_TRUE(qbx_rt_fgets(line, sizeof line, f));
  EXPECT_STREQ(line, "last");
  EXPECT_EQ(qbx_rt_fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(qbx_rt_feof(f), 1);
  qbx_rt_fclose(f);
  // A line longer than the room comes in pieces, each terminated.
  dos.disk["S.TXT"] = "abcdef\n";
  f = qbx_rt_fopen("S.TXT", "r");
  ASSERT_TRUE(qbx_rt_fgets(line, 4, f));
  EXPECT_STREQ(line, "abc");
  ASSERT_TRUE(qbx_rt_fgets(line, 4, f));
  EXPECT_STREQ(line, "def");
  ASSERT_TRUE(qbx_rt_fgets(line, 4, f));
  EXPECT_STREQ(line, "\n");
  EXPECT_EQ(qbx_rt_fgets(line, 0, f), nullptr);
  qbx_rt_fclose(f);
}

TEST_F(DosStdio, BinaryReadsTakeEveryByteAcrossBufferAndDirectReads) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += char(i * 7);
  dos.disk["D.BIN"] = data;
  auto* f = qbx_rt_fopen("D.BIN", "rb");
  ASSERT_TRUE(f);
  std::string got(3000, '\0');
  EXPECT_EQ(qbx_rt_fread(got.data(), 1, 10, f), 10u);
  EXPECT_EQ(qbx_rt_fread(got.data() + 10, 1, 2000, f), 2000u);
  EXPECT_EQ(qbx_rt_fread(got.data() + 2010, 1, 1000, f), 990u);
  EXPECT_EQ(got, data);
  char one;
  EXPECT_EQ(qbx_rt_fread(&one, 1, 1, f), 0u);
  qbx_rt_fclose(f);
}

TEST_F(DosStdio, OnlyTheFourModesAndRealStreamsAreTaken) {
  dos.disk["X"] = "x";
  for (const char* mode : {"a", "r+", "w+", "ab", "", "rw", "wbx"}) EXPECT_EQ(qbx_rt_fopen("X", mode), nullptr) << mode;
  EXPECT_EQ(qbx_rt_fopen("MISSING", "rb"), nullptr);
  EXPECT_EQ(qbx_rt_fopen(nullptr, "rb"), nullptr);
  // Twelve at a time; a closed one makes room.
  std::vector<qbx_file*> open;
  while (qbx_file* f = qbx_rt_fopen("X", "rb")) open.push_back(f);
  EXPECT_EQ(open.size(), size_t(QBX_OPEN_MAX));
  qbx_rt_fclose(open.back());
  open.pop_back();
  qbx_file* again = qbx_rt_fopen("X", "rb");
  EXPECT_NE(again, nullptr);
  open.push_back(again);
  for (qbx_file* f : open) EXPECT_EQ(qbx_rt_fclose(f), 0);
  // A closed stream, or memory that never was one, is refused.
  EXPECT_EQ(qbx_rt_fclose(open[0]), QBX_EOF);
  alignas(16) unsigned char junk[1024] = {};
  auto* fake = reinterpret_cast<qbx_file*>(junk);
  EXPECT_EQ(qbx_rt_fwrite("a", 1, 1, fake), 0u);
  EXPECT_EQ(qbx_rt_fputs("a", fake), QBX_EOF);
  EXPECT_EQ(qbx_rt_fprintf(fake, "a"), -1);
  EXPECT_EQ(qbx_rt_fflush(fake), QBX_EOF);
  char line[8];
  EXPECT_EQ(qbx_rt_fgets(line, sizeof line, fake), nullptr);
  EXPECT_TRUE(dos.writes.empty());
}

TEST_F(DosStdio, StdoutGoesOutByLineStderrByCall) {
  qbx_rt_printf("no line yet");
  EXPECT_TRUE(dos.writes.empty());
  qbx_rt_printf(" %d\n", 1);
  EXPECT_EQ(dos.disk["<stdout>"], "no line yet 1\r\n");
  size_t before = dos.writes.size();
  qbx_rt_fprintf(RT_STDERR, "%s: %s!\n", "usb_Init", "fail to init I/O access system");
  EXPECT_EQ(dos.writes.size(), before + 1) << "one DOS write per message";
  EXPECT_EQ(dos.disk["<stderr>"], "usb_Init: fail to init I/O access system!\r\n");
  qbx_rt_fputc('x', RT_STDERR);
  EXPECT_EQ(dos.disk["<stderr>"].back(), 'x');
  // The standard streams stay open for the runtime's own messages.
  EXPECT_EQ(qbx_rt_fclose(RT_STDERR), 0);
  EXPECT_EQ(qbx_rt_fputs("still\n", RT_STDERR), 0);
  EXPECT_EQ(qbx_rt_fflush(nullptr), 0);
}

}  // namespace
