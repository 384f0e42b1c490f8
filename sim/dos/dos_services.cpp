#include "sim/dos/dos_services.h"
#include "sim/dos/dos_time.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim::emu {
namespace {

constexpr uint32_t kMemoryEnd = Machine::kConventionalSize;
constexpr uint16_t kVersion = 0x0005;     // AL major 5, AH minor 0
constexpr uint64_t kLoadLimit = kMemoryEnd;  // no load module past this could fit: the rest is not read
constexpr uint8_t kCurrentDrive = 2;      // C:, the boot drive (A: names the same folder)

std::string upper(std::string s) {
  for (char& c : s) c = dos_upper(c);
  return s;
}

// The last component of a DOS name.
std::string leaf_of(const std::string& name) {
  size_t at = name.find_last_of("\\/:");
  return at == std::string::npos ? name : name.substr(at + 1);
}

}  // namespace

DosServices::DosServices(Machine& m, Dos& dos, DosArena& arena) : m_(m), dos_(dos), arena_(arena), sft_(kFiles) {
  sft_[0] = OpenFile{OpenFile::Kind::kStdin, nullptr, 1, 0};
  sft_[1] = OpenFile{OpenFile::Kind::kStdout, nullptr, 1, 1};
  sft_[2] = OpenFile{OpenFile::Kind::kStderr, nullptr, 1, 1};
  console = [](int stream, std::string_view bytes) {
    std::FILE* to = stream == 2 ? stderr : stdout;
    std::fwrite(bytes.data(), 1, bytes.size(), to);
    std::fflush(to);
  };
}

DosServices::~DosServices() {
  for (OpenFile& f : sft_)
    if (f.kind == OpenFile::Kind::kFile && f.file) dos_.close(f.file);
}

// ------------------------------------------------------- registers ------
void DosServices::ok(RealModeCall& r) { r.flags &= uint16_t(~kFlagCarry); }

void DosServices::fail(RealModeCall& r, uint16_t error) {
  r.flags |= kFlagCarry;
  set16(r.eax, error);
  last_error_ = error;
}

bool DosServices::span_ok(uint32_t linear, uint32_t size) const {
  return linear <= kMemoryEnd && size <= kMemoryEnd - linear;
}

std::optional<std::string> DosServices::asciiz(uint16_t seg, uint16_t off) const {
  uint32_t at = real_linear(seg, off);
  std::string s;
  for (uint32_t i = 0; i < 128 && at + i < kMemoryEnd; ++i) {
    char c = char(m_.conventional()[at + i]);
    if (c == 0) return s;
    s += c;
  }
  return std::nullopt;
}

uint16_t DosServices::peek16(uint32_t linear) const {
  if (!span_ok(linear, 2)) return 0;
  const uint8_t* p = m_.conventional() + linear;
  return uint16_t(p[0] | p[1] << 8);
}

void DosServices::poke16(uint32_t linear, uint16_t v) {
  if (!span_ok(linear, 2)) return;
  m_.conventional()[linear] = uint8_t(v);
  m_.conventional()[linear + 1] = uint8_t(v >> 8);
}

// --------------------------------------------------------- console ------
void DosServices::emit(int stream, std::string_view bytes) {
  // CR LF is one line end on the host's terminal and in its logs.
  std::string out;
  out.reserve(bytes.size() + 1);
  bool& cr = pending_cr_[stream];
  // The runs between CRs go over whole; a CR waits for what follows it.
  size_t i = 0;
  while (i < bytes.size()) {
    if (cr && bytes[i] != '\n') out += '\r';
    cr = false;
    size_t j = bytes.find('\r', i);
    if (j == std::string_view::npos) j = bytes.size();
    out.append(bytes.substr(i, j - i));
    if (j < bytes.size()) cr = true;
    i = j + 1;
  }
  if (!out.empty() && console) console(stream, out);
}

