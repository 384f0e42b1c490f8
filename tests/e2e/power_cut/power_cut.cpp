/*
 * Throws PowerLoss out of a file operation of the simulated board and afterwards shortens the
 * files that were open for writing. The hook logs each operation and, one call later, updates the
 * flushed sizes that settle_drive uses once the board is gone. Separately, in_child runs a
 * function in a forked process and brings its bytes back through a pipe.
 */
#include "power_cut.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

namespace power_cut {

namespace fs = std::filesystem;

PowerCut::PowerCut(sim::board_program::BootBoard& bb, uint64_t cut_before) : bb_(bb), cut_before_(cut_before) {
  // The hook keeps this object's address, so the object must stay in place while the board can
  // still do file operations.
  bb_.set_file_fault([this](sim::FileOp op, uint64_t index, const std::string& name) {
    return before(op, index, name);
  });
}

uint64_t PowerCut::disk_size(const std::string& name) const {
  auto p = bb_.board().dos().resolve(name);
  std::error_code ec;
  if (!p) return 0;
  auto n = fs::file_size(*p, ec);
  return ec ? 0 : n;
}

// The hook runs before each operation: the one before it has completed by
// now, and what it left on the drive can be looked at.
void PowerCut::note_previous() {
  if (ops_.empty()) return;
  const OpRecord& prev = ops_.back();
  switch (prev.op) {
    case sim::FileOp::kWrite:
      if (!open_written_.count(prev.name)) {
        auto p = bb_.board().dos().resolve(prev.name);
        if (p) open_written_[prev.name] = Written{*p, 0};
      }
      break;
    case sim::FileOp::kFlush:
      if (auto it = open_written_.find(prev.name); it != open_written_.end())
        it->second.flushed = disk_size(prev.name);
      break;
    case sim::FileOp::kClose:
      open_written_.erase(prev.name);
      break;
    default: break;
  }
}

sim::FileOpVerdict PowerCut::before(sim::FileOp op, uint64_t index, const std::string& name) {
  // Reads count apart and change nothing on the drive: the cuts fall
  // between the operations that do.
  if (op == sim::FileOp::kRead) return sim::FileOpVerdict::kProceed;
  note_previous();
  // With cut_before_ 3, operations 0 to 2 are logged and the fourth throws. The flag lets
  // operations after the throw pass.
  if (index >= cut_before_ && !cut_) {
    cut_ = true;
    throw PowerLoss{};
  }
  auto wall = std::chrono::steady_clock::now().time_since_epoch();
  ops_.push_back({op, name, bb_.machine().now(),
                  uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count())});
  return sim::FileOpVerdict::kProceed;
}

void PowerCut::settle_drive(DriveModel model) const {
  if (!cut_) return;
  for (const auto& [name, w] : open_written_) {
    std::error_code ec;
    if (!fs::exists(w.path, ec)) continue;
    uint64_t keep = model == DriveModel::kKeepFlushed ? w.flushed : 0;
    // Only shrinks: with 8192 bytes flushed and 10000 on disk, kKeepFlushed leaves 8192 and
    // kLoseOpenFiles an empty file.
    if (fs::file_size(w.path, ec) > keep) fs::resize_file(w.path, keep, ec);
  }
}

std::optional<std::vector<uint8_t>> in_child(const std::function<std::vector<uint8_t>()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  // Text still buffered at the fork would be printed by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    int status = 0;
    try {
      std::vector<uint8_t> out = fn();
      size_t off = 0;
      while (off < out.size()) {
        ssize_t n = write(fds[1], out.data() + off, out.size() - off);
        if (n <= 0) break;
        off += size_t(n);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      status = 3;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Skips the exit handlers and static destructors inherited from the parent.
    _exit(status);
  }
  // While the parent holds a write end, read never reports the end.
  close(fds[1]);
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  // Drained before waitpid, since a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

}  // namespace power_cut
