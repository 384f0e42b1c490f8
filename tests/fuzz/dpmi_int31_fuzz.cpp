// Fuzz target: the DPMI 0.9 host of the emulated board (INT 31h), called by
// a 32-bit protected-mode client with any registers: every function number
// the host serves and ones it does not, selectors, offsets, sizes, handles
// and linear addresses at random or (often) ones the host gave the client
// earlier in the same input, ES:EDI structures that the input writes (the
// real-mode call structure of 0300h pointed at DOS's INT 21h, among them).
//
// The client is real: DOS starts the program on the drive in real mode, it
// finds the host (INT 2Fh AX=1687h), takes its private data from DOS and
// enters protected mode through the host's entry on the emulated CPU; its
// code then waits in a loop while the calls go to the host's INT 31h
// dispatch with the client's registers set, as INT 31h at that point would.
// A child that EXEC starts runs on the CPU until it is back in the loop. At
// the end the client ends through DOS (4Ch), as a program does.
//
// One board and CPU serve every input, put back to their start state
// before each; now and then an input runs on a fresh board as well, and
// both must answer it alike.
//
// Properties: the host never reads or writes outside the board's memory or
// a buffer (the sanitizers watch); every refusal sets carry with a DPMI
// error code (DOS's for the DOS memory functions); a selector the host gave
// the client stays valid until freed, a freed one is refused, and every
// descriptor the client holds is a code or data segment of privilege 3;
// the host's own tables stay as they were; free memory is back at its
// start value whenever the client holds no block; a child that ends gives
// the CPU back to its parent; once the client has ended, it holds no
// selector, block, lock or mapping; nothing beside the drive changes.
// Whatever EFLAGS an exception handler of the client's writes into its
// frame, the client runs on with the host's system flags (IOPL 3, never
// virtual-8086 mode) and the rest as written. Before the client enters
// protected mode, a real-mode store with a 32-bit offset past 64 KiB faults
// and leaves memory as it was; one within its segment lands.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dos_board_rig.h"
#include "fuzz_input.h"
#include "sim/board/board.h"
#include "sim/dpmi/dpmi_host.h"
#include "sim/emu/client_flags.h"
#include "sim/emu/engine_impl.h"

namespace {

using sim::emu::Engine;
using sim::emu::RealModeCall;

constexpr int kMaxCalls = 48;
constexpr uint32_t kRunSlice = 500;  // ns of the board's time (instructions) for the CPU's own work
constexpr int kMaxSlices = 16;

// The host's functions, the ones a client uses most more than once.
constexpr uint16_t kFunctions[] = {
    0x0000, 0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0006, 0x0007, 0x0007, 0x0008, 0x0008,
    0x0009, 0x0009, 0x000A, 0x000B, 0x000C, 0x000C, 0x000D, 0x000E, 0x000F, 0x0100, 0x0100, 0x0101, 0x0101,
    0x0102, 0x0200, 0x0201, 0x0202, 0x0203, 0x0204, 0x0205, 0x0205, 0x0300, 0x0300, 0x0300, 0x0301, 0x0302,
    0x0303, 0x0304, 0x0305, 0x0306, 0x0400, 0x0500, 0x0501, 0x0501, 0x0502, 0x0502, 0x0503, 0x0600, 0x0600,
    0x0601, 0x0601, 0x0602, 0x0603, 0x0604, 0x0702, 0x0703, 0x0800, 0x0800, 0x0801, 0x0801, 0x0900, 0x0901,
    0x0902, 0x0A00, 0x0B00, 0x0E00, 0x0E01};

// DOS functions sent down through 0300h (the clock's are left out: the
// board's time runs on from input to input).
constexpr uint8_t kDosFunctions[] = {0x02, 0x09, 0x19, 0x1A, 0x25, 0x2F, 0x30, 0x35, 0x36, 0x39, 0x3B, 0x3C,
                                     0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x47, 0x48, 0x49,
                                     0x4A, 0x4B, 0x4C, 0x4E, 0x4F, 0x51, 0x56, 0x59, 0x5B, 0x62, 0x68};
const char* const kNames[] = {"NOTES.TXT", "_ZEMBRIO.EXE", "C:\\SUB\\F.TXT", "..\\OUT.TXT", "\\..\\OUT.TXT",
                              "NUL", "CON", "", "NEW.TXT", "SUB"};

// The error codes of DPMI 1.0 (0.9 names none; its hosts use these).
bool dpmi_error(uint16_t ax) {
  return (ax >= 0x8001 && ax <= 0x8005) || (ax >= 0x8010 && ax <= 0x8019) || (ax >= 0x8021 && ax <= 0x8026);
}
bool dos_error(uint16_t ax) { return ax >= 0x01 && ax <= 0x12; }

// The board, its DOS and the emulated CPU, kept for the process.
struct DpmiRig {
  std::unique_ptr<Engine> engine;
  Engine::Impl* cpu = nullptr;
  std::unique_ptr<qbx_fuzz::DosBoardRig> dos;
  uint32_t client_high = sim::emu::kOneMiB;  // the end of client memory the last input used
  bool code_changed = false;                 // the last input ran code beside the client's loop

