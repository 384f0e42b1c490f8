// DOS's search for files (INT 21h 4Eh find first, 4Fh find next) on the
// board's drive. What a search has found so far lives where DOS keeps it, in
// the first 21 bytes of the program's disk transfer area, so that a program
// may run several searches with several areas:
//   00h  drive (3 = C:)            01h  the name's pattern, 8 + 3, '?' for any
//   0Ch  the attributes asked for  0Dh  word: the next entry of the folder
//   0Fh  word: the folder searched 11h  word: a check of the two words before
// and the entry found after them (attribute, time, date, size, name).
//
// The folder is one DOS name this DOS keeps in a table (the number in the
// area); it is resolved again at every call, through the same name rules as
// every other call, so that a search never leaves the drive. Only entries
// that DOS can name appear: a regular file or a folder whose name is its own
// 8.3 form (not a link, not a long name). They come in the order of their
// names, the same on every board.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "sim/dos/dos_services.h"
#include "sim/dos/dos_time.h"

namespace sim::emu {
namespace {

constexpr uint32_t kFoundSize = 0x2B;  // the area DOS fills: 21 bytes of state, then the entry
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLabel = 0x08;
constexpr size_t kMaxFolders = 4096;  // folders searched; more and the table starts over


// A name's 11 characters as a directory entry holds them ("README  TXT"),
// with a pattern's '*' spread to '?' up to the end of its part. Nothing when
// the name has a second dot or nothing before its dot ("." and ".." aside).
std::optional<std::string> entry_form(std::string_view name) {
  std::string out(11, ' ');
  if (name == "." || name == "..") {
    out.replace(0, name.size(), name);
    return out;
  }
  const size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || ext.find('.') != std::string_view::npos) return std::nullopt;
  auto fill = [&out](std::string_view part, size_t at, size_t width) {
    for (size_t i = 0; i < part.size() && i < width; ++i) {
      if (part[i] == '*') {
        std::fill(out.begin() + long(at + i), out.begin() + long(at + width), '?');
        return;
      }
      out[at + i] = dos_upper(part[i]);
    }
  };
  fill(base, 0, 8);
  fill(ext, 8, 3);
  return out;
}

bool matches(const std::string& pattern, const std::string& entry) {
  for (size_t i = 0; i < 11; ++i)
    if (pattern[i] != '?' && pattern[i] != entry[i]) return false;
  return true;
}

// The check word of a search's place: a program that runs 4Fh on an area
// that no search filled is told there are no more files.
uint16_t place_check(uint16_t next, uint16_t folder) { return uint16_t((next * 31u + folder) ^ 0x5A3Cu); }

struct Found {
  std::string name;  // as DOS shows it: "README.TXT"
  uint8_t attr;
  uint32_t size;
  int64_t modified;
};

// The entries of `dir` that DOS can name, in the order of their names; "."
// and ".." first in a folder below the root.
std::vector<Found> entries_of(const std::filesystem::path& dir, bool is_root) {
  std::vector<Found> out;
  struct stat st;
  if (!is_root && ::lstat(dir.c_str(), &st) == 0) {
    out.push_back(Found{".", kAttrDirectory, 0, int64_t(st.st_mtime)});
    out.push_back(Found{"..", kAttrDirectory, 0, int64_t(st.st_mtime)});
  }
  std::error_code ec;
  std::vector<Found> named;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto parts = split_dos_name(name);
    if (!parts || parts->size() != 1 || (*parts)[0].size() != name.size()) continue;  // no 8.3 name of its own
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      named.push_back(Found{name, kAttrDirectory, 0, int64_t(st.st_mtime)});
    } else if (S_ISREG(st.st_mode)) {
      uint32_t size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size);
      named.push_back(Found{name, kAttrArchive, size, int64_t(st.st_mtime)});
    }
  }
  std::sort(named.begin(), named.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  out.insert(out.end(), named.begin(), named.end());
  return out;
}

}  // namespace

std::optional<std::filesystem::path> DosServices::search_folder(uint16_t id) const {
  if (id >= search_folders_.size()) return std::nullopt;
  const std::string& name = search_folders_[id];
  if (name.empty()) return dos_.root().empty() ? std::nullopt : std::optional(dos_.root());
  auto path = dos_.resolve(name);
  std::error_code ec;
  if (!path || !std::filesystem::is_directory(std::filesystem::symlink_status(*path, ec))) return std::nullopt;
  return path;
}

