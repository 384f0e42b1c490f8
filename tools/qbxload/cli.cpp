/*
 * Turns the words of the command line into upload sessions for one or more boards and returns the
 * exit status. run_qbxload drives it: parse_args fills Options, plan_steps turns the commands into
 * packets and checks their files, choose_targets finds the boards, and upload_board sends the
 * steps, on a thread per board when there are several. Failures come back as optional values,
 * empty meaning success, and their codes become the status. Planning comes before the search for
 * boards, so a bad file ends the run early. The monitor, if wanted, comes last and takes a single
 * board.
 */
#include "tools/qbxload/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "tools/qbxload/board_finder.h"
#include "tools/qbxload/body_reader.h"
#include "tools/qbxload/file_checks.h"
#include "tools/qbxload/interrupt.h"
#include "tools/qbxload/monitor.h"
#include "tools/qbxload/progress.h"
#include "tools/qbxload/protocol.h"
#include "tools/qbxload/serial_port.h"
#include "tools/qbxload/upload.h"

namespace qbxload {

namespace proto = qbx::protocol;

#ifndef QBXLOAD_VERSION
// Stands in when the build does not define the version.
#define QBXLOAD_VERSION "unknown"
#endif
const char kVersion[] = QBXLOAD_VERSION;

// Laid out as help2man reads it (the package's man page is made from it):
// "Usage:" and "or:" lines, sections ending in a colon, at least two spaces
// between an item and its description, one item a line.
const char kUsage[] =
    "Usage: qbxload [OPTIONS] COMMAND ... [COMMAND ...]\n"
    "  or:  qbxload [--json] list\n"
    "  or:  qbxload [--port PATH] [--monitor-time SECONDS] monitor\n"
    "  or:  qbxload --version\n"
    "\n"
    "Uploads to the board's boot loader over its USB serial port. Several commands\n"
    "make one session; the board ends the session after the last of them.\n"
    "\n"
    "Commands:\n"
    "  version                      print the boot loader and BIOS versions\n"
    "  run FILE                     upload the user program; the board starts it\n"
    "  put FILE [--as NAME] ...     store files under their names (at most 31 bytes)\n"
    "  loader FILE                  replace the boot loader\n"
    "  flash-bios TOOL IMAGE        upload the flashing tool and the BIOS image, then flash\n"
    "  flash                        flash with rombex.exe and coreboot.rom already on the board\n"
    "  raw-run FILE                 upload the user program with the raw command 0x01\n"
    "  raw-loader FILE              replace the boot loader with the raw command 0x02\n"
    "                               (a raw command must come last)\n"
    "  list                         list the boards plugged in (port, serial number, bus path)\n"
    "  monitor                      show what the board's program sends, send it what is typed\n"
    "                               (after the other commands, if any: like --monitor)\n"
    "\n"
    "Options:\n"
    "  --port PATH                  the serial port (default: $QBXLOAD_PORT, else the only\n"
    "                               board found by its USB identity 0525:a4a5); give it\n"
    "                               again for more boards\n"
    "  --bus PATH                   the board plugged in at bus path PATH (as qbxload list\n"
    "                               shows it); give it again for more boards\n"
    "  --all                        every board plugged in, side by side\n"
    "  --wait SECONDS               wait up to SECONDS for the port to appear (default 0)\n"
    "  --timeout SECONDS            how long to wait for each reply of the board (default 10)\n"
    "  --no-reset                   do not ask a running user program to restart into the\n"
    "                               boot loader\n"
    "  --keep-open                  leave the board's session open after the last command\n"
    "  --force                      send a boot loader that is not an image of this system,\n"
    "                               or a user program DOS cannot start (checked otherwise,\n"
    "                               and refused)\n"
    "  --quiet                      say nothing on success but what was asked for\n"
    "  --json                       print the results as JSON on standard output, one record\n"
    "                               per board\n"
    "  --monitor                    after the upload, stay on the port: show what the user\n"
    "                               program sends and send it what is typed, until Ctrl-C\n"
    "  --monitor-time SECONDS       end the monitor after SECONDS\n"
    "  --version                    print qbxload's version\n"
    "  --help                       this text\n"
    "\n"
    "Exit status (the worst of all boards):\n"
    "  0                            success\n"
    "  1                            other failure\n"
    "  2                            bad command line\n"
    "  3                            local file refused\n"
    "  4                            port error\n"
    "  5                            time-out\n"
    "  6                            malformed reply\n"
    "  10                           board error: no room\n"
    "  11                           board error: unknown type\n"
    "  12                           board error: not a valid DOS name\n"
    "  13                           board error: cannot create file (or flash files missing)\n"
    "  14                           board error: write failed\n"
    "  15                           board error: bad checksum\n"
    "  16                           board error: undefined error bits\n"
    "  130                          interrupted (Ctrl-C)\n";

namespace {

Failure usage(const std::string& message) { return {ExitCode::kUsage, message + " (see qbxload --help)"}; }

// Built on the first call and kept, so the returned reference stays valid. parse_args searches it
// both ways: by word to recognise a command, and by kind to name the command in a message. The
// second search relies on each kind having a single word.
const std::map<std::string, Command::Kind>& command_words() {
  static const std::map<std::string, Command::Kind> words = {
      {"version", Command::Kind::kVersion},   {"run", Command::Kind::kRun},
      {"put", Command::Kind::kPut},           {"loader", Command::Kind::kLoader},
      {"flash-bios", Command::Kind::kFlashBios}, {"flash", Command::Kind::kFlash},
      {"raw-run", Command::Kind::kRawRun},    {"raw-loader", Command::Kind::kRawLoader},
      {"list", Command::Kind::kList},         {"monitor", Command::Kind::kMonitor},
  };
  return words;
}

// How many files a command takes, with -1 for no upper limit. parse_args uses the number twice: as
// a ceiling while it collects arguments, and as the exact count once all of them are read. A new
// command that takes anything but one file needs a case here, because the default is 1.
int file_count(Command::Kind kind) {
  switch (kind) {
    case Command::Kind::kVersion:
    case Command::Kind::kFlash:
    case Command::Kind::kList:
    case Command::Kind::kMonitor: return 0;
    case Command::Kind::kFlashBios: return 2;
    case Command::Kind::kPut: return -1;  // one or more
    default: return 1;
  }
}

// Seconds as whole milliseconds, rounded: "1.5" gives 1500 and "0.0004" gives 0. Empty text,
// trailing characters, negative or non-finite numbers and more than a day (86400) give nullopt.
std::optional<std::chrono::milliseconds> parse_seconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod reports a number out of range through errno but does not clear it on success, so an old
  // value would look like a failure.
  errno = 0;
  const double s = std::strtod(text.c_str(), &end);
  if (errno || *end || !std::isfinite(s) || s < 0 || s > 86400) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(std::llround(s * 1000)));
}

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

