// The entries of the drive's folders, read once and kept while the host
// reports no change to them. A name looked up on the drive is most often one
// that is not there, and finding that out takes a read of its whole folder;
// kept listings answer the same without reading it again.
//
// The host tells of every change through inotify: an entry created, removed
// or renamed in a kept folder, its attributes, the folder itself moved or
// removed. Any report drops every listing, so that a folder reached through
// one that changed is read again too. The watch is set before the folder is
// read, so a change during the read is reported as well. Where the host
// offers no watch (its limit reached, say), nothing is kept and every look
// reads the folder, as without this.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sim {

class FolderListings {
 public:
  struct Entry {
    std::string name;
    unsigned char type;  // as the folder lists it (DT_*; DT_UNKNOWN when it does not say)
  };
  using Listing = std::vector<Entry>;  // in the folder's own order, without "." and ".."

  FolderListings() = default;
  ~FolderListings();
  FolderListings(const FolderListings&) = delete;
  FolderListings& operator=(const FolderListings&) = delete;

  // The entries of folder `dir` as they are now, or nullptr when the folder
  // cannot be read or watched (the caller then reads it itself). Valid
  // until the next call.
  const Listing* of(const std::string& dir);

  // Listings kept now, for tests.
  size_t kept() const { return listings_.size(); }

 private:
  // Drops every listing when the host reported a change since the last look.
  void sync();
  void reset();

  int fd_ = -1;
  unsigned owner_ = 0;   // the process's forks when fd_ was made: a child starts afresh
  bool broken_ = false;  // no reports to be had: keep nothing
  std::unordered_map<std::string, Listing> listings_;
};

}  // namespace sim