// --------------------------------------------------------- dispatch -----
namespace {
// DOS keeps at least this much of a resident program (its PSP's start).
constexpr uint16_t kMinResident = 6;
}  // namespace

DosOutcome DosServices::int20(RealModeCall& r) { return terminate(0); }

DosOutcome DosServices::serve(RealModeCall& r) {
  const uint8_t ah = ah_of(r), al = al_of(r);
  ok(r);
  switch (ah) {
    case 0x00:
      return terminate(0);
    case 0x02: {
      char c = char(dx_of(r));
      emit(1, std::string_view(&c, 1));
      set_al(r, uint8_t(c));
      break;
    }
    case 0x06:  // direct console I/O: nothing is ever typed on the board
      if (uint8_t(r.edx) == 0xFF) {
        r.flags |= kFlagZero;
        set_al(r, 0);
      } else {
        char c = char(r.edx);
        emit(1, std::string_view(&c, 1));
      }
      break;
    case 0x09: {
      // Up to the '$', at most 64 KiB and never past conventional memory.
      uint32_t at = real_linear(r.ds, dx_of(r));
      uint32_t room = at < kMemoryEnd ? std::min<uint32_t>(0x10000, kMemoryEnd - at) : 0;
      const char* text = reinterpret_cast<const char*>(mem() + std::min(at, kMemoryEnd));
      const void* dollar = room ? std::memchr(text, '$', room) : nullptr;
      emit(1, std::string_view(text, dollar ? static_cast<const char*>(dollar) - text : room));
      set_al(r, '$');
      break;
    }
    case 0x0B:  // input status: no character
      set_al(r, 0);
      break;
    case 0x0D:  // disk reset: every write already reached the drive
      break;
    case 0x0E: {  // select drive: A: and C: are the same boot drive
      set_al(r, 5);  // drives A: to E: exist as far as LASTDRIVE goes
      break;
    }
    case 0x19:
      set_al(r, kCurrentDrive);
      break;
    case 0x1A:
      dta_ = real_linear(r.ds, dx_of(r));
      break;
    case 0x25:
      poke16(uint32_t(al) * 4, dx_of(r));
      poke16(uint32_t(al) * 4 + 2, r.ds);
      break;
    case 0x2A: case 0x2B: case 0x2C: case 0x2D:
      date_time(r, ah);
      break;
    case 0x2F:
      r.es = uint16_t(dta_ >> 4);
      set16(r.ebx, uint16_t(dta_ & 0xF));
      break;
    case 0x30:
      set16(r.eax, kVersion);
      set16(r.ebx, 0);  // OEM 0, serial 0
      set16(r.ecx, 0);
      break;
    case 0x33:
      switch (al) {
        case 0x00: r.edx &= 0xFFFFFF00u; break;       // Ctrl-Break checking off
        case 0x01: break;
        case 0x05: r.edx = (r.edx & 0xFFFFFF00u) | 3; break;  // booted from C:
        case 0x06: set16(r.ebx, kVersion); set16(r.edx, 0); break;
        default: set_al(r, 0xFF); break;
      }
      break;
    case 0x35:
      set16(r.ebx, peek16(uint32_t(al) * 4));
      r.es = peek16(uint32_t(al) * 4 + 2);
      break;
    case 0x36:
      disk_free(r);
      break;
    case 0x39: case 0x3A: folder(r, ah == 0x39); break;
    case 0x3B: {  // change directory: the drive's root is the only current directory
      auto name = asciiz(r.ds, dx_of(r));
      std::string n = name ? *name : "?";
      if (n.size() >= 2 && n[1] == ':') n = n.substr(2);
      if (n != "\\" && n != "/" && n != "." && !n.empty()) fail(r, dos_error::kPathNotFound);
      break;
    }
    case 0x3C: case 0x3D: case 0x5B: {
      auto name = asciiz(r.ds, dx_of(r));
      if (!name) {
        fail(r, dos_error::kPathNotFound);
        break;
      }
      open_file(r, *name, ah == 0x3D ? al : 0x02, ah != 0x3D, ah == 0x5B);
      break;
    }
    case 0x3E: close(r); break;
    case 0x3F: {  // the buffer may receive code (an overlay)
      read(r);
      DosOutcome o;
      if (!(r.flags & kFlagCarry)) o.written = real_linear(r.ds, dx_of(r)), o.written_size = uint16_t(r.eax);
      return o;
    }
    case 0x40: write(r); break;
    case 0x41: remove(r); break;
    case 0x42: seek(r); break;
    case 0x43: attributes(r); break;
    case 0x44: ioctl(r); break;
    case 0x45: duplicate(r, false); break;
    case 0x46: duplicate(r, true); break;
    case 0x47: {
      uint8_t drive = uint8_t(r.edx);
      if (drive != 0 && drive != 1 && drive != 3) {
        fail(r, dos_error::kInvalidDrive);
        break;
      }
      uint32_t at = real_linear(r.ds, uint16_t(r.esi));
      if (!span_ok(at, 1)) {
        fail(r, dos_error::kInvalidDrive);
        break;
      }
      mem()[at] = 0;  // the root: "" (DOS leaves out the drive and the first backslash)
      set16(r.eax, 0x0100);
      break;
    }
    case 0x48: case 0x49: case 0x4A:
      memory(r, ah);
      break;
    case 0x4B:
      return exec(r);
    case 0x4C:
      return terminate(al);
    case 0x31:  // terminate and stay resident: DX paragraphs of the PSP's block stay
      return terminate(al, std::max<uint16_t>(dx_of(r), kMinResident));
    case 0x4D:
      set16(r.eax, return_code_);
      return_code_ = 0;
      break;
    case 0x4E: find_first(r); break;
    case 0x4F: find_next(r); break;
    case 0x50:
      psp_ = bx_of(r);
      arena_.set_current_psp(psp_);
      break;
    case 0x51: case 0x62:
      set16(r.ebx, psp_);
      break;
    case 0x56: rename(r); break;
    case 0x57: file_time(r); break;
    case 0x58:  // allocation strategy: first fit is the only one
      if (al == 0) {
        set16(r.eax, 0);
      } else if (al != 1 || bx_of(r) != 0) {
        fail(r, dos_error::kInvalidFunction);
      }
      break;
    case 0x59:
      set16(r.eax, last_error_);
      set16(r.ebx, 0x0D01);  // class: unknown; action: retry... the caller decides
      r.ecx &= 0xFFFF00FFu;
      break;
    case 0x67:  // set handle count: the PSP's table of 20 is all there is
      if (bx_of(r) > psp::kHandles) fail(r, dos_error::kInsufficientMemory);
      break;
    case 0x68: case 0x6A: commit(r); break;
    case 0x6C: extended_open(r); break;
    default:
      fail(r, dos_error::kInvalidFunction);
      break;
  }
  return DosOutcome::kDone;
}

