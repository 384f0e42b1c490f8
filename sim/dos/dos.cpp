#include "dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace fs = std::filesystem;

namespace sim {

class DosFile {
 public:
  std::string name;       // as the program gave it
  std::FILE* fp = nullptr;
  bool text = false;      // CR LF on disk is LF in the program
  bool writing = false;   // opened for writing ("wb", "w", "r+b", "w+b")
  bool reading = false;   // opened for reading ("rb", "r", "r+b", "w+b")
  bool wrote_last = false;  // stdio needs a seek between a write and a read
  // The file's length as DOS counts it (for files being written): one
  // count for every handle on the same file, so that a file emptied or
  // written through one handle has that length through the others too.
  std::shared_ptr<uint64_t> size = std::make_shared<uint64_t>(0);
  dev_t dev = 0;
  ino_t ino = 0;

  // A stream open both ways must be repositioned when the direction changes.
  void turn(bool to_write) {
    if (reading && writing && wrote_last != to_write) std::fseek(fp, 0, SEEK_CUR);
    wrote_last = to_write;
  }

  int getc_text() {
    int c = std::getc(fp);
    if (text && c == '\r') {
      int next = std::getc(fp);
      if (next == '\n') return '\n';
      if (next != EOF) std::ungetc(next, fp);
    }
    return c;
  }
};

const char* file_op_name(FileOp op) {
  switch (op) {
    case FileOp::kOpen: return "open";
    case FileOp::kWrite: return "write";
    case FileOp::kFlush: return "flush";
    case FileOp::kClose: return "close";
    case FileOp::kRemove: return "remove";
    case FileOp::kRename: return "rename";
    case FileOp::kRead: return "read";
  }
  return "?";
}

// ------------------------------------------------------------ names ------
namespace {


bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (dos_upper(a[i]) != dos_upper(b[i])) return false;
  return true;
}

// Characters no DOS file name may hold: control characters and space,
// wildcards and the characters DOS keeps as separators (the table of
// INT 21h 6505h). The dot between name and extension is dealt with before.
bool forbidden(unsigned char c) { return c <= 0x20 || std::strchr(".\"/\\[]:|<>+=;,*?", c) != nullptr; }

// The 8.3 form DOS makes of one component of a name: the name cut to 8
// characters and the extension to 3. Case is left as given: DOS matches
// names without regard to it (see resolve). Nothing when DOS refuses the
// name: no name before the dot, a second dot, a character DOS does not
// allow.
std::optional<std::string> short_name(std::string_view c) {
  size_t dot = c.find('.');
  std::string_view base = c.substr(0, dot), ext = dot == std::string_view::npos ? "" : c.substr(dot + 1);
  if (base.empty() || ext.find('.') != std::string_view::npos) return std::nullopt;
  for (unsigned char ch : base)
    if (forbidden(ch)) return std::nullopt;
  for (unsigned char ch : ext)
    if (forbidden(ch)) return std::nullopt;
  std::string out;
  out = base.substr(0, 8);
  if (!ext.empty()) {
    out += '.';
    out += ext.substr(0, 3);
  }
  return out;
}

// DOS sends these names to its character devices, in any directory and
// with any extension.
bool device_name(std::string_view component) {
  std::string base;
  for (char c : component.substr(0, component.find('.'))) base += dos_upper(c);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const char* kDevices[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$"};
  for (const char* d : kDevices)
    if (base == d) return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

bool inside(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return q != p.end();  // the root itself is not a file of the drive
}

// An open folder, closed when it goes.
class Dirfd {
 public:
  explicit Dirfd(int fd = -1) : fd_(fd) {}
  ~Dirfd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Dirfd(Dirfd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Dirfd& operator=(Dirfd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The folder that holds `p` (a resolved path inside `root`), reached from
// the root one folder at a time without following any link: a link put in
// place after the name was resolved cannot lead outside.
Dirfd open_parent(const fs::path& root, const fs::path& p, std::string* leaf) {
  fs::path rel = p.lexically_relative(root);
  Dirfd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> parts;
  for (const fs::path& c : rel) parts.push_back(c.string());
  if (!dir.ok() || parts.empty()) return Dirfd();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Dirfd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return Dirfd();
    dir = std::move(next);
  }
  *leaf = parts.back();
  return dir;
}

// A descriptor of the regular file at `path` inside `root` (no link
// followed), or -1.
int open_regular(const fs::path& root, const std::optional<fs::path>& path) {
  std::string leaf;
  Dirfd dir = path ? open_parent(root, *path, &leaf) : Dirfd();
  int fd = dir.ok() ? ::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

std::optional<std::vector<std::string>> split_dos_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string_view rest = name;
  if (name.size() >= 2 && name[1] == ':') {
    char drive = dos_upper(name[0]);
    if (drive != 'A' && drive != 'C') return std::nullopt;  // only the boot drive
    rest = name.substr(2);
  } else if (name[0] == '/') {
    return std::nullopt;  // a host path, not a DOS name
  }
  if (rest.size() >= 2 && (rest[0] == '\\' || rest[0] == '/') && (rest[1] == '\\' || rest[1] == '/'))
    return std::nullopt;  // a network name
  if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) rest.remove_prefix(1);  // the drive's root

  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view c = rest.substr(start, end - start);
    if (c.empty()) return std::nullopt;  // "A:", "X\\", "A\\\\B"
    if (c == ".") {
    } else if (c == "..") {
      if (parts.empty()) return std::nullopt;  // above the root
      parts.pop_back();
    } else {
      std::optional<std::string> short_form = short_name(c);
      if (!short_form || device_name(*short_form)) return std::nullopt;
      parts.push_back(std::move(*short_form));
    }
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

Dos::Dos(fs::path drive, std::optional<uint64_t> disk_free) {
  if (!drive.empty()) {
    std::error_code ec;
    root_ = fs::canonical(drive, ec);
    if (ec || !fs::is_directory(root_)) {
      std::fprintf(stderr, "board: the boot drive %s is not a folder\n", drive.string().c_str());
      std::exit(2);
    }
  }
  if (disk_free) free_clusters_ = *disk_free / kCluster;
}

Dos::~Dos() {
  for (auto& [p, f] : files_)
    if (f->fp) std::fclose(f->fp);
}

namespace {

// The entry of folder `dir` whose name equals `c` without regard to case
// (the first one the folder lists), or nothing; `*type` is its type as the
// folder lists it (DT_UNKNOWN when the file system does not say). Read with
// a buffer on the stack: a name looked up is most often one that is not
// there, and then the whole folder is read.
std::optional<std::string> find_any_case(const fs::path& dir, const std::string& c, unsigned char* type) {
  Dirfd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.ok()) return std::nullopt;
  alignas(dirent64) char buf[4096];
  for (;;) {
    const ssize_t n = ::getdents64(d.get(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || !iequals(name, c)) continue;
      *type = e->d_type;
      return std::string(name);
    }
  }
}

// The type of an entry as its folder lists it, as a look at the entry itself
// gives it.
fs::file_type listed_type(unsigned char type) {
  switch (type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_BLK: return fs::file_type::block;
    case DT_CHR: return fs::file_type::character;
    case DT_FIFO: return fs::file_type::fifo;
    case DT_SOCK: return fs::file_type::socket;
    default: return fs::file_type::unknown;
  }
}

}  // namespace

std::optional<fs::path> Dos::resolve(std::string_view name) const { return resolve(name, nullptr); }

std::optional<fs::path> Dos::resolve(std::string_view name, bool* missing) const {
  if (missing) *missing = false;
  if (root_.empty()) return std::nullopt;
  auto parts = split_dos_name(name);
  if (!parts) return std::nullopt;
  // DOS matches names without regard to case: an existing entry of another
  // case is that file; a new one takes the case as given. The path is built
  // as a string (a path object per step costs more than the look-ups).
  std::string p = root_.native();
  auto join = [](std::string base, std::string_view c) {
    if (base.empty() || base.back() != '/') base += '/';
    base += c;
    return base;
  };
  // The root is canonical and the parts are plain names: while no part is a
  // link (or unknown), the path is its own canonical form, and the costly
  // walk that resolves links can be left out.
  bool plain = true;
  bool in_folder = true;  // every part before the current one is a folder
  bool found = false;     // the current part is there
  std::error_code ec;
  for (size_t i = 0; i < parts->size(); ++i) {
    const std::string& c = (*parts)[i];
    const bool last = i + 1 == parts->size();
    if (i > 0) in_folder = in_folder && found;
    std::string exact = join(p, c);
    // A folder reached through real folders only: its kept entries say what
    // a look at the name and then a read of the folder would.
    const FolderListings::Listing* listing = plain && in_folder ? listings_.of(p) : nullptr;
    const FolderListings::Entry* same = nullptr;  // the name as given
    const FolderListings::Entry* other = nullptr;  // the first of another case
    if (listing) {
      for (const auto& e : *listing) {
        if (e.name == c) {
          same = &e;
          break;
        }
        if (!other && iequals(e.name, c)) other = &e;
      }
    }
    fs::file_type t = fs::file_type::not_found;
    if (!listing) {
      t = fs::symlink_status(exact, ec).type();
    } else if (same) {
      t = same->type == DT_UNKNOWN ? fs::symlink_status(exact, ec).type() : listed_type(same->type);
    }
    if (t != fs::file_type::not_found) {
      if (t == fs::file_type::symlink || t == fs::file_type::none || t == fs::file_type::unknown) plain = false;
      found = t == fs::file_type::directory || last;
      p = std::move(exact);
      continue;
    }
    std::optional<std::string> match;
    unsigned char type = DT_UNKNOWN;
    if (listing) {
      if (other) {
        match = other->name;
        type = other->type;
      }
    } else {
      match = find_any_case(p, c, &type);
    }
    if (match) {
      if (type != DT_REG && type != DT_DIR) plain = false;
      found = type == DT_DIR || last;
      p = join(std::move(p), *match);
    } else {
      found = false;
      p = std::move(exact);
    }
  }
  if (plain) {
    // A name whose folder is there and whose file is not: known without
    // looking again.
    if (missing) *missing = in_folder && !found;
    return fs::path(std::move(p));
  }
  // A link inside the drive must not lead out of it.
  fs::path real = fs::weakly_canonical(fs::path(p), ec);
  if (ec || !inside(real, root_)) return std::nullopt;
  return real;
}

bool Dos::proceed(FileOp op, const std::string& name) {
  uint64_t index = op == FileOp::kRead ? reads_++ : ops_++;
  if (!on_op_) return true;
  const FileOpVerdict v = on_op_(op, index, name);
  if (v == FileOpVerdict::kProceed) return true;
  static constexpr uint8_t kCodes[] = {0, 0, 0x02, 0x00, 0x08};  // by verdict
  if (v != FileOpVerdict::kFail && op != FileOp::kClose) {
    const bool on_a = name.size() >= 2 && name[1] == ':' && dos_upper(name[0]) == 'A';
    critical_ = CriticalError{kCodes[int(v)], uint8_t(on_a ? 0 : 2), op != FileOp::kOpen && op != FileOp::kRead};
  }
  return false;
}

DosFile* Dos::checked(DosFile* f, const char* what) {
  if (!f) return nullptr;
  if (!files_.count(f)) {
    char why[96];
    std::snprintf(why, sizeof why, "DOS: %s on a file that is not open (%p)", what, static_cast<void*>(f));
    Machine::current().halt(why);
  }
  return f;
}

namespace {
uint64_t clusters_of(uint64_t bytes) { return (bytes + Dos::kCluster - 1) / Dos::kCluster; }
}  // namespace

void Dos::give_back(uint64_t bytes_on_disk) {
  if (free_clusters_) *free_clusters_ += clusters_of(bytes_on_disk);
}

std::optional<uint64_t> Dos::free_bytes() const {
  if (!free_clusters_) return std::nullopt;
  return *free_clusters_ * kCluster;
}

void Dos::set_free_bytes(std::optional<uint64_t> bytes) {
  free_clusters_.reset();
  if (bytes) free_clusters_ = *bytes / kCluster;
}

// ------------------------------------------------------------ files ------
DosFile* Dos::open(const char* name, const char* mode) {
  if (!name || !mode) return nullptr;
  std::string m = mode;
  // "r+b" opens an existing file both ways, "w+b" creates or empties one
  // for both (DOS's handle calls open files that way).
  bool both = m == "r+b" || m == "w+b";
  bool create = m == "wb" || m == "w" || m == "w+b";
  bool writing = create || both;
  bool reading = !create || both;
  bool text = m == "r" || m == "w";
  if (!writing && m != "rb" && m != "r") {
    errno = EINVAL;
    return nullptr;
  }
  if (!proceed(FileOp::kOpen, name)) {
    errno = EIO;
    return nullptr;
  }
  bool missing = false;
  auto path = resolve(name, &missing);
  if (!path || (missing && !create)) {
    errno = ENOENT;
    return nullptr;
  }
  // Never follow a link (the path is already resolved), never block on a
  // FIFO, and take nothing but a regular file.
  int flags = (both ? O_RDWR : writing ? O_WRONLY : O_RDONLY) | (create ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC |
              O_NONBLOCK;
  std::string leaf;
  Dirfd dir = open_parent(root_, *path, &leaf);
  int fd = dir.ok() ? ::openat(dir.get(), leaf.c_str(), flags, 0644) : -1;
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return nullptr;
  }
  // Another handle on the same file shares its length.
  std::shared_ptr<uint64_t> shared;
  for (const auto& [raw, other] : files_)
    if (other->dev == st.st_dev && other->ino == st.st_ino) shared = other->size;
  uint64_t size = shared ? *shared : uint64_t(st.st_size);
  if (create) {
    if (ftruncate(fd, 0) != 0) {
      ::close(fd);
      return nullptr;
    }
    give_back(size);
    size = 0;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* fp = fdopen(fd, both ? "r+b" : writing ? "wb" : "rb");
  if (!fp) {
    ::close(fd);
    return nullptr;
  }
  auto f = std::make_unique<DosFile>();
  f->name = name;
  f->fp = fp;
  f->text = text;
  f->writing = writing;
  f->reading = reading;
  f->size = shared ? shared : std::make_shared<uint64_t>();
  *f->size = size;
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  DosFile* raw = f.get();
  files_.emplace(raw, std::move(f));
  return raw;
}

size_t Dos::write(DosFile* f, const void* data, size_t size, size_t count) {
  if (!checked(f, "write") || !f->writing || !data || size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) return 0;
  if (!proceed(FileOp::kWrite, f->name)) return 0;
  f->turn(true);
  // Bytes written inside the file take no new room; only what goes past its
  // end. A write past the end (after a seek there) fills the gap as well:
  // the drive has no holes, so the gap takes clusters too.
  long at = std::ftell(f->fp);
  uint64_t pos = at < 0 ? *f->size : uint64_t(at);
  const auto* src = static_cast<const unsigned char*>(data);
  size_t total = size * count;

  // What fits from here: up to the end of the file's last cluster and the
  // free clusters after it.
  // A file ends at DOS's largest size, as on a full disk.
  uint64_t room = pos < kMaxFileSize ? kMaxFileSize - pos : 0;
  if (free_clusters_) {
    const uint64_t capacity = (clusters_of(*f->size) + *free_clusters_) * kCluster;
    room = std::min(room, capacity > pos ? capacity - pos : 0);
  }

  std::vector<unsigned char> disk;
  disk.reserve(total);
  size_t taken = 0;
  for (; taken < total; ++taken) {
    bool crlf = f->text && src[taken] == '\n';
    if (disk.size() + (crlf ? 2 : 1) > room) break;
    if (crlf) disk.push_back('\r');
    disk.push_back(src[taken]);
  }
  size_t written = disk.empty() ? 0 : std::fwrite(disk.data(), 1, disk.size(), f->fp);
  if (written < disk.size()) {
    // The host's disk is full: count what went out whole.
    size_t bytes = 0;
    taken = 0;
    while (taken < total) {
      size_t need = f->text && src[taken] == '\n' ? 2 : 1;
      if (bytes + need > written) break;
      bytes += need;
      ++taken;
    }
  }
  // Nothing written leaves the file as it was, wherever the position is.
  uint64_t end = written ? std::max<uint64_t>(*f->size, pos + written) : *f->size;
  if (free_clusters_) {
    uint64_t before = clusters_of(*f->size), after = clusters_of(end);
    *free_clusters_ -= std::min(*free_clusters_, after - before);
  }
  *f->size = end;
  return taken / size;
}

size_t Dos::read(DosFile* f, void* data, size_t size, size_t count, bool* refused) {
  if (refused) *refused = false;
  if (!checked(f, "read") || !f->reading || !data || size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) return 0;
  if (!proceed(FileOp::kRead, f->name)) {
    if (refused) *refused = true;
    return 0;
  }
  f->turn(false);
  if (!f->text) return std::fread(data, size, count, f->fp);
  auto* dst = static_cast<unsigned char*>(data);
  size_t total = size * count, got = 0;
  while (got < total) {
    int c = f->getc_text();
    if (c == EOF) break;
    dst[got++] = static_cast<unsigned char>(c);
  }
  return got / size;
}

char* Dos::gets(char* line, int size, DosFile* f) {
  if (!checked(f, "gets") || !f->reading || !line || size < 1) return nullptr;
  f->turn(false);
  int n = 0;
  while (n < size - 1) {
    int c = f->getc_text();
    if (c == EOF) break;
    line[n++] = char(c);
    if (c == '\n') break;
  }
  if (n == 0 && size > 1) return nullptr;  // end of file
  line[n] = '\0';
  return line;
}

std::optional<uint64_t> Dos::seek(DosFile* f, int64_t offset, int whence) {
  if (!checked(f, "seek")) return std::nullopt;
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    long at = std::ftell(f->fp);
    if (at < 0) return std::nullopt;
    base = at;
  } else if (whence == SEEK_END) {
    base = int64_t(*f->size);
  } else if (whence != SEEK_SET) {
    return std::nullopt;
  }
  int64_t target = base + offset;
  if (target < 0 || target > 0x7FFFFFFF) return std::nullopt;
  if (f->writing) std::fflush(f->fp);
  if (std::fseek(f->fp, long(target), SEEK_SET) != 0) return std::nullopt;
  f->wrote_last = false;
  return uint64_t(target);
}

uint64_t Dos::size(DosFile* f) {
  if (!checked(f, "size")) return 0;
  if (f->writing) return *f->size;
  struct stat st;
  return fstat(fileno(f->fp), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool Dos::truncate(DosFile* f) {
  if (!checked(f, "truncate") || !f->writing) return false;
  if (!proceed(FileOp::kWrite, f->name)) return false;
  std::fflush(f->fp);
  long at = std::ftell(f->fp);
  if (at < 0) return false;
  uint64_t end = uint64_t(at);
  // A file made longer this way takes clusters for all of it: more than
  // the drive has free is refused, and the file stays as it was.
  const uint64_t before = clusters_of(*f->size), after = clusters_of(end);
  if (free_clusters_ && after > before && after - before > *free_clusters_) return false;
  if (ftruncate(fileno(f->fp), at) != 0) return false;
  if (free_clusters_) {
    if (after > before) {
      *free_clusters_ -= after - before;
    } else {
      *free_clusters_ += before - after;
    }
  }
  *f->size = end;
  return true;
}

std::optional<int64_t> Dos::modified(DosFile* f) {
  if (!checked(f, "modified")) return std::nullopt;
  std::fflush(f->fp);
  struct stat st;
  if (fstat(fileno(f->fp), &st) != 0) return std::nullopt;
  return int64_t(st.st_mtime);
}

bool Dos::set_modified(DosFile* f, int64_t unix_seconds) {
  if (!checked(f, "set_modified")) return false;
  std::fflush(f->fp);
  struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(unix_seconds), 0}};
  return futimens(fileno(f->fp), times) == 0;
}

bool Dos::writable(DosFile* f) { return checked(f, "writable") && f->writing; }
bool Dos::readable(DosFile* f) { return checked(f, "readable") && f->reading; }

int Dos::flush(DosFile* f) {
  if (!checked(f, "flush")) return EOF;
  if (!proceed(FileOp::kFlush, f->name)) return EOF;
  return std::fflush(f->fp) == 0 ? 0 : EOF;
}

int Dos::close(DosFile* f) {
  if (!checked(f, "close")) return EOF;
  bool ok = proceed(FileOp::kClose, f->name);
  // The handle is gone either way.
  ok = std::fclose(f->fp) == 0 && ok;
  files_.erase(f);
  return ok ? 0 : EOF;
}

int Dos::remove(const char* name) {
  if (!name) return -1;
  if (!proceed(FileOp::kRemove, name)) return -1;
  auto path = resolve(name);
  std::string leaf;
  Dirfd dir = path ? open_parent(root_, *path, &leaf) : Dirfd();
  struct stat st;
  if (!dir.ok() || fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  if (::unlinkat(dir.get(), leaf.c_str(), 0) != 0) return -1;
  give_back(uint64_t(st.st_size));
  return 0;
}

int Dos::make_folder(const char* name) {
  auto path = name ? resolve(name) : std::nullopt;
  std::string leaf;
  Dirfd dir = path ? open_parent(root_, *path, &leaf) : Dirfd();
  if (!dir.ok()) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  if (fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  // A folder's entries take a cluster of their own.
  if (free_clusters_ && *free_clusters_ == 0) {
    errno = ENOSPC;
    return -1;
  }
  if (::mkdirat(dir.get(), leaf.c_str(), 0777) != 0) return -1;
  if (free_clusters_) --*free_clusters_;
  return 0;
}

int Dos::remove_folder(const char* name) {
  auto path = name ? resolve(name) : std::nullopt;
  std::string leaf;
  Dirfd dir = path ? open_parent(root_, *path, &leaf) : Dirfd();
  struct stat st;
  if (!dir.ok() || fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  if (::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == EEXIST) errno = ENOTEMPTY;
    return -1;
  }
  give_back(kCluster);
  return 0;
}

int Dos::rename(const char* from, const char* to) {
  if (!from || !to) return -1;
  if (!proceed(FileOp::kRename, from)) return -1;
  auto a = resolve(from), b = resolve(to);
  std::string leaf_a, leaf_b;
  Dirfd dir_a = a ? open_parent(root_, *a, &leaf_a) : Dirfd();
  Dirfd dir_b = b ? open_parent(root_, *b, &leaf_b) : Dirfd();
  struct stat st;
  if (!dir_a.ok() || !dir_b.ok() || fstatat(dir_a.get(), leaf_a.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = ENOENT;
    return -1;
  }
  // DOS does not replace an existing file.
  if (::renameat2(dir_a.get(), leaf_a.c_str(), dir_b.get(), leaf_b.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace form.
  if (fstatat(dir_b.get(), leaf_b.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(dir_a.get(), leaf_a.c_str(), dir_b.get(), leaf_b.c_str()) == 0 ? 0 : -1;
}

int Dos::disk_free(int drive, DiskFree* out) const {
  if ((drive != 1 && drive != 3) || !out || root_.empty()) return -1;
  uint64_t avail = 0, total = 0;
  if (free_clusters_ && host_clusters_) {
    // The host's size of the file system does not change under the board:
    // with free space of its own the drive needs nothing else of the host.
    total = *host_clusters_;
  } else {
    struct statvfs vfs;
    if (statvfs(root_.c_str(), &vfs) != 0) return -1;
    avail = uint64_t(vfs.f_bavail) * vfs.f_frsize / kCluster;
    total = uint64_t(vfs.f_blocks) * vfs.f_frsize / kCluster;
    host_clusters_ = total;
  }
  if (free_clusters_) avail = *free_clusters_;
  avail = std::min<uint64_t>(avail, kMaxClusters);
  total = std::min<uint64_t>(std::max(total, avail), kMaxClusters);
  *out = DiskFree{uint32_t(avail), uint32_t(total), kBytesPerSector, kSectorsPerCluster};
  if (disk_free_view) disk_free_view(drive, *out);
  return 0;
}

// -------------------------------------------------- outside programs -----
int Dos::system(const char* command_line) {
  if (!command_line || !system_handler) return -1;
  return system_handler(command_line);
}

std::optional<std::vector<uint8_t>> Dos::load(std::string_view name, uint64_t limit, bool* too_long) const {
  if (too_long) *too_long = false;
  int fd = open_regular(root_, resolve(name));
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  const bool longer = uint64_t(st.st_size) > limit;
  if (too_long) *too_long = longer;
  std::vector<uint8_t> bytes(size_t(longer ? limit : uint64_t(st.st_size)));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a program read in part is no program
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;  // the file shrank since fstat: what is there
    got += size_t(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

int Dos::spawn(int mode, const char* name, char* const argv[]) {
  auto path = name ? resolve(name) : std::nullopt;
  int fd = open_regular(root_, path);
  if (fd < 0) {
    errno = ENOENT;
    return -1;
  }
  std::vector<std::string> args;
  for (size_t i = 0; argv && argv[i] && i < 256; ++i) args.emplace_back(argv[i]);
  if (spawn_handler) {
    ::close(fd);
    return spawn_handler(mode, name, *path, args);
  }

  // By default the board reports the start and the program in its place ends
  // the run, as DOS replaces the boot loader with it.
  std::FILE* fp = fdopen(fd, "rb");
  if (!fp) {
    ::close(fd);
    return -1;
  }
  // The same line as the board program's: size and CRC-32 of the file.
  uint64_t size = 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (int c; (c = std::getc(fp)) != EOF; ++size) {
    crc ^= uint32_t(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  std::fclose(fp);
  std::fprintf(stderr, "board: start %s size=%llu sum=0x%08X\n", name, static_cast<unsigned long long>(size), ~crc);
  std::fflush(stderr);
  throw ProgramEnd{0};
}

void Dos::exit(int status) {
  if (exit_handler) exit_handler(status);
  throw ProgramEnd{status};
}

}  // namespace sim
