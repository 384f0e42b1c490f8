// The application's error channel (errmsg, errmsg_exit, the log file) and
// the last-error record.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/common.h"
#include "sim/board/board.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Checks the last-error record, which err_SetMsg fills and the zulio_ getters read, and the
// message stream, which errmsg writes through ERR_outputDevice. Both are process-wide, so state
// can pass from one test to the next. The log tests redirect the stream with err_SetLogFile,
// return it to stderr with err_CloseLogFile, and read the files back through the two helpers here.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixed prefix keeps the names apart from other files in the shared temporary directory. The
// file is not created here, and the caller removes it.
std::filesystem::path temp_path(const char* name) {
  return std::filesystem::path(testing::TempDir()) / (std::string("qbx_errors_") + name);
}

TEST(LastError, RecordsFormattedMessageAndType) {
  // Code 0 and an empty text are the state before any err_SetMsg call in the process, so nothing
  // may record an error earlier.
  EXPECT_EQ(zulio_GetErrCode(), 0);
  EXPECT_STREQ(zulio_GetErrMsg(), "");
  err_SetMsg(7, "%s: port %d is busy", "open", 3);
  EXPECT_EQ(zulio_GetErrCode(), 7);
  EXPECT_STREQ(zulio_GetErrMsg(), "open: port 3 is busy");
  // The getter returns the shared buffer itself, so a pointer kept from an earlier call shows the
  // new text after the next err_SetMsg.
  EXPECT_EQ(zulio_GetErrMsg(), ERR_MsgBuf);
  err_SetMsg(-1, "second");
  EXPECT_EQ(ERR_Type, -1);
  EXPECT_STREQ(ERR_MsgBuf, "second");
}

TEST(LastError, LongMessageIsCutToTheBuffer) {
  std::string longer(2000, 'x');
  err_SetMsg(1, "%s", longer.c_str());
  // One place of the buffer goes to the terminating zero, so ERR_MSGBUF_SIZE - 1 characters of the
  // 2000 survive.
  EXPECT_EQ(std::string(ERR_MsgBuf), std::string(ERR_MSGBUF_SIZE - 1, 'x'));
}

TEST(ErrorChannel, WritesToStandardErrorByDefault) {
  EXPECT_EQ(ERR_outputDevice, stderr);
  CaptureStderr();
  errmsg("%s: %d\n", "count", 42);
  EXPECT_EQ(GetCapturedStderr(), "count: 42\n");
}

TEST(ErrorChannel, NullLogFileSilencesUntilClosed) {
  // Null is a valid request that succeeds: it means no output at all, not a return to stderr.
  EXPECT_TRUE(err_SetLogFile(nullptr));
  EXPECT_EQ(ERR_outputDevice, nullptr);
  CaptureStderr();
  errmsg("dropped\n");
  EXPECT_EQ(GetCapturedStderr(), "");
  err_CloseLogFile();
  EXPECT_EQ(ERR_outputDevice, stderr);
  CaptureStderr();
  errmsg("back\n");
  EXPECT_EQ(GetCapturedStderr(), "back\n");
}

TEST(ErrorChannel, LogFileIsTruncatedAndReceivesTheMessages) {
  auto path = temp_path("log.txt");
  { std::ofstream(path) << "old contents\n"; }
  // The file already holds text, so the exact comparisons below also prove that opening empties it
  // instead of appending.
  ASSERT_TRUE(err_SetLogFile(path.c_str()));
  CaptureStderr();
  errmsg("line %d\n", 1);
  // Each message is flushed at once: the file holds it before the close.
  EXPECT_EQ(read_file(path), "line 1\n");
  errmsg("line %d\n", 2);
  err_CloseLogFile();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(read_file(path), "line 1\nline 2\n");
  EXPECT_EQ(ERR_outputDevice, stderr);
  std::filesystem::remove(path);
}

TEST(ErrorChannel, SwitchingLogFilesClosesThePreviousOne) {
  auto first = temp_path("first.txt");
  auto second = temp_path("second.txt");
  ASSERT_TRUE(err_SetLogFile(first.c_str()));
  errmsg("a\n");
  // No err_CloseLogFile comes between the two calls; the switch alone must end writing to the
  // first file.
  ASSERT_TRUE(err_SetLogFile(second.c_str()));
  errmsg("b\n");
  err_CloseLogFile();
  EXPECT_EQ(read_file(first), "a\n");
  EXPECT_EQ(read_file(second), "b\n");
  std::filesystem::remove(first);
  std::filesystem::remove(second);
}

TEST(ErrorChannel, UncreatableLogFileFallsBackToStandardError) {
  // The parent directory does not exist, so the file cannot be created.
  auto path = temp_path("no_such_dir") / "log.txt";
  EXPECT_FALSE(err_SetLogFile(path.c_str()));
  EXPECT_EQ(ERR_outputDevice, stderr);
  CaptureStderr();
  errmsg("still here\n");
  EXPECT_EQ(GetCapturedStderr(), "still here\n");
}

TEST(ErrorChannel, ErrmsgExitPrintsThenEndsWithStatus2) {
  // With a board present, ending the program arrives as a sim::ProgramEnd exception, which lets
  // the test outlive errmsg_exit and read the status.
  sim::Board board;
  CaptureStderr();
  try {
    errmsg_exit("%s: fatal\n", "main");
    ADD_FAILURE() << "errmsg_exit returned";
  } catch (const sim::ProgramEnd& end) {
    EXPECT_EQ(end.status, 2);
  }
  EXPECT_EQ(GetCapturedStderr(), "main: fatal\n");
}

TEST(ErrorChannel, ErrmsgExitWithNullDevicePrintsNothing) {
  sim::Board board;
  // Silencing the stream drops the text but must not stop the exit, which still carries status 2.
  err_SetLogFile(nullptr);
  CaptureStderr();
  try {
    errmsg_exit("never seen\n");
    ADD_FAILURE() << "errmsg_exit returned";
  } catch (const sim::ProgramEnd& end) {
    EXPECT_EQ(end.status, 2);
  }
  EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