// Works in two passes. The loop reads the words from left to right and refuses what is wrong in
// itself or in its place; the checks after it look at combinations, which can be judged only when
// everything has been read. On failure out may be partly filled, so the caller should drop it.
std::optional<Failure> parse_args(std::span<const std::string> args, Options& out) {
  const auto& words = command_words();
  // Takes the value from "--port=X" or from the next argument. In the second form i is moved on,
  // so that the main loop does not read the value again as a command or file. The next argument is
  // taken whatever it looks like, even if it begins with a dash. "--port=" gives an empty value,
  // which the callers refuse.
  auto value_of = [&](std::size_t& i, const std::string& opt, std::string& value) -> std::optional<Failure> {
    const std::string& a = args[i];
    if (a.size() > opt.size() && a.compare(0, opt.size() + 1, opt + "=") == 0) {
      value = a.substr(opt.size() + 1);
      return std::nullopt;
    }
    if (i + 1 >= args.size()) return usage(opt + " needs a value");
    value = args[++i];
    return std::nullopt;
  };
  // Matches "--port" and "--port=X" but not "--portal": the character after the name must be the
  // equals sign. That is why a longer word starting with an option's name still ends up as an
  // unknown option.
  auto is_opt = [](const std::string& a, const char* name) {
    const std::size_t n = std::strlen(name);
    return a == name || (a.size() > n && a.compare(0, n, name) == 0 && a[n] == '=');
  };

  // The command that files and --as belong to. It points into out.commands, where a push_back may
  // move the elements, so it is set anew right after each one.
  Command* current = nullptr;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (a == "--help" || a == "-h") {
      out.help = true;
    } else if (a == "--quiet" || a == "-q") {
      out.quiet = true;
    } else if (a == "--keep-open") {
      out.keep_open = true;
    } else if (a == "--force") {
      out.force = true;
    } else if (a == "--monitor") {
      out.monitor = true;
    } else if (a == "--json") {
      out.json = true;
    } else if (a == "--all") {
      out.all = true;
    } else if (a == "--no-reset") {
      out.reset = false;
    } else if (a == "--version") {
      out.show_version = true;
    } else if (is_opt(a, "--port")) {
      if (auto f = value_of(i, "--port", value)) return f;
      if (value.empty()) return usage("--port needs a path");
      out.ports.push_back(value);
    } else if (is_opt(a, "--bus")) {
      if (auto f = value_of(i, "--bus", value)) return f;
      if (value.empty()) return usage("--bus needs a bus path (see qbxload list)");
      out.buses.push_back(value);
    } else if (is_opt(a, "--wait") || is_opt(a, "--timeout") || is_opt(a, "--monitor-time")) {
      const std::string opt = is_opt(a, "--wait") ? "--wait" : is_opt(a, "--timeout") ? "--timeout" : "--monitor-time";
      if (auto f = value_of(i, opt, value)) return f;
      auto ms = parse_seconds(value);
      if (!ms) return usage(opt + " takes a number of seconds (0 to 86400), not \"" + value + "\"");
      if (opt == "--wait") {
        out.wait = *ms;
      } else if (opt == "--monitor-time") {
        out.monitor_time = *ms;
      } else {
        // Tested after rounding, so a tiny value such as 0.0004 is refused here too.
        if (ms->count() == 0) return usage("--timeout must be more than 0");
        out.timeout = *ms;
      }
    } else if (is_opt(a, "--as")) {
      // --as applies to the latest file of the current put. In "put a.bin --as x b.bin" the first
      // file is stored as x and the second under its own name. Once another command word has been
      // read, current is no longer that put and --as is refused.
      if (!current || current->kind != Command::Kind::kPut || current->files.empty())
        return usage("--as names the file given just before it to put");
      if (auto f = value_of(i, "--as", value)) return f;
      // A name already set means a second --as for the same file. An empty name is refused just
      // below, because an empty board_name stands for "no --as given" here and in plan_steps.
      if (!current->files.back().board_name.empty()) return usage("a file takes only one --as");
      if (value.empty()) return usage("--as needs a name");
      current->files.back().board_name = value;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a + " (name a file that begins with - as ./" + a + ")");
    } else if (auto w = words.find(a); w != words.end()) {
      out.commands.push_back(Command{w->second, {}});
      current = &out.commands.back();
    } else if (!current) {
      return usage("unknown command \"" + a + "\"");
    } else {
      // Too many files are refused here, at the first one over the limit; too few can be noticed
      // only after the loop.
      const int want = file_count(current->kind);
      if (want >= 0 && static_cast<int>(current->files.size()) >= want)
        return usage("unexpected argument \"" + a + "\" (name a file like a command with ./ before it)");
      current->files.push_back({a, {}});
    }
  }

  // Help and version need no command, so they leave before the checks below. An error inside the
  // loop, such as an unknown option, still comes first.
  if (out.help || out.show_version) return std::nullopt;
  if (out.commands.empty()) return usage("no command given");
  // Counts what the command line names. QBXLOAD_PORT is not part of it; choose_targets reads that
  // later.
  const std::size_t chosen = out.ports.size() + out.buses.size();
  if (out.all && chosen) return usage("--all takes every board: leave out --port and --bus");
  // list and monitor are no packets: take them out of the session's commands.
  for (std::size_t c = 0; c < out.commands.size(); ++c) {
    const Command::Kind kind = out.commands[c].kind;
    if (kind == Command::Kind::kList) {
      if (out.commands.size() != 1) return usage("list stands alone");
      out.list = true;
    } else if (kind == Command::Kind::kMonitor) {
      if (c + 1 != out.commands.size()) return usage("monitor must come last");
      out.monitor = true;
    }
  }
  // Erased after the loop, which needs the original positions to see that monitor is last. It has
  // to happen before the checks below: in "raw-run a.exe monitor" the raw command then counts as
  // the last one and is accepted.
  std::erase_if(out.commands, [](const Command& c) {
    return c.kind == Command::Kind::kList || c.kind == Command::Kind::kMonitor;
  });
  if (out.monitor_time && !out.monitor) return usage("--monitor-time needs monitor or --monitor");
  for (std::size_t c = 0; c < out.commands.size(); ++c) {
    const Command& cmd = out.commands[c];
    const int want = file_count(cmd.kind);
    const std::string name = [&] {
      for (const auto& [word, kind] : words)
        if (kind == cmd.kind) return word;
      return std::string();
    }();
    if (want < 0 && cmd.files.empty()) return usage(name + " needs at least one file");
    // In practice this finds too few files, such as flash-bios with only the tool, since the loop
    // has already refused any extra ones.
    if (want >= 0 && static_cast<int>(cmd.files.size()) != want)
      return usage(name + " needs " + (want == 2 ? "two files" : want == 1 ? "one file" : "no arguments"));
    const bool raw = cmd.kind == Command::Kind::kRawRun || cmd.kind == Command::Kind::kRawLoader;
    if (raw && c + 1 != out.commands.size()) return usage(name + " ends the session, so it must come last");
    // raw_step takes no more_follows value, so there is nothing through which a raw command could
    // keep the session open.
    if (raw && out.keep_open) return usage(name + " always ends the session; --keep-open cannot apply");
  }
  if (out.list && (chosen || out.all)) return usage("list shows every board: it takes no --port, --bus or --all");
  if (out.monitor && (chosen > 1 || out.all)) return usage("monitor watches one board: give one --port or --bus");
  if (out.monitor && out.json) return usage("--json and the monitor would share standard output: use one of them");
  // monitor alone passes, because it left the list above and no commands remain.
  if (out.keep_open && out.monitor && !out.commands.empty())
    return usage("--keep-open leaves the boot loader waiting: there is no user program to monitor");
  return std::nullopt;
}