void DosServices::find_first(RealModeCall& r) {
  auto spec = asciiz(r.ds, dx_of(r));
  if (!spec) return fail(r, dos_error::kPathNotFound);
  std::string s = *spec;
  std::string drive_less = s.size() >= 2 && s[1] == ':' ? s.substr(2) : s;
  if (s.size() >= 2 && s[1] == ':' && dos_upper(s[0]) != 'A' && dos_upper(s[0]) != 'C')
    return fail(r, dos_error::kPathNotFound);
  const size_t cut = drive_less.find_last_of("\\/");
  std::string folder = cut == std::string::npos ? "" : drive_less.substr(0, cut);
  const std::string pattern_text = cut == std::string::npos ? drive_less : drive_less.substr(cut + 1);
  const bool has_dir = cut != std::string::npos;

  // The pattern obeys the rules of a name, its wildcards aside.
  std::string plain = pattern_text;
  std::replace(plain.begin(), plain.end(), '?', 'A');
  std::replace(plain.begin(), plain.end(), '*', 'A');
  auto pattern = entry_form(pattern_text);
  if (pattern_text.empty() || !pattern || (!split_dos_name(plain) && pattern_text != "." && pattern_text != ".."))
    return fail(r, has_dir ? dos_error::kPathNotFound : dos_error::kFileNotFound);

  // The folder by its DOS name: "" is the root ("\\" and "C:\\" name it too).
  // A name below it stands in for the pattern, so that "." and "SUB\\.."
  // come to the folder they name and ".." in the root is refused.
  std::string key;
  if (!folder.empty()) {
    auto parts = split_dos_name(folder + "\\X");
    if (!parts) return fail(r, dos_error::kPathNotFound);
    parts->pop_back();
    for (const std::string& p : *parts) {
      if (!key.empty()) key += '\\';
      for (char c : p) key += dos_upper(c);
    }
  }
  auto slot = std::find(search_folders_.begin(), search_folders_.end(), key);
  if (slot == search_folders_.end()) {
    if (search_folders_.size() >= kMaxFolders) search_folders_.clear();
    search_folders_.push_back(key);
    slot = search_folders_.end() - 1;
  }
  const uint16_t id = uint16_t(slot - search_folders_.begin());
  if (!search_folder(id)) return fail(r, dos_error::kPathNotFound);

  if (!span_ok(dta_, kFoundSize)) return fail(r, dos_error::kFileNotFound);
  uint8_t* area = mem() + dta_;
  area[0] = 3;
  std::memcpy(area + 1, pattern->data(), 11);
  area[0x0C] = uint8_t(cx_of(r));
  if (!next_found(dta_, id, 0)) fail(r, dos_error::kFileNotFound);
}

void DosServices::find_next(RealModeCall& r) {
  if (!span_ok(dta_, kFoundSize)) return fail(r, dos_error::kNoMoreFiles);
  const uint16_t next = peek16(dta_ + 0x0D), id = peek16(dta_ + 0x0F);
  if (peek16(dta_ + 0x11) != place_check(next, id) || !next_found(dta_, id, next)) fail(r, dos_error::kNoMoreFiles);
}

// Fills the area at `at` (inside memory) with the first entry from `from` on that matches its pattern
// and attributes, and the place after it; false when there is none.
bool DosServices::next_found(uint32_t at, uint16_t id, uint16_t from) {
  uint8_t* area = mem() + at;
  auto dir = search_folder(id);
  if (!dir) return false;
  const std::string pattern(reinterpret_cast<const char*>(area + 1), 11);
  const uint8_t wanted = area[0x0C];
  // Asked for the volume label alone: the drive has none.
  if (wanted == kAttrLabel) return false;
  const std::vector<Found> all = entries_of(*dir, search_folders_[id].empty());
  for (size_t i = from; i < all.size() && i < 0xFFFF; ++i) {
    const Found& f = all[i];
    if ((f.attr & kAttrDirectory) && !(wanted & kAttrDirectory)) continue;
    auto form = entry_form(f.name);
    if (!form || !matches(pattern, *form)) continue;
    const uint16_t after = uint16_t(i + 1);
    poke16(at + 0x0D, after);
    poke16(at + 0x0F, id);
    poke16(at + 0x11, place_check(after, id));
    poke16(at + 0x13, 0);
    area[0x15] = f.attr;
    uint16_t date, time;
    to_dos_time(f.modified, &date, &time);
    poke16(at + 0x16, time);
    poke16(at + 0x18, date);
    poke16(at + 0x1A, uint16_t(f.size));
    poke16(at + 0x1C, uint16_t(f.size >> 16));
    std::memset(area + 0x1E, 0, 13);
    std::string shown;
    for (char c : f.name) shown += dos_upper(c);
    std::memcpy(area + 0x1E, shown.data(), std::min<size_t>(shown.size(), 12));
    return true;
  }
  return false;
}

}  // namespace sim::emu