// ----------------------------------------------------- date and time ----
int64_t DosServices::clock_seconds() const { return kPowerOnUnixTime + clock_offset_ + int64_t(m_.now() / kSecond); }

void DosServices::date_time(RealModeCall& r, uint8_t ah) {
  int64_t now = clock_seconds();
  int64_t days = now / 86400, secs = now % 86400;
  int y;
  unsigned mo, d;
  civil_from_days(days, &y, &mo, &d);
  switch (ah) {
    case 0x2A:
      set16(r.ecx, uint16_t(y));
      set16(r.edx, uint16_t(mo << 8 | d));
      set_al(r, uint8_t((days + 4) % 7));  // 1970-01-01 was a Thursday
      break;
    case 0x2C: {
      unsigned hundredths = unsigned(m_.now() % kSecond / (10 * kMilli));
      set16(r.ecx, uint16_t((secs / 3600) << 8 | (secs / 60 % 60)));
      set16(r.edx, uint16_t((secs % 60) << 8 | hundredths));
      break;
    }
    case 0x2B: {  // set date: AL 0 done, FFh not a date
      unsigned ny = cx_of(r), nm = uint8_t(r.edx >> 8), nd = uint8_t(r.edx);
      static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      if (ny < 1980 || ny > 2099 || nm < 1 || nm > 12 || nd < 1 || nd > kDays[nm - 1] ||
          (nm == 2 && nd == 29 && ny % 4 != 0)) {
        set_al(r, 0xFF);
        break;
      }
      clock_offset_ += (days_from_civil(int(ny), nm, nd) - days) * 86400;
      set_al(r, 0);
      break;
    }
    case 0x2D: {
      unsigned h = uint8_t(r.ecx >> 8), mi = uint8_t(r.ecx), s = uint8_t(r.edx >> 8), hs = uint8_t(r.edx);
      if (h > 23 || mi > 59 || s > 59 || hs > 99) {
        set_al(r, 0xFF);
        break;
      }
      clock_offset_ += int64_t(h * 3600 + mi * 60 + s) - secs;
      set_al(r, 0);
      break;
    }
  }
}