// Builds the packets in two stages: commands are first expanded into one pending entry per packet,
// then each entry becomes a step with its texts. The files are opened and checked here, so a
// refusal comes before anything of this plan is sent. Every call opens the files afresh, which
// run_qbxload relies on to give each board its own. On failure out holds the steps planned so far.
std::optional<Failure> plan_steps(const Options& options, std::vector<PlannedStep>& out) {
  struct Pending {
    Command::Kind kind;
    std::string path, board_name;
  };
  // Expand commands into one entry per packet first, so that the last one is known.
  std::vector<Pending> pending;
  for (const Command& cmd : options.commands) {
    switch (cmd.kind) {
      case Command::Kind::kVersion:
        // A version packet has no file, so path serves as a mark instead: "17" for the boot
        // loader's version and "16" for the BIOS version. The second stage compares against "17"
        // and takes anything else as the BIOS.
        pending.push_back({cmd.kind, "17", {}});
        pending.push_back({cmd.kind, "16", {}});
        break;
      case Command::Kind::kFlashBios:
        // The names on the board are fixed, whatever the local files are called, because the flash
        // packet works with rombex.exe and coreboot.rom. Both go as plain put entries, so the
        // checks for a boot loader or a program do not apply to them.
        pending.push_back({Command::Kind::kPut, cmd.files[0].path, "rombex.exe"});
        pending.push_back({Command::Kind::kPut, cmd.files[1].path, "coreboot.rom"});
        pending.push_back({Command::Kind::kFlash, {}, {}});
        break;
      case Command::Kind::kFlash:
        pending.push_back({cmd.kind, {}, {}});
        break;
      case Command::Kind::kPut:
        // Without --as the last part of the path becomes the name: "build/a.exe" is stored as
        // "a.exe".
        for (const auto& f : cmd.files)
          pending.push_back({cmd.kind, f.path, f.board_name.empty() ? base_name(f.path) : f.board_name});
        break;
      case Command::Kind::kRun:
        pending.push_back({cmd.kind, cmd.files[0].path, "_zembrio.exe"});
        break;
      case Command::Kind::kLoader:
        pending.push_back({cmd.kind, cmd.files[0].path, "_qbxboot.exe"});
        break;
      case Command::Kind::kRawRun:
      case Command::Kind::kRawLoader:
        pending.push_back({cmd.kind, cmd.files[0].path, {}});
        break;
      case Command::Kind::kList:
      case Command::Kind::kMonitor:
        break;
    }
  }

  out.clear();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Pending& p = pending[i];
    const bool last = i + 1 == pending.size();
    // Only the final packet may say that it is the last, and with --keep-open not even that one. A
    // single version command makes two packets: the first says more follows, the second says last.
    const std::uint8_t mf = last && !options.keep_open ? proto::kLastPacket : proto::kMoreFollows;
    PlannedStep ps;
    if (p.kind == Command::Kind::kVersion) {
      const bool loader = p.path == "17";
      ps.step = version_step(loader ? proto::PacketType::kLoaderVersion : proto::PacketType::kBiosVersion, mf);
      ps.label = loader ? "boot loader" : "BIOS";
      ps.command = "version";
      ps.name = ps.label;
    } else if (p.kind == Command::Kind::kFlash) {
      ps.step = flash_step(mf);
      ps.label = "flash";
      ps.command = "flash";
      ps.success = "the board ran its flashing tool on coreboot.rom";
    } else {
      std::shared_ptr<InputFile> data;
      const bool raw = p.kind == Command::Kind::kRawRun || p.kind == Command::Kind::kRawLoader;
      // Raw entries have an empty board_name, as no name is sent with them, so there is nothing to
      // check.
      if (!raw) {
        if (auto why = proto::check_name(p.board_name))
          return Failure{ExitCode::kLocalFile, "cannot store " + p.path + " as \"" + p.board_name + "\": " + *why};
      }
      if (auto f = InputFile::open(p.path, data)) return f;
      if (auto why = proto::check_file_size(data->size(), raw))
        return Failure{ExitCode::kLocalFile, "cannot send " + p.path + ": " + *why};
      // The board stores what it gets: a boot loader that is none, or a
      // program DOS cannot start, would leave it unable to start it.
      const bool loader = p.kind == Command::Kind::kLoader || p.kind == Command::Kind::kRawLoader;
      const bool program = p.kind == Command::Kind::kRun || p.kind == Command::Kind::kRawRun;
      if (loader || program) {
        const std::string as = loader ? "the boot loader" : "the user program";
        // The check runs under --force as well, so that its reason can be kept in forced and shown
        // as a warning. Wherever it leaves the read position, BodyReader goes back to the start
        // before sending.
        if (auto why = loader ? check_boot_loader(*data) : check_program(*data)) {
          if (!options.force)
            return Failure{ExitCode::kLocalFile,
                           "will not send " + p.path + " as " + as + ": " + *why + " (--force sends it anyway)"};
          ps.forced = "--force: sending " + p.path + " as " + as + " although " + *why;
        }
      }
      const std::string size = proto::format_size(data->size());
      // A raw command carries no name, so the fixed name its success text uses is filled in here.
      ps.name = raw ? (p.kind == Command::Kind::kRawRun ? "_zembrio.exe" : "_qbxboot.exe") : p.board_name;
      switch (p.kind) {
        case Command::Kind::kPut:
          ps.step = file_step(proto::PacketType::kNamedFile, p.board_name, data, mf);
          ps.label = p.board_name;
          ps.command = "put";
          ps.success = "stored " + p.board_name + " (" + size + ")";
          break;
        case Command::Kind::kRun:
          ps.step = file_step(proto::PacketType::kUserProgram, p.board_name, data, mf);
          ps.label = "user program";
          ps.command = "run";
          ps.success = "stored the user program _zembrio.exe (" + size + ")";
          break;
        case Command::Kind::kLoader:
          ps.step = file_step(proto::PacketType::kLoaderImage, p.board_name, data, mf);
          ps.label = "boot loader";
          ps.command = "loader";
          ps.success = "replaced the boot loader _qbxboot.exe (" + size + ")";
          break;
        case Command::Kind::kRawRun:
          ps.step = raw_step(proto::kCmdRawUserProgram, data);
          ps.label = "user program";
          ps.command = "raw-run";
          ps.success = "stored the user program _zembrio.exe (" + size + ", raw)";
          break;
        // Only kRawLoader gets here: version and flash took the branches above, flash-bios was
        // expanded into put and flash, and list and monitor add no entries.
        default:
          ps.step = raw_step(proto::kCmdRawBootLoader, data);
          ps.label = "boot loader";
          ps.command = "raw-loader";
          ps.success = "replaced the boot loader _qbxboot.exe (" + size + ", raw)";
          break;
      }
    }
    out.push_back(std::move(ps));
  }
  return std::nullopt;
}

