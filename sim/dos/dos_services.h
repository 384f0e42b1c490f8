// DOS's services (INT 21h, INT 20h) for programs that run on the emulated
// CPU, over the board's DOS stand-in (sim::Dos: the same drive, name rules,
// fault injection and file-operation counting as the hosted build) and
// DOS's memory arena in conventional memory.
//
// A call arrives as a RealModeCall (from real-mode code, or from a DPMI
// client through INT 31h 0x0300) and leaves with DOS's registers: carry
// clear, or carry set and DOS's error code in AX. Pointers are real-mode
// segment:offset pairs into conventional memory; one that reaches past its
// end, or a handle that is not open, is refused with DOS's error and never
// touches anything outside the machine's memory.
//
// Low memory as this DOS lays it out:
//   0000:0000  the real-mode interrupt vectors
//   0040:0000  the BIOS data area
//   0050:0000 .. 0FFE:000F  free for the CPU's own structures (the DPMI
//              host's real-mode entry, stacks, tables)
//   0FFF:0000  the first memory control block; DOS's shell, then the
//              programs and every block DOS or the DPMI host hands out, up
//              to 9FFF:000F
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/dos/dos.h"
#include "sim/dos/dos_memory.h"
#include "sim/dos/mz_loader.h"
#include "sim/dos/real_mode_call.h"
#include "sim/machine/machine.h"

namespace sim::emu {

class DosServices {
 public:
  static constexpr int kFiles = 40;  // FILES= of the board's CONFIG.SYS
  static constexpr const char* kComspec = "C:\\COMMAND.COM";
  // Virtual time 0 is this moment of the board's clock: 2026-01-01 00:00:00.
  static constexpr int64_t kPowerOnUnixTime = 1767225600;

  DosServices(Machine& m, Dos& dos, DosArena& arena);
  ~DosServices();
  DosServices(const DosServices&) = delete;
  DosServices& operator=(const DosServices&) = delete;

  // Power-on: DOS's shell (the root of the programs, with the environment
  // COMSPEC and PATH, handles 0-2 on the console), then `name` loaded from
  // the drive as its child, as the shell of AUTOEXEC.BAT starts it. Returns
  // the program to start, or DOS's error code.
  LoadResult start(const std::string& name, const std::string& tail = "");

  // What a call did comes back: a program to start, one that ended, the
  // memory DOS wrote.
  DosOutcome int21(RealModeCall& r);
  DosOutcome int20(RealModeCall& r);  // terminate with status 0

  // Programs the board stands in for: EXEC of a file of this name (on the
  // drive; the leaf, upper case) runs `run` with the command tail instead
  // of the file, its result the child's exit status.
  using StandIn = std::function<int(const std::string& tail)>;
  void stand_in(const std::string& leaf, StandIn run) { stand_ins_[leaf] = std::move(run); }

  // After kTerminate of a child (depth() > 1): DOS closes its handles,
  // frees its memory, restores its parent's vectors and makes the parent
  // current; the CPU then resumes the parent after its INT 21h with carry
  // clear. The first program's end is the end of the run.
  void finish_exec();
  // The same, completing the parent's EXEC call in `caller` (carry clear).
  void finish_exec(RealModeCall& caller);
  // Programs running: 1 is the program started at power-on.
  int depth() const { return int(programs_.size()); }
  uint16_t current_psp() const { return psp_; }

  // The console: bytes a program writes to handles on it (1 stdout,
  // 2 stderr). CR LF reaches the host as LF. Default: the board program's
  // own stdout and stderr.
  std::function<void(int stream, std::string_view bytes)> console;
  // Told of each program DOS has loaded and is about to start.
  std::function<void(const std::string& name, const std::filesystem::path& file)> on_start;
  // Told of each program DOS refused to start, with DOS's error code.
  std::function<void(const std::string& name, uint16_t error)> on_refused;

  // The critical-error path (dos_critical.cpp). DOS's own INT 24h handler,
  // where the vector table names no other, prints the prompt and waits for
  // a key; the board reports it at the vector below.
  static constexpr uint16_t kCriticalFlags = 0x18;  // fail and retry allowed, not ignore
  static constexpr uint16_t kFailOnInt24 = 0x53;    // DOS's error after a "fail"
  // The handler's answer in AL, for a call that met a critical error:
  // fail (and ignore, which the flags do not allow) completes `r` with
  // carry and 53h; false for retry (run int21() again with the call's
  // registers) and abort (the program ends as on Ctrl-C).
  static bool critical_failed(RealModeCall& r, uint8_t answer);
  // "drive C:, drive not ready writing" for the board's report.
  static std::string critical_text(const DosOutcome::Critical& c);
  // What DOS's own handler prints on the console before it waits:
  // "\r\nNot ready writing drive C\r\nAbort, Retry, Fail?".
  static std::string critical_prompt(const DosOutcome::Critical& c);