  DpmiRig() {
    dos = std::make_unique<qbx_fuzz::DosBoardRig>(4, [this](sim::Board& b) {
      engine = std::make_unique<Engine>(b);
      cpu = &engine->impl();
    });
  }
  ~DpmiRig() {
    engine.reset();  // before the board it runs on
    dos.reset();
  }

  // The CPU as it was when built: what the last client left goes (a client
  // that ended in a fault keeps what it held, as a stopped board does; the
  // board put back holds nothing of it), with the memory the last input's
  // blocks used.
  void reset() {
    Engine::Impl& e = *cpu;
    e.reset();
    std::memset(e.at(sim::emu::kOneMiB), 0, client_high - sim::emu::kOneMiB);
    client_high = sim::emu::kOneMiB;
    // The memory put back may hold other code than the CPU last translated
    // there, when the last input ran a child (a program the input may have
    // written).
    if (code_changed) {
      e.code_written(0, sim::emu::kOneMiB);
      code_changed = false;
    }
  }
};

std::unique_ptr<DpmiRig> g_rig;
// QBX_FUZZ_SHOW=1: every call and its answer on stderr (to read an input).
const bool kShowCalls = std::getenv("QBX_FUZZ_SHOW") != nullptr;

// The model of what the host gave the client in this input.
struct Given {
  std::set<uint16_t> selectors;                 // the client's own (0000h, 000Ah, 0100h)
  std::map<uint16_t, uint16_t> dos_blocks;      // first selector -> its descriptors
  std::set<uint16_t> freed;                     // freed and not given out again
  std::map<uint32_t, uint32_t> blocks;          // handle -> linear (0501h)
  std::vector<uint32_t> mappings;               // linear (0800h)
  uint16_t data = 0, code = 0;                  // the client's DS and CS at the start
};

uint16_t pick_selector(qbx_fuzz::FuzzInput& in, const Given& g, Engine::Impl& e) {
  const uint8_t k = in.u8();
  auto nth = [&](const auto& set, uint8_t i) { auto it = set.begin(); std::advance(it, i % set.size()); return uint16_t(*it); };
  if (k < 110 && !g.selectors.empty()) return nth(g.selectors, in.u8());
  if (k < 130 && !g.freed.empty()) return nth(g.freed, in.u8());
  if (k < 150) return g.data;
  if (k < 160) return g.code;
  if (k < 170) return uint16_t(e.regs_.get(UC_X86_REG_SS));
  if (k < 180) return uint16_t(in.u8() | 7);  // a host or GDT selector
  return in.u16();
}

uint32_t pick32(qbx_fuzz::FuzzInput& in) {
  const uint8_t k = in.u8();
  if (k < 160) return in.u16();
  if (k < 200) return in.u8();
  if (k < 230) return uint32_t(in.u16()) << 16 | in.u16();
  return 0xFFFFFFFFu - in.u8();
}

// A DOS call for 0300h, with a name at DS:DX when asked.
void dos_call(qbx_fuzz::FuzzInput& in, Engine::Impl& e, uint16_t scratch, RealModeCall& r) {
  const uint8_t f = in.u8();
  const uint8_t ah = f < 240 ? kDosFunctions[f % std::size(kDosFunctions)] : in.u8();
  r.eax = uint32_t(ah) << 8 | in.u8();
  r.ebx = in.u16(), r.ecx = in.u16(), r.edx = in.u16(), r.esi = in.u16(), r.edi = in.u16();
  r.ds = in.u8() < 220 ? scratch : in.u16();
  r.es = in.u8() < 220 ? scratch : in.u16();
  const uint8_t put = in.u8();
  const uint32_t at = sim::emu::real_linear(r.ds, uint16_t(r.edx));
  if (put < 160 && at < sim::emu::kOneMiB) {
    const std::string name = kNames[put % std::size(kNames)];
    const size_t n = std::min<size_t>(name.size() + 1, sim::emu::kOneMiB - at);
    std::memcpy(e.at(at), name.c_str(), n);
  }
}

// Free memory (0500h's total of free pages), asked as the client asks,
// with its data selector (nothing when the client has moved that away).
std::optional<uint32_t> free_pages(Engine::Impl& e, uint16_t data) {
  const auto d = e.descriptor(data);
  // Only through a plain writable data segment that holds the buffer
  // without wrapping round 4 GiB: the client may have made its selector
  // anything else (000Ch).
  if (!e.ldt_owned(data) || !d || !d->present() || !d->is_data() || !(d->access & sim::emu::kAccReadWrite) ||
      (d->access & sim::emu::kAccConforming) || d->limit < 0x80 + 47)
    return std::nullopt;
  const uint32_t buf = d->base + 0x80;
  if (buf < d->base || !e.client_range(buf, 48)) return std::nullopt;
  uint32_t saved[4] = {e.regs_.get(UC_X86_REG_EAX), e.regs_.get(UC_X86_REG_EDI), e.regs_.get(UC_X86_REG_EFLAGS),
                       e.regs_.get(UC_X86_REG_ES)};
  std::vector<uint8_t> keep(e.at(buf), e.at(buf) + 48);
  e.regs_.set_seg(UC_X86_REG_ES, data);
  e.regs_.set(UC_X86_REG_EAX, 0x0500);
  e.regs_.set(UC_X86_REG_EDI, 0x80);
  e.dpmi_int31();
  // A data selector the client has made read-only or expand-down takes no
  // structure: the host refuses, and the buffer says nothing.
  const bool refused = e.regs_.get(UC_X86_REG_EFLAGS) & sim::emu::kFlagCarry;
  uint32_t pages = e.rd32(buf + 0x14);
  std::memcpy(e.at(buf), keep.data(), keep.size());
  e.regs_.set(UC_X86_REG_EAX, saved[0]);
  e.regs_.set(UC_X86_REG_EDI, saved[1]);
  e.regs_.set(UC_X86_REG_EFLAGS, saved[2]);
  e.regs_.set_seg(UC_X86_REG_ES, uint16_t(saved[3]));
  if (refused) return std::nullopt;
  return pages;
}

// The LDT entry of `sel` as the CPU reads it.
sim::emu::Descriptor ldt_entry(Engine::Impl& e, uint16_t sel) {
  uint64_t raw;
  std::memcpy(&raw, e.at(e.host_base_ + sim::emu::host_layout::kLdt + 8 * (sel >> 3)), 8);
  return sim::emu::decode(raw);
}

bool client_alive(Engine::Impl& e) { return !e.result_ && e.client() != nullptr; }

// Real mode, before the client enters protected mode: a store through ES
// and a 32-bit offset, at the program's loop (put back afterwards). Only
// stores past 1 MiB are tried, where nothing of DOS or the rig lies.
void real_mode_store(qbx_fuzz::FuzzInput& in, Engine::Impl& e, const sim::emu::LoadedProgram& p, uint16_t loop_ip,
                     uint32_t loop_linear) {
  if (in.u8() >= 64) return;
  static constexpr uint16_t kSegs[] = {0x0000, 0x1000, 0x9FFF, 0xF000, 0xF001, 0xFFFF};
  const uint16_t seg = in.u8() < 200 ? kSegs[in.u8() % std::size(kSegs)] : in.u16();
  const uint32_t off = in.u8() < 128 ? uint32_t(in.u16()) : uint32_t(in.u16()) << 16 | in.u16();
  const uint32_t linear = uint32_t(seg) * 16 + off;
  if (linear < sim::emu::kOneMiB || linear < off) return;
  const bool within = off <= 0xFFFF;  // no other segment register reaches past 1 MiB here
  static constexpr uint8_t kStore[] = {0x67, 0x26, 0x88, 0x07, 0xEB, 0xFE};  // a32 mov [es:edi], al; jmp $
  uint8_t code[sizeof kStore];
  std::memcpy(code, e.at(loop_linear), sizeof code);
  std::memcpy(e.at(loop_linear), kStore, sizeof kStore);
  e.code_written(loop_linear, sizeof kStore);
  const bool mapped = e.mapped(linear, 1);
  const uint8_t before = mapped ? *e.at(linear) : 0;
  e.regs_.set_seg(UC_X86_REG_ES, seg);
  e.regs_.set(UC_X86_REG_EDI, off);
  e.regs_.set(UC_X86_REG_EAX, 0x5A);
  e.regs_.set(UC_X86_REG_EIP, loop_ip);
  const uint32_t flags = e.regs_.get(UC_X86_REG_EFLAGS);
  e.regs_.set(UC_X86_REG_EFLAGS, flags & ~sim::emu::kFlagIf);  // no interrupt before the store
  const sim::emu::RunResult r = e.run(kRunSlice);
  e.regs_.set(UC_X86_REG_EFLAGS, flags);
  if (within) {
    FUZZ_CHECK(r.kind == sim::emu::RunResult::kStopped, "a real-mode store within its segment runs");
    FUZZ_CHECK(!mapped || *e.at(linear) == 0x5A, "a real-mode store within its segment lands");
  } else {
    FUZZ_CHECK(r.kind == sim::emu::RunResult::kFault && r.report.find("(#GP)") != std::string::npos,
               "a real-mode offset past 64 KiB faults");
  }
  if (!within) FUZZ_CHECK(!mapped || *e.at(linear) == before, "a real-mode store that faults leaves memory as it was");
  if (mapped) *e.at(linear) = before;
  std::memcpy(e.at(loop_linear), code, sizeof code);
  e.code_written(loop_linear, sizeof code);
  e.result_.reset();
  e.regs_.set_seg(UC_X86_REG_ES, p.psp);
  e.regs_.set(UC_X86_REG_EIP, loop_ip);
}

// An exception handler the client installed takes an exception, writes
// `flags` into its frame's EFLAGS and returns: the client runs on with the
// host's system flags and the rest as written.
void handler_writes_flags(qbx_fuzz::FuzzInput& in, Engine::Impl& e, uint32_t vector) {
  const uint32_t saved = e.regs_.get(UC_X86_REG_EFLAGS);
  const size_t depth = e.state_.exception_frames.size();
  if (!e.deliver_exception(vector, 0) || !client_alive(e) || e.state_.exception_frames.size() != depth + 1) return;
  const uint32_t flags = uint32_t(in.u16()) << 16 | in.u16();
  const uint32_t f = e.host_base_ + sim::emu::host_layout::kIrqStack + e.state_.exception_frames.back();
  e.wr32(f + 20, flags);
  e.exception_return();
  if (!client_alive(e)) return;
  const uint32_t now = e.regs_.get(UC_X86_REG_EFLAGS);
  namespace fl = sim::emu::eflags;
  FUZZ_CHECK(!(now & (fl::kVm | fl::kVif | fl::kVip)) && (now & fl::kIopl) == fl::kIopl,
             "a client runs with the host's system flags, whatever its handler's frame says");
  FUZZ_CHECK((now & sim::emu::kClientFlags) == (flags & sim::emu::kClientFlags),
             "the flags a client's handler may set are as it set them");
  e.regs_.set(UC_X86_REG_EFLAGS, saved);
}

// The client's own handler for an exception (its loop, through 0203h)
// writes EFLAGS into the frame; the host's handler is put back after.
void exception_frame_flags(qbx_fuzz::FuzzInput& in, Engine::Impl& e, uint16_t code) {
  if (in.u8() >= 96) return;
  const uint32_t vector = in.u8() % 32;
  auto call = [&](uint16_t fn, uint32_t cx, uint32_t edx) {
    e.regs_.set(UC_X86_REG_EAX, fn), e.regs_.set(UC_X86_REG_EBX, vector);
    e.regs_.set(UC_X86_REG_ECX, cx), e.regs_.set(UC_X86_REG_EDX, edx);
    e.dpmi_int31();
    return !(e.regs_.get(UC_X86_REG_EFLAGS) & sim::emu::kFlagCarry);
  };
  FUZZ_CHECK(call(0x0202, 0, 0), "the host tells an exception's handler");
  const uint32_t host_cs = e.regs_.get(UC_X86_REG_ECX) & 0xFFFF, host_ip = e.regs_.get(UC_X86_REG_EDX);
  FUZZ_CHECK(call(0x0203, code, e.regs_.get(UC_X86_REG_EIP)), "the client's code takes an exception");
  handler_writes_flags(in, e, vector);
  if (client_alive(e)) FUZZ_CHECK(call(0x0203, host_cs, host_ip), "the host's handler is put back");
}

// Lets the CPU run its own work (the entry's IRETD, a child program) until
// it is back in the client's loop or has stopped.
void run_cpu(Engine::Impl& e) {
  // The board's own events (the timer's interrupt among them) may end a
  // slice before the work is done.
  for (int k = 0; k < kMaxSlices && (k == 0 || !client_alive(e)); ++k) {
    if (e.run(kRunSlice).kind != sim::emu::RunResult::kStopped) return;
    e.result_.reset();
  }
}

uint64_t run(DpmiRig& rig, const uint8_t* data, size_t size, bool with_state) {
  qbx_fuzz::FuzzInput in(data, size);
  qbx_fuzz::Trace trace;
  rig.dos->reset();
  rig.reset();
  Engine::Impl& e = *rig.cpu;
  sim::Board& board = rig.dos->board();
  sim::emu::DosServices& dos = rig.dos->dos();
  sim::emu::connect(*rig.engine, dos);

  // The program: DOS's start, then the client's loop (JMP $) behind its
  // code, where the far call to the host's entry returns.
  const sim::emu::LoadedProgram& p = rig.dos->program();
  e.start(p);
  const uint16_t loop_ip = uint16_t(p.ip + 5);
  const uint32_t loop_linear = sim::emu::real_linear(p.cs, loop_ip);
  e.wr16(loop_linear, 0xFEEB);
  real_mode_store(in, e, p, loop_ip, loop_linear);
  // INT 2Fh AX=1687h, then the private data from DOS, then the call.
  e.regs_.set_ax(0x1687);
  e.real_service(0x2F);
  FUZZ_CHECK(e.regs_.ax() == 0, "the host is found");
  const uint16_t private_paragraphs = uint16_t(e.regs_.get(UC_X86_REG_ESI));
  RealModeCall m{};
  m.eax = 0x4800, m.ebx = private_paragraphs;
  dos.int21(m);
  FUZZ_CHECK(!(m.flags & sim::emu::kFlagCarry), "DOS gives the host's private data");
  e.regs_.set_seg(UC_X86_REG_ES, uint16_t(m.eax));
  uint16_t sp = uint16_t(e.regs_.get(UC_X86_REG_ESP) - 4);
  e.regs_.set(UC_X86_REG_ESP, sp);
  e.wr16(sim::emu::real_linear(p.ss, sp), loop_ip);
  e.wr16(sim::emu::real_linear(p.ss, uint16_t(sp + 2)), p.cs);
  e.regs_.set_ax(1);  // a 32-bit client
  e.dpmi_enter();
  run_cpu(e);
  FUZZ_CHECK(client_alive(e) && e.protected_mode() && (e.regs_.get(UC_X86_REG_CS) & 3) == 3,
             "the client is in protected mode, at privilege 3");
  Given g;
  g.data = uint16_t(e.regs_.get(UC_X86_REG_DS));
  g.code = uint16_t(e.regs_.get(UC_X86_REG_CS));
  // The entry's selectors (code, data, stack, PSP, environment) are the client's.
  const int id = e.state_.programs.back().client;
  for (size_t k = 0; k < e.state_.ldt.high(); ++k)
    if (e.state_.ldt.owners()[k] == id) g.selectors.insert(uint16_t(k << 3 | 7));
  // A scratch segment for the real-mode calls: the client's own PSP block.
  const uint16_t scratch = uint16_t(p.psp + 0x10);
  const std::optional<uint32_t> free_at_start = free_pages(e, g.data);
  FUZZ_CHECK(free_at_start, "the host tells its free memory");
  std::vector<uint8_t> gdt_idt(e.at(e.host_base_), e.at(e.host_base_) + sim::emu::host_layout::kTss);
  const std::vector<uint8_t> ivt(e.at(0), e.at(0) + 0x400);
  const std::optional<uint32_t> code_base = e.seg_base(g.code);
  const auto start_vectors = e.client()->vectors;
  const auto start_exceptions = e.client()->exceptions;
  // The CPU sent elsewhere by the input while a child ran (below).
  bool astray = false;
  exception_frame_flags(in, e, g.code);

  for (int i = 0; i < kMaxCalls && !in.empty() && client_alive(e); ++i) {
    const uint8_t f = in.u8();
    const uint16_t fn = f < 248 ? kFunctions[f % std::size(kFunctions)] : in.u16();
    // The registers: selectors and values the host gave often, any others too.
    uint32_t ebx = pick32(in), ecx = pick32(in), edx = pick32(in), esi = pick32(in), edi = pick32(in);
    const uint8_t shape = in.u8();
    if (shape < 100) ebx = (ebx & 0xFFFF0000u) | pick_selector(in, g, e);
    else if (shape < 120) edx = (edx & 0xFFFF0000u) | pick_selector(in, g, e);
    else if (shape < 140) ecx = (ecx & 0xFFFF0000u) | pick_selector(in, g, e);
    if ((fn == 0x0502 || fn == 0x0503) && !g.blocks.empty() && in.u8() < 200) {
      auto it = g.blocks.begin();
      std::advance(it, in.u8() % g.blocks.size());
      esi = it->first >> 16, edi = it->first & 0xFFFF;
    }
    if ((fn == 0x0801 || fn == 0x0600 || fn == 0x0601) && in.u8() < 120) {
      uint32_t linear = 0;
      if (!g.mappings.empty() && fn == 0x0801) linear = g.mappings[in.u8() % g.mappings.size()];
      else if (!g.blocks.empty()) linear = std::next(g.blocks.begin(), in.u8() % g.blocks.size())->second + in.u16();
      ebx = linear >> 16, ecx = linear & 0xFFFF;
    }
    uint16_t es = g.data;
    const uint8_t es_kind = in.u8();
    if (es_kind >= 200) es = pick_selector(in, g, e);
    // ES as the CPU at privilege 3 loads it (a selector it refuses would
    // have faulted in the client): the null selector, or a present data or
    // readable code segment of privilege 3.
    const auto esd = e.descriptor(es);
    const bool loadable = (es & ~3) == 0 || (esd && esd->present() && esd->dpl() == 3 && (es & 3) == 3 &&
                                             (esd->is_data() || (esd->is_code() && (esd->access & sim::emu::kAccReadWrite))));
    if (!loadable || !e.regs_.set_seg(UC_X86_REG_ES, es)) e.regs_.set_seg(UC_X86_REG_ES, g.data);
    // A structure at ES:EDI for the functions that take one.
    if (fn == 0x0300 || fn == 0x0301 || fn == 0x0302 || fn == 0x000C || fn == 0x0500 || fn == 0x000B) {
      if (in.u8() < 200) edi = in.u8() * 2u;
      // Written as the client writes: through ES, within its limit.
      const auto esd = e.descriptor(uint16_t(e.regs_.get(UC_X86_REG_ES)));
      const uint32_t at = esd ? esd->base + edi : 0;
      auto reaches = [&](uint32_t n) { return esd && edi <= esd->limit && esd->limit - edi >= n - 1 && e.client_range(at, n); };
      if (fn == 0x0300 && reaches(sizeof(RealModeCall))) {
        RealModeCall r{};
        dos_call(in, e, scratch, r);
        std::memcpy(e.at(at), &r, sizeof r);
        ebx = in.u8() < 230 ? 0x21 : pick32(in);
      } else if (fn == 0x000C && reaches(8)) {
        auto raw = in.take(8);
        std::memcpy(e.at(at), raw.data(), raw.size());
      }
    }
    e.regs_.set(UC_X86_REG_EAX, (pick32(in) & 0xFFFF0000u) | fn);
    e.regs_.set(UC_X86_REG_EBX, ebx), e.regs_.set(UC_X86_REG_ECX, ecx), e.regs_.set(UC_X86_REG_EDX, edx);
    e.regs_.set(UC_X86_REG_ESI, esi), e.regs_.set(UC_X86_REG_EDI, edi);
    e.regs_.set_carry(true);  // a success must clear it
    const size_t children = e.state_.programs.size();
    e.dpmi_int31();
    if (e.state_.programs.size() > children) {  // a child runs, and its parent is back in the loop
      rig.code_changed = true;
      run_cpu(e);
      // At the loop, and the loop still there: a name the input put over it
      // runs as code, wherever it leads.
      const bool in_loop = client_alive(e) && e.protected_mode() && e.rd16(loop_linear) == 0xFEEB &&
                           e.seg_base(uint16_t(e.regs_.get(UC_X86_REG_CS))).value_or(0) + e.regs_.get(UC_X86_REG_EIP) == loop_linear;
      if (!e.result_ && !in_loop) {
        // ... unless the input sent the CPU elsewhere: DOS loaded the child
        // (or read a file) over the client's code, the child's INT 21h went
        // through real-mode vectors the input rewrote, the client's code
        // segment was moved, or a handler of the input's took the CPU. It
        // then runs what is there, as it would on the chip, and the client
        // makes no more calls.
        const sim::emu::Client* c = e.client();
        const bool handlers = c && (!std::equal(c->vectors.begin(), c->vectors.end(), start_vectors.begin(),
                                                [](auto a, auto b) { return a.sel == b.sel && a.off == b.off; }) ||
                                    !std::equal(c->exceptions.begin(), c->exceptions.end(), start_exceptions.begin(),
                                                [](auto a, auto b) { return a.sel == b.sel && a.off == b.off; }));
        const bool steered = e.rd16(loop_linear) != 0xFEEB || !std::equal(ivt.begin(), ivt.end(), e.at(0)) ||
                             e.seg_base(g.code) != code_base || handlers;
        FUZZ_CHECK(steered, "a child that ends gives the CPU back to its parent, in its loop");
        astray = !client_alive(e);
        break;
      }
    }
    if (!client_alive(e)) break;                    // the client ended (4Ch through 0300h) or the board stopped
    const uint32_t eax = e.regs_.get(UC_X86_REG_EAX);
    const uint16_t ax = uint16_t(eax);
    const bool carry = e.regs_.get(UC_X86_REG_EFLAGS) & sim::emu::kFlagCarry;
    if (kShowCalls)
      std::fprintf(stderr, "%04X bx=%08X cx=%08X dx=%08X es:edi=%04X:%08X: %s ax=%04X dx=%04X\n", fn, ebx, ecx, edx,
                   uint16_t(e.regs_.get(UC_X86_REG_ES)), edi, carry ? "refused" : "done", ax, uint16_t(e.regs_.get(UC_X86_REG_EDX)));
    trace.add(uint64_t(fn) << 48 | uint64_t(carry) << 32 | eax);
    trace.add(uint64_t(e.regs_.get(UC_X86_REG_EBX)) << 32 | e.regs_.get(UC_X86_REG_ECX));
    trace.add(uint64_t(e.regs_.get(UC_X86_REG_EDX)) << 32 | e.regs_.get(UC_X86_REG_ESI));
    trace.add(e.regs_.get(UC_X86_REG_EDI));
    const bool dos_memory = fn >= 0x0100 && fn <= 0x0102;
    if (carry) {
      FUZZ_CHECK(dos_memory ? dos_error(ax) || dpmi_error(ax) : dpmi_error(ax),
                 "a refusal sets carry with a DPMI error code");
      continue;
    }
    // What the host gave, and what it took back.
    const uint16_t bx = uint16_t(ebx), dx = uint16_t(edx);
    switch (fn) {
      case 0x0000:
        for (uint32_t k = 0; k < uint16_t(ecx); ++k) {
          g.selectors.insert(uint16_t(ax + 8 * k));
          g.freed.erase(uint16_t(ax + 8 * k));
        }
        break;
      case 0x000A:
        g.selectors.insert(ax);
        g.freed.erase(ax);
        break;
      case 0x0001:
        FUZZ_CHECK(g.selectors.count(bx), "only a selector the host gave is freed");
        FUZZ_CHECK(!g.dos_blocks.count(bx), "a DOS block's selector is freed with its block only");
        g.selectors.erase(bx);
        g.freed.insert(bx);
        break;
      case 0x0100: {
        const uint16_t sel = uint16_t(e.regs_.get(UC_X86_REG_EDX));
        const uint16_t n = uint16_t(std::max(1, (uint16_t(ebx) + 0xFFF) / 0x1000));
        g.dos_blocks[sel] = n;
        for (uint16_t k = 0; k < n; ++k) {
          g.selectors.insert(uint16_t(sel + 8 * k));
          g.freed.erase(uint16_t(sel + 8 * k));
        }
        break;
      }
      case 0x0101: {
        auto it = g.dos_blocks.find(dx);
        FUZZ_CHECK(it != g.dos_blocks.end(), "only a DOS block the host gave is freed");
        for (uint16_t k = 0; k < it->second; ++k) {
          g.selectors.erase(uint16_t(dx + 8 * k));
          g.freed.insert(uint16_t(dx + 8 * k));
        }
        g.dos_blocks.erase(it);
        break;
      }
      case 0x0102: {  // the block's descriptors follow its new size
        auto it = g.dos_blocks.find(dx);
        FUZZ_CHECK(it != g.dos_blocks.end(), "only a DOS block the host gave is resized");
        const uint16_t n = uint16_t(std::max(1, (uint16_t(ebx) + 0xFFF) / 0x1000));
        for (uint16_t k = n; k < it->second; ++k) {
          g.selectors.erase(uint16_t(dx + 8 * k));
          g.freed.insert(uint16_t(dx + 8 * k));
        }
        for (uint16_t k = it->second; k < n; ++k) {
          g.selectors.insert(uint16_t(dx + 8 * k));
          g.freed.erase(uint16_t(dx + 8 * k));
        }
        it->second = n;
        break;
      }
      case 0x0203:
        if (in.u8() < 128) handler_writes_flags(in, e, bx & 0x1F);
        break;
      case 0x0501:
      case 0x0503: {
        const uint32_t handle = uint32_t(uint16_t(e.regs_.get(UC_X86_REG_ESI))) << 16 | uint16_t(e.regs_.get(UC_X86_REG_EDI));
        const uint32_t linear = uint32_t(uint16_t(e.regs_.get(UC_X86_REG_EBX))) << 16 | uint16_t(e.regs_.get(UC_X86_REG_ECX));
        const uint32_t bytes = uint32_t(uint16_t(ebx)) << 16 | uint16_t(ecx);
        FUZZ_CHECK(e.mapped(linear, bytes) && linear >= sim::emu::kOneMiB && linear + bytes <= e.host_base_,
                   "a memory block lies in the client's memory");
        rig.client_high = std::max(rig.client_high, (linear + bytes + 0xFFF) & ~0xFFFu);
        g.blocks[handle] = linear;
        break;
      }
      case 0x0502:
        g.blocks.erase(uint32_t(uint16_t(esi)) << 16 | uint16_t(edi));
        if (g.blocks.empty()) {
          const auto now = free_pages(e, g.data);
          FUZZ_CHECK(!now || now == free_at_start, "free memory is back once every block is freed");
        }
        break;
      case 0x0800:
        g.mappings.push_back(uint32_t(uint16_t(e.regs_.get(UC_X86_REG_EBX))) << 16 | uint16_t(e.regs_.get(UC_X86_REG_ECX)));
        break;
      case 0x0801:
        std::erase(g.mappings, uint32_t(uint16_t(ebx)) << 16 | uint16_t(ecx));
        break;
      default:
        break;
    }
    // The descriptor tables as the model has them (after every call while
    // the client holds few selectors, else after every eighth).
    if (g.selectors.size() + g.freed.size() > 256 && i % 8 != 7) continue;
    for (uint16_t sel : g.selectors) {
      FUZZ_CHECK(e.ldt_owned(sel), "a selector the host gave stays the client's until freed");
      const sim::emu::Descriptor d = ldt_entry(e, sel);
      FUZZ_CHECK(!d.present() || ((d.access & sim::emu::kAccCodeData) && d.dpl() == 3),
                 "a client's descriptor is a code or data segment of privilege 3");
    }
    for (uint16_t sel : g.freed) FUZZ_CHECK(!e.ldt_owned(sel), "a freed selector is refused");
  }
  // (The CPU itself marks a GDT descriptor accessed when a segment register
  // is loaded with it.)
  std::vector<uint8_t> gdt_idt_now(e.at(e.host_base_), e.at(e.host_base_) + gdt_idt.size());
  for (uint32_t k = 0; k < sim::emu::host_layout::kGdtEntries; ++k) {
    gdt_idt_now[8 * k + 5] &= 0xFE;
    gdt_idt[8 * k + 5] &= 0xFE;
  }
  FUZZ_CHECK(gdt_idt_now == gdt_idt, "the host's GDT and IDT stay as they were");

  // The end: the client leaves through DOS, as a program does.
  if (client_alive(e)) {
    RealModeCall r{};
    r.eax = 0x4C00;
    e.outcome(e.dos(r), sim::emu::Program::Call::kReflectedInt21, r, 0);
  }
  if (!astray && (!e.result_ || e.result_->kind != sim::emu::RunResult::kFault)) {
    FUZZ_CHECK(e.state_.clients.empty(), "the client is gone once it has ended");
    FUZZ_CHECK(e.state_.blocks.empty(), "its memory blocks are freed with it");
    FUZZ_CHECK(e.state_.mmio_maps.empty() && board.dpmi().mappings() == 0, "its mappings are freed with it");
    FUZZ_CHECK(board.dpmi().locked_pages() == 0, "its locks are undone with it");
    FUZZ_CHECK(std::none_of(e.state_.ldt.owners().begin(), e.state_.ldt.owners().end(), [](int o) { return o > 0; }),
               "its descriptors are freed with it");
  }
  trace.add(e.result_ ? uint64_t(e.result_->kind) << 32 | uint32_t(e.result_->status) : 0xFFFF);
  if (with_state) rig.dos->add_state(trace);
  rig.dos->end_input();
  FUZZ_CHECK(!qbx_fuzz::DosBoardRig::outside_changed(), "nothing beside the drive changes");
  return trace.value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  qbx_fuzz::twin_check<DpmiRig>(
      g_rig, [] { return std::make_unique<DpmiRig>(); },
      [&](DpmiRig& rig, bool with_state) { return run(rig, data, size, with_state); });
  // A CPU whose translator gave up runs nothing more: the next input gets
  // a board of its own.
  if (g_rig && g_rig->cpu->wrecked_) g_rig.reset();
  return 0;
}