// Makes text fit to show on one line: line ends at the back are dropped, and each byte outside
// 0x20 to 0x7E becomes an escape. "ok\r\n" gives "ok", and a tab in the middle gives \x09.
// Characters of several bytes are escaped byte by byte.
std::string printable(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out;
  // Must be unsigned: as a negative char, a byte such as 0xC3 would be widened to FFFFFFC3 and no
  // longer fit buf.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

namespace {

int fail(const Failure& f) {
  std::fprintf(stderr, "qbxload: %s\n", f.message.c_str());
  return static_cast<int>(f.code);
}

// A board without a serial number gets null rather than an empty string, and no boards at all give
// "[]".
std::string boards_json(const std::vector<BoardPort>& boards) {
  std::string out = "[";
  for (std::size_t i = 0; i < boards.size(); ++i) {
    if (i) out += ',';
    out += "{\"port\":" + json_quote(boards[i].port) + ",\"serial\":" +
           (boards[i].serial.empty() ? std::string("null") : json_quote(boards[i].serial)) +
           ",\"bus\":" + json_quote(boards[i].bus_path) + "}";
  }
  return out + "]";
}

int list_boards(bool json) {
  const auto boards = find_boards();
  // The JSON goes out even when no board was found, so a reader always gets an array; the message
  // and the port error status still follow.
  if (json) {
    std::printf("%s\n", boards_json(boards).c_str());
    std::fflush(stdout);
  }
  if (boards.empty()) {
    std::fprintf(stderr, "qbxload: found no board (USB %04x:%04x)\n", kBoardVendor, kBoardProduct);
    return static_cast<int>(ExitCode::kPort);
  }
  if (!json) std::fputs(describe_boards(boards).c_str(), stdout);
  return 0;
}

// Empty when the port is not among the boards found, as can happen with a port given by path.
std::string bus_of(const std::string& port) {
  for (const BoardPort& b : find_boards())
    if (b.port == port) return b.bus_path;
  return {};
}

// The boards the command line names, each found (or its failure).
struct Chosen {
  BoardTarget target;
  std::optional<Failure> failure;
};

// Gives at least one entry in every case, as a board that was not found becomes an entry with its
// failure instead of ending the search. The ports come first, then the bus paths, each in the
// order given. They are waited for one after the other with a fresh deadline each, so two missing
// ports with --wait 5 take about ten seconds.
std::vector<Chosen> choose_targets(const Options& o) {
  std::vector<Chosen> out;
  std::vector<std::string> ports = o.ports;
  if (ports.empty() && o.buses.empty() && !o.all) {
    // Read only when the command line names no board in any way. A port from here makes ports
    // non-empty, which also turns off the automatic choice at the end.
    if (const char* env = std::getenv("QBXLOAD_PORT"); env && *env) ports.push_back(env);
  }
  for (const std::string& p : ports) {
    Chosen c;
    std::string path;
    c.failure = choose_port(p, o.wait, path);
    // On failure the name as given is kept, so that the messages and the result still tell which
    // board is meant.
    c.target.port = c.failure ? p : path;
    if (!c.failure) c.target.bus = bus_of(path);
    out.push_back(std::move(c));
  }
  for (const std::string& bus : o.buses) {
    Chosen c;
    c.target.bus = bus;
    const auto deadline = std::chrono::steady_clock::now() + o.wait;
    for (;;) {
      bool found = false;
      for (const BoardPort& b : find_boards())
        if (b.bus_path == bus && port_exists(b.port)) {
          c.target.port = b.port;
          found = true;
        }
      if (found) break;
      // Comes after the search, so even a wait of 0 looks once. After an interrupt the remaining
      // bus paths get one look each and then fail too.
      if (interrupt_count() > 0 || std::chrono::steady_clock::now() >= deadline) {
        c.target.port = "bus " + bus;
        c.failure = Failure{interrupt_count() ? ExitCode::kInterrupted : ExitCode::kPort,
                            "found no board at bus " + bus + " (see qbxload list)"};
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out.push_back(std::move(c));
  }
  if (o.all) {
    const auto deadline = std::chrono::steady_clock::now() + o.wait;
    std::vector<BoardPort> boards;
    // The wait ends as soon as any board is found, and the list from that moment is the one used.
    while ((boards = find_boards()).empty() && interrupt_count() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const BoardPort& b : boards) out.push_back({BoardTarget{b.port, b.bus_path}, std::nullopt});
    if (boards.empty()) {
      char id[16];
      std::snprintf(id, sizeof id, "%04x:%04x", kBoardVendor, kBoardProduct);
      out.push_back({BoardTarget{"(none)", {}}, Failure{ExitCode::kPort, std::string("found no board (USB ") + id + ")"}});
    }
  }
  if (ports.empty() && o.buses.empty() && !o.all) {
    Chosen c;
    std::string path;
    c.failure = choose_port(std::nullopt, o.wait, path);
    c.target.port = path;
    if (!c.failure) c.target.bus = bus_of(path);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

int run_qbxload(std::span<const std::string> args) {
  Options options;
  if (auto f = parse_args(args, options)) return fail(*f);
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.show_version) {
    if (options.json)
      std::printf("{\"qbxload\":\"%s\"}\n", kVersion);
    else
      std::printf("qbxload %s\n", kVersion);
    return 0;
  }
  if (options.list) return list_boards(options.json);
  // Every file is checked before anything is sent to any board.
  std::vector<PlannedStep> steps;
  if (auto f = plan_steps(options, steps)) return fail(*f);
  for (const PlannedStep& s : steps)
    if (!s.forced.empty() && !options.quiet) say_line(stderr, "qbxload: " + s.forced);

  // In place before the search, because the waiting loops there look at interrupt_count(); it
  // stays until the function returns, so it covers the uploads and the monitor as well.
  InterruptWatch watch;
  clear_interrupts();
  std::vector<Chosen> chosen = choose_targets(options);
  // Decides whether lines carry the port as a prefix. --all counts as several even when it finds
  // one board, so the form of the output does not depend on how many are plugged in.
  const bool several = chosen.size() > 1 || options.all || options.ports.size() + options.buses.size() > 1;

  UploadSettings settings;
  settings.timeout = options.timeout;
  settings.wait = options.wait;
  settings.quiet = options.quiet;
  settings.json = options.json;
  settings.reset = options.reset;
  settings.progress = !options.quiet;
  // With several boards the threads share one stderr, so terminal treatment is left to a single
  // board.
  settings.terminal = !several && ::isatty(::fileno(stderr));

  // Given its full size before any thread starts: each run_one writes only results[i], so the
  // elements never move and need no lock.
  std::vector<BoardResult> results(chosen.size());
  SerialPort kept;  // one board's port, still open for the monitor
  auto run_one = [&](std::size_t i) {
    const Chosen& c = chosen[i];
    UploadSettings mine = settings;
    if (several) mine.prefix = c.target.port + ": ";
    // A board that was not found gets its own result and leaves the others running.
    if (c.failure) {
      results[i].port = c.target.port;
      results[i].bus = c.target.bus;
      results[i].status = static_cast<int>(c.failure->code);
      results[i].error = c.failure->message;
      say_line(stderr, "qbxload: " + mine.prefix + c.failure->message);
      return;
    }
    std::vector<PlannedStep> own;  // files of its own, read at its own pace
    // The steps hold shared files, each with one read position, so threads working from the same
    // plan would take blocks out of each other's bodies. Planning again also repeats the checks,
    // and a file that has changed since then fails here for this board.
    if (auto f = plan_steps(options, own)) {
      results[i].port = c.target.port;
      results[i].bus = c.target.bus;
      results[i].status = static_cast<int>(f->code);
      results[i].error = f->message;
      return;
    }
    // The port can be handed back only when there is one board, since kept has room for one.
    results[i] = upload_board(c.target, own, mine, chosen.size() == 1 ? &kept : nullptr);
  };
  if (chosen.size() == 1) {
    run_one(0);
  } else {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < chosen.size(); ++i) threads.emplace_back(run_one, i);
    // The threads use chosen, results and options by reference, so all of them must end before the
    // results are read.
    for (auto& t : threads) t.join();
  }

  // The worst status is simply the highest number: boards ending with 5 and 15 give 15, and an
  // interrupt (130) outranks the board errors.
  int worst = 0;
  for (const BoardResult& r : results) {
    worst = std::max(worst, r.status);
    if (options.json) {
      say_line(stdout, board_result_json(r));
    } else if (several) {
      say_line(stdout, r.port + ": " + (r.status == 0 ? std::string("ok")
                                                       : "failed (status " + std::to_string(r.status) + "): " + r.error));
    }
  }
  // After any failure the monitor is left out and the status returned.
  if (worst != 0 || !options.monitor) return worst;
  MonitorSettings monitor;
  monitor.duration = options.monitor_time;
  monitor.quiet = options.quiet;
  // The session has ended: the board hands over to its user program.
  if (!steps.empty()) monitor.hand_over_wait = kHandOverWait;
  // parse_args refuses the monitor with --all or more than one port or bus, so there is exactly
  // one result here, and kept was passed to that board's upload.
  const std::string path = results.empty() ? std::string() : results.front().port;
  return run_monitor(kept, path, monitor);
}

}  // namespace qbxload