// ------------------------------------------------------- free space -----
void DosServices::disk_free(RealModeCall& r) {
  uint8_t drive = uint8_t(r.edx);
  DiskFree d{};
  int dos_drive = drive == 0 ? kCurrentDrive + 1 : drive;
  if (dos_.disk_free(dos_drive, &d) != 0) {
    set16(r.eax, 0xFFFF);  // 36h's way of saying "invalid drive"
    return;
  }
  // The registers are 16 bits wide. DOS's answer is in clusters of the
  // drive: the free count keeps the drive's own cluster while it fits, so
  // that what 36h reports is what a write can use; only a count too large
  // for 16 bits is given in larger clusters (rounding the free space down,
  // never up), and the total is cut to what the registers hold.
  uint32_t spc = d.sectors_per_cluster, avail = d.avail_clusters, total = d.total_clusters;
  while (avail > 0xFFFF && spc < 0x8000) {
    spc *= 2;
    avail /= 2;
    total /= 2;
  }
  set16(r.eax, uint16_t(spc));
  set16(r.ebx, uint16_t(std::min<uint32_t>(avail, 0xFFFF)));
  set16(r.ecx, uint16_t(d.bytes_per_sector));
  set16(r.edx, uint16_t(std::min<uint32_t>(std::max(total, avail), 0xFFFF)));
}

// ---------------------------------------------------------- folders -----
void DosServices::folder(RealModeCall& r, bool make) {
  auto name = asciiz(r.ds, dx_of(r));
  if (!name || !split_dos_name(*name)) return fail(r, dos_error::kPathNotFound);
  if (make ? dos_.make_folder(name->c_str()) == 0 : dos_.remove_folder(name->c_str()) == 0) return;
  // DOS says "path not found" for a name that is not there (or whose
  // folder is not), and "access denied" for the rest: a name in use, a
  // folder not empty, no room.
  fail(r, errno == ENOENT ? dos_error::kPathNotFound : dos_error::kAccessDenied);
}

// ----------------------------------------------------------- memory -----
void DosServices::memory(RealModeCall& r, uint8_t ah) {
  DosArena::Result res;
  if (ah == 0x48) {
    res = arena_.allocate(bx_of(r), psp_);
    if (!res.error) set16(r.eax, res.segment);
  } else if (ah == 0x49) {
    res.error = arena_.free(r.es);
  } else {
    res = arena_.resize(r.es, bx_of(r));
  }
  if (res.error) {
    fail(r, res.error);
    if (res.error == dos_error::kInsufficientMemory) set16(r.ebx, res.largest);
  }
}