  size_t open_files() const;  // file handles open (not the console)
  uint16_t last_error() const { return last_error_; }

 private:
  struct OpenFile {
    enum class Kind { kFree, kStdin, kStdout, kStderr, kFile } kind = Kind::kFree;
    DosFile* file = nullptr;
    int refs = 0;
    uint8_t access = 0;      // 0 read, 1 write, 2 both
    bool no_inherit = false;
    bool written = false;
  };
  struct Program {
    uint16_t psp;
    std::string path;  // full DOS path
  };

  // The services themselves; int21() adds the critical-error path.
  DosOutcome serve(RealModeCall& r);

  // ---- registers and memory ----
  void ok(RealModeCall& r);
  void fail(RealModeCall& r, uint16_t error);
  uint8_t* mem() { return m_.conventional(); }
  bool span_ok(uint32_t linear, uint32_t size) const;
  // An ASCIZ name at seg:off (at most 128 bytes), or nothing.
  std::optional<std::string> asciiz(uint16_t seg, uint16_t off) const;
  uint16_t peek16(uint32_t linear) const;
  void poke16(uint32_t linear, uint16_t v);

  // ---- handles (dos_handles.cpp) ----
  int free_sft() const;
  int free_jft(uint16_t psp) const;
  OpenFile* handle(uint16_t h, uint16_t* error);
  void release(int sft);
  void close_all(uint16_t psp);
  void inherit(uint16_t parent, uint16_t child);
  uint16_t name_error(const std::string& name) const;
  void open_file(RealModeCall& r, const std::string& name, uint8_t mode, bool create, bool create_new);
  void extended_open(RealModeCall& r);
  void close(RealModeCall& r);
  void read(RealModeCall& r);
  void write(RealModeCall& r);
  void seek(RealModeCall& r);
  void remove(RealModeCall& r);
  void rename(RealModeCall& r);
  void attributes(RealModeCall& r);
  void ioctl(RealModeCall& r);
  void duplicate(RealModeCall& r, bool force);
  void file_time(RealModeCall& r);
  void commit(RealModeCall& r);
  void emit(int stream, std::string_view bytes);

  // ---- searches (dos_search.cpp) ----
  void find_first(RealModeCall& r);
  void find_next(RealModeCall& r);
  bool next_found(uint32_t at, uint16_t folder, uint16_t from);
  // The host folder of a search's folder now, or nothing when it is gone.
  std::optional<std::filesystem::path> search_folder(uint16_t id) const;

  // ---- programs and memory (dos_services.cpp) ----
  DosOutcome exec(RealModeCall& r);
  // `resident`: AH=31h, the paragraphs the program's own block keeps.
  DosOutcome terminate(int status, std::optional<uint16_t> resident = std::nullopt);
  void folder(RealModeCall& r, bool make);
  LoadResult load(const std::string& name, uint16_t env, const std::string& tail, const std::array<uint8_t, 16>& fcb1,
                  const std::array<uint8_t, 16>& fcb2);
  LoadResult load_checked(const std::string& name, uint16_t env, const std::string& tail,
                        const std::array<uint8_t, 16>& fcb1, const std::array<uint8_t, 16>& fcb2);
  void memory(RealModeCall& r, uint8_t ah);
  void disk_free(RealModeCall& r);
  void date_time(RealModeCall& r, uint8_t ah);
  int64_t clock_seconds() const;

  Machine& m_;
  Dos& dos_;
  DosArena& arena_;
  std::vector<OpenFile> sft_;
  std::vector<Program> programs_;
  uint16_t shell_psp_ = 0, shell_env_ = 0;
  uint16_t psp_ = 0;
  uint32_t dta_ = 0;          // linear address of the disk transfer area
  std::vector<std::string> search_folders_;  // the DOS names of the folders searched ("" the root)
  uint16_t return_code_ = 0;  // for 4Dh: AL status, AH how it ended
  std::optional<uint16_t> resident_;  // the ending program stays resident
  uint16_t last_error_ = 0;
  int64_t clock_offset_ = 0;  // seconds added by a program that set the date or time
  std::map<std::string, StandIn> stand_ins_;
  bool pending_cr_[3] = {};
};

}  // namespace sim::emu
