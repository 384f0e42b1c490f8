/*
 * Spawns a child process with its stdout and stderr on non-blocking pipes and collects what it
 * writes. No thread reads them: output moves only while a caller is inside wait_for_line() or
 * wait(), which call pump() in slices of up to 20 ms and then ask waitpid() whether the child has
 * ended. Once reaped_ is set, the pid is neither signalled nor waited for again. Stdout is kept as
 * one string, stderr as complete lines plus an unfinished rest.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qbxload::testing {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stdin_path) {
  int out[2], err[2];
  // The pipe ends close on exec; the copies that dup2 puts on 1 and 2 do not, so the child holds
  // just those.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_store = {program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // These pointers lead into argv_store, so they are taken only once it has stopped growing.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // posix_spawn returns its error number, so the message uses rc and not errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (!reaped_) kill_now();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ChildProcess::signal(int sig) {
  // kill() with pid -1 would reach every process it may signal, and a reaped pid may belong to
  // another process by now.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void ChildProcess::kill_now() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
  }
}

bool ChildProcess::pump(int ms) {
  pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int n = ::poll(p, 2, ms);
  if (n <= 0) return false;
  bool got = false;
  char buf[4096];
  if (p[0].revents) {
    ssize_t r;
    while ((r = ::read(out_fd_, buf, sizeof buf)) > 0) {
      out_.append(buf, static_cast<std::size_t>(r));
      got = true;
    }
  }
  if (p[1].revents) {
    ssize_t r;
    while ((r = ::read(err_fd_, buf, sizeof buf)) > 0) {
      err_partial_.append(buf, static_cast<std::size_t>(r));
      got = true;
    }
    std::size_t nl;
    // With "ab" held over and "c\nde" just read, "abc" becomes a line and "de" waits for its
    // newline.
    while ((nl = err_partial_.find('\n')) != std::string::npos) {
      err_lines_.push_back(err_partial_.substr(0, nl));
      err_partial_.erase(0, nl + 1);
    }
  }
  return got;
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout,
                                                       std::size_t from) {
  const auto deadline = Clock::now() + timeout;
  std::size_t seen = from;
  for (;;) {
    for (; seen < err_lines_.size(); ++seen)
      if (err_lines_[seen].rfind(prefix, 0) == 0) return err_lines_[seen];
    if (Clock::now() >= deadline) return std::nullopt;
    if (!pump(20) && reaped_) return std::nullopt;
    if (!reaped_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
        // Output written just before the exit may still be in the pipes; it is drained here and
        // searched in the next round.
        while (pump(0)) {
        }
      }
    }
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    pump(20);
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
      break;
    }
    if (Clock::now() >= deadline) {
      kill_now();
      return std::nullopt;
    }
  }
  while (pump(0)) {
  }
  // A last line without a newline counts as a line only here, after the pipes are drained.
  if (!err_partial_.empty()) {
    err_lines_.push_back(err_partial_);
    err_partial_.clear();
  }
  return status_;
}

std::string ChildProcess::err_text() const {
  std::string all;
  for (const auto& l : err_lines_) all += l + "\n";
  return all + err_partial_;
}

}  // namespace qbxload::testing