// --------------------------------------------------------- programs -----
LoadResult DosServices::start(const std::string& name, const std::string& tail) {
  if (!shell_psp_) {
    // The shell's environment and PSP: the first blocks of the arena.
    static const char kEnv[] = "COMSPEC=C:\\COMMAND.COM\0PATH=C:\\\0";
    DosArena::Result env = arena_.allocate(uint16_t((sizeof kEnv + 15) / 16), DosArena::kSystem);
    DosArena::Result psp = arena_.allocate(psp::kParagraphs, DosArena::kSystem);
    if (env.error || psp.error) return LoadResult{dos_error::kInsufficientMemory};
    std::memcpy(mem() + (uint32_t(env.segment) << 4), kEnv, sizeof kEnv);
    build_psp(mem(), psp.segment, uint16_t(psp.segment + psp::kParagraphs), psp.segment, env.segment, "");
    for (int h = 0; h < 3; ++h) mem()[(uint32_t(psp.segment) << 4) + psp::kJft + h] = uint8_t(h);
    arena_.set_owner(env.segment, psp.segment);
    arena_.set_owner(psp.segment, psp.segment);
    arena_.set_name(psp.segment, "COMMAND");
    shell_psp_ = psp.segment;
    shell_env_ = env.segment;
    psp_ = shell_psp_;
    arena_.set_current_psp(psp_);
    dta_ = (uint32_t(psp_) << 4) + psp::kTail;
  }
  std::array<uint8_t, 16> fcb{};
  return load(name, shell_env_, tail, fcb, fcb);
}

LoadResult DosServices::load(const std::string& name, uint16_t env, const std::string& tail,
                             const std::array<uint8_t, 16>& fcb1, const std::array<uint8_t, 16>& fcb2) {
  LoadResult res = load_checked(name, env, tail, fcb1, fcb2);
  if (res.error && on_refused) on_refused(name, res.error);
  return res;
}

LoadResult DosServices::load_checked(const std::string& name, uint16_t env, const std::string& tail,
                                     const std::array<uint8_t, 16>& fcb1, const std::array<uint8_t, 16>& fcb2) {
  auto parts = split_dos_name(name);
  if (!parts) return LoadResult{name_error(name)};
  bool longer = false;
  auto bytes = dos_.load(name, kLoadLimit, &longer);
  if (!bytes) return LoadResult{name_error(name)};
  std::string path = "C:";
  if (name.size() >= 2 && name[1] == ':') path[0] = dos_upper(name[0]);
  for (const std::string& p : *parts) path += "\\" + upper(p);
  std::string leaf = upper(parts->back());
  LoadRequest req;
  req.file = *bytes;
  req.longer = longer;
  req.path = path;
  req.parent_psp = psp_;
  req.parent_env = env;
  req.tail = tail;
  req.fcb1 = fcb1;
  req.fcb2 = fcb2;
  req.name = leaf.substr(0, leaf.find('.'));
  LoadResult res = load_program(mem(), arena_, req);
  if (res.error) return res;
  inherit(psp_, res.start.psp);
  programs_.push_back(Program{res.start.psp, path});
  psp_ = res.start.psp;
  arena_.set_current_psp(psp_);
  dta_ = (uint32_t(psp_) << 4) + psp::kTail;
  if (auto file = dos_.resolve(name); on_start && file) on_start(name, *file);
  return res;
}

