#include "folder_listings.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sim {
namespace {

// Every change that alters what a folder lists, or whether the path still
// names that folder.
constexpr uint32_t kWatched =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A drive has few folders; a program that makes many gets a fresh start
// (one watch each) rather than an ever longer list.
constexpr size_t kMaxFolders = 64;
constexpr size_t kMaxEntries = 4096;

// Forks so far: a child shares its parent's reports, and whichever reads
// one takes it from the other, so neither may go on trusting them.
std::atomic<unsigned> forks{0};

unsigned fork_count() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return forks.load(std::memory_order_relaxed);
}

bool read_folder(const std::string& dir, FolderListings::Listing* out) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(dirent64) char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || out->size() > kMaxEntries) {
      ok = false;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      out->push_back({std::string(name), e->d_type});
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

FolderListings::~FolderListings() { reset(); }

void FolderListings::reset() {
  listings_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FolderListings::sync() {
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      // The reports can no longer be read: nothing kept can be trusted.
      reset();
      broken_ = true;
      return;
    }
    break;
  }
  if (changed) listings_.clear();
}

const FolderListings::Listing* FolderListings::of(const std::string& dir) {
  if (broken_) return nullptr;
  const unsigned generation = fork_count();
  if (fd_ >= 0 && generation != owner_) reset();
  if (fd_ >= 0) sync();
  if (broken_) return nullptr;
  if (fd_ >= 0) {
    auto it = listings_.find(dir);
    if (it != listings_.end()) return &it->second;
    if (listings_.size() >= kMaxFolders) reset();
  }
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      broken_ = true;
      return nullptr;
    }
    owner_ = generation;
  }
  // Watched first, then read: a change while it is read is reported.
  if (::inotify_add_watch(fd_, dir.c_str(), kWatched) < 0) return nullptr;
  Listing listing;
  if (!read_folder(dir, &listing)) return nullptr;
  return &listings_.emplace(dir, std::move(listing)).first->second;
}

}  // namespace sim
