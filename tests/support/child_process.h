// A program started for a test, with its standard error (and output) read
// line by line as it runs, and a bounded wait for its end: a child that
// hangs is killed and reported, never waited for for ever.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qbxload::testing {

class ChildProcess {
 public:
  // Starts `program` with `args`; stdin is `stdin_path` (/dev/null unless given).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& stdin_path = "/dev/null");
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to `timeout` for a line of stderr that starts with `prefix`,
  // looking from line `from` of err_lines() on; returns the whole line.
  // Lines read on the way are kept in err_lines().
  std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout,
                                           std::size_t from = 0);

  // Waits up to `timeout` for the end; the exit status, or nothing when it
  // had to be killed (or died of a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);

  void kill_now();
  void signal(int sig);  // e.g. SIGINT, as a Ctrl-C at a terminal
  const std::vector<std::string>& err_lines() const { return err_lines_; }
  const std::string& out() const { return out_; }
  std::string err_text() const;  // all stderr lines, for failure messages
  pid_t pid() const { return pid_; }

 private:
  // Reads what is waiting on both pipes, waiting up to `ms` for some.
  bool pump(int ms);

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_partial_;
  std::vector<std::string> err_lines_;
  std::optional<int> status_;
  bool reaped_ = false;
};

}  // namespace qbxload::testing