DosOutcome DosServices::exec(RealModeCall& r) {
  const uint8_t al = al_of(r);
  if (al != 0x00) {  // only load-and-execute
    fail(r, dos_error::kInvalidFunction);
    return DosOutcome::kDone;
  }
  auto name = asciiz(r.ds, dx_of(r));
  uint32_t block = real_linear(r.es, bx_of(r));
  if (!name || !span_ok(block, 14)) {
    fail(r, name ? dos_error::kInvalidFunction : dos_error::kPathNotFound);
    return DosOutcome::kDone;
  }
  // The parameter block: environment, then far pointers to the command
  // tail and the two FCBs.
  uint16_t env = peek16(block);
  auto far = [&](uint32_t at) { return real_linear(peek16(at + 2), peek16(at)); };
  std::string tail;
  uint32_t tail_at = far(block + 2);
  if (span_ok(tail_at, 128)) {
    uint8_t n = std::min<uint8_t>(mem()[tail_at], 126);
    tail.assign(reinterpret_cast<const char*>(mem() + tail_at + 1), n);
  }
  std::array<uint8_t, 16> fcb1{}, fcb2{};
  for (auto [at, fcb] : {std::pair{far(block + 6), &fcb1}, std::pair{far(block + 10), &fcb2}})
    if (span_ok(at, 16)) std::memcpy(fcb->data(), mem() + at, 16);
  if (env == 0) env = peek16((uint32_t(psp_) << 4) + psp::kEnvironment);

  // The shell runs the command of /C through the board; a program the
  // board stands in for runs there instead of its file.
  const std::string leaf = upper(leaf_of(*name));
  const auto stand_in = stand_ins_.find(leaf);
  if (leaf == leaf_of(kComspec)) {
    auto trimmed = [](const std::string& s) {
      size_t at = s.find_first_not_of(' ');
      return at == std::string::npos ? std::string() : s.substr(at);
    };
    std::string t = trimmed(tail), command;
    if (t.size() >= 2 && t[0] == '/' && (t[1] == 'C' || t[1] == 'c')) command = trimmed(t.substr(2));
    return_code_ = uint8_t(command.empty() ? 0 : dos_.system(command.c_str()));
    return DosOutcome::kDone;
  }
  if (stand_in != stand_ins_.end()) {
    if (!dos_.resolve(*name) || !std::filesystem::is_regular_file(*dos_.resolve(*name))) {
      fail(r, name_error(*name));
      return DosOutcome::kDone;
    }
    return_code_ = uint8_t(stand_in->second(tail));
    return DosOutcome::kDone;
  }

  poke16((uint32_t(psp_) << 4) + psp::kStack, r.sp);
  poke16((uint32_t(psp_) << 4) + psp::kStack + 2, r.ss);
  LoadResult loaded = load(*name, env, tail, fcb1, fcb2);
  if (loaded.error) {
    fail(r, loaded.error);
    return DosOutcome::kDone;
  }
  DosOutcome o(DosOutcome::kExec);
  o.program = loaded.start;
  o.written = 0, o.written_size = kMemoryEnd;  // the child's image, over whatever was there
  return o;
}

DosOutcome DosServices::terminate(int status, std::optional<uint16_t> resident) {
  DosOutcome o(DosOutcome::kTerminate);
  o.status = status & 0xFF;
  // 4Dh's AH: 0 an ordinary end, 3 resident.
  return_code_ = uint16_t(o.status | (resident ? 0x0300 : 0));
  resident_ = resident;
  return o;
}

void DosServices::finish_exec(RealModeCall& caller) {
  finish_exec();
  ok(caller);
}

void DosServices::finish_exec() {
  if (programs_.empty()) return;
  const uint16_t child = programs_.back().psp;
  const uint32_t p = uint32_t(child) << 4;
  // The vectors the child's PSP saved at its start come back.
  std::memmove(mem() + 0x22 * 4, mem() + p + psp::kTerminate, 12);
  if (resident_) {
    // A resident program keeps its files, its other blocks and the first
    // paragraphs of its own: the block shrinks as far as it can.
    DosArena::Result r = arena_.resize(child, *resident_);
    if (r.error && r.largest > 0) arena_.resize(child, r.largest);
    resident_.reset();
  } else {
    close_all(child);
    arena_.free_owned(child);
  }
  programs_.pop_back();
  psp_ = programs_.empty() ? shell_psp_ : programs_.back().psp;
  arena_.set_current_psp(psp_);
  dta_ = (uint32_t(psp_) << 4) + psp::kTail;
}

}  // namespace sim::emu
