#include "tools/qbxload/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "tools/qbxload/board_finder.h"
#include "tools/qbxload/body_reader.h"
#include "tools/qbxload/interrupt.h"
#include "tools/qbxload/monitor.h"
#include "tools/qbxload/progress.h"
#include "tools/qbxload/protocol.h"
#include "tools/qbxload/serial_port.h"

namespace qbxload {

namespace proto = qbx::protocol;

const char kUsage[] =
    "usage: qbxload [--port PATH] [--wait SECONDS] [--timeout SECONDS] [--keep-open] [--quiet]\n"
    "               [--monitor] [--monitor-time SECONDS] COMMAND ... [COMMAND ...]\n"
    "       qbxload list\n"
    "       qbxload [--port PATH] [--monitor-time SECONDS] monitor\n"
    "\n"
    "Uploads to the board's boot loader over its USB serial port. Several commands\n"
    "make one session; the board ends the session after the last of them.\n"
    "\n"
    "commands:\n"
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
    "options:\n"
    "  --port PATH       the serial port (default: the only board found by its USB\n"
    "                    identity 0525:a4a5)\n"
    "  --wait SECONDS    wait up to SECONDS for the port to appear (default 0)\n"
    "  --timeout SECONDS how long to wait for each reply of the board (default 10)\n"
    "  --keep-open       leave the board's session open after the last command\n"
    "  --quiet           say nothing on success but what was asked for\n"
    "  --monitor         after the upload, stay on the port: show what the user program\n"
    "                    sends and send it what is typed, until Ctrl-C\n"
    "  --monitor-time SECONDS   end the monitor after SECONDS\n"
    "  --help            this text\n"
    "\n"
    "exit status:\n"
    "  0 success     2 bad command line   3 local file refused   4 port error\n"
    "  5 time-out    6 malformed reply    1 other failure   130 interrupted (Ctrl-C)\n"
    "  board errors: 10 no room  11 unknown type  12 not a valid DOS name\n"
    "                13 cannot create file (or flash files missing)  14 write failed\n"
    "                15 bad checksum  16 undefined error bits\n";

namespace {

Failure usage(const std::string& message) { return {ExitCode::kUsage, message + " (see qbxload --help)"}; }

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

std::optional<std::chrono::milliseconds> parse_seconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double s = std::strtod(text.c_str(), &end);
  if (errno || *end || !std::isfinite(s) || s < 0 || s > 86400) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(std::llround(s * 1000)));
}

std::string base_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

std::optional<Failure> parse_args(std::span<const std::string> args, Options& out) {
  const auto& words = command_words();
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
  auto is_opt = [](const std::string& a, const char* name) {
    const std::size_t n = std::strlen(name);
    return a == name || (a.size() > n && a.compare(0, n, name) == 0 && a[n] == '=');
  };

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
    } else if (a == "--monitor") {
      out.monitor = true;
    } else if (is_opt(a, "--port")) {
      if (auto f = value_of(i, "--port", value)) return f;
      if (value.empty()) return usage("--port needs a path");
      out.port = value;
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
        if (ms->count() == 0) return usage("--timeout must be more than 0");
        out.timeout = *ms;
      }
    } else if (is_opt(a, "--as")) {
      if (!current || current->kind != Command::Kind::kPut || current->files.empty())
        return usage("--as names the file given just before it to put");
      if (auto f = value_of(i, "--as", value)) return f;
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
      const int want = file_count(current->kind);
      if (want >= 0 && static_cast<int>(current->files.size()) >= want)
        return usage("unexpected argument \"" + a + "\" (name a file like a command with ./ before it)");
      current->files.push_back({a, {}});
    }
  }

  if (out.help) return std::nullopt;
  if (out.commands.empty()) return usage("no command given");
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
    if (want >= 0 && static_cast<int>(cmd.files.size()) != want)
      return usage(name + " needs " + (want == 2 ? "two files" : want == 1 ? "one file" : "no arguments"));
    const bool raw = cmd.kind == Command::Kind::kRawRun || cmd.kind == Command::Kind::kRawLoader;
    if (raw && c + 1 != out.commands.size()) return usage(name + " ends the session, so it must come last");
    if (raw && out.keep_open) return usage(name + " always ends the session; --keep-open cannot apply");
  }
  if (out.keep_open && out.monitor && !out.commands.empty())
    return usage("--keep-open leaves the boot loader waiting: there is no user program to monitor");
  return std::nullopt;
}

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
        pending.push_back({cmd.kind, "17", {}});
        pending.push_back({cmd.kind, "16", {}});
        break;
      case Command::Kind::kFlashBios:
        pending.push_back({Command::Kind::kPut, cmd.files[0].path, "rombex.exe"});
        pending.push_back({Command::Kind::kPut, cmd.files[1].path, "coreboot.rom"});
        pending.push_back({Command::Kind::kFlash, {}, {}});
        break;
      case Command::Kind::kFlash:
        pending.push_back({cmd.kind, {}, {}});
        break;
      case Command::Kind::kPut:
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
    const std::uint8_t mf = last && !options.keep_open ? proto::kLastPacket : proto::kMoreFollows;
    PlannedStep ps;
    if (p.kind == Command::Kind::kVersion) {
      const bool loader = p.path == "17";
      ps.step = version_step(loader ? proto::PacketType::kLoaderVersion : proto::PacketType::kBiosVersion, mf);
      ps.label = loader ? "boot loader" : "BIOS";
    } else if (p.kind == Command::Kind::kFlash) {
      ps.step = flash_step(mf);
      ps.label = "flash";
      ps.success = "the board ran its flashing tool on coreboot.rom";
    } else {
      std::shared_ptr<InputFile> data;
      const bool raw = p.kind == Command::Kind::kRawRun || p.kind == Command::Kind::kRawLoader;
      if (!raw) {
        if (auto why = proto::check_name(p.board_name))
          return Failure{ExitCode::kLocalFile, "cannot store " + p.path + " as \"" + p.board_name + "\": " + *why};
      }
      if (auto f = InputFile::open(p.path, data)) return f;
      if (auto why = proto::check_file_size(data->size(), raw))
        return Failure{ExitCode::kLocalFile, "cannot send " + p.path + ": " + *why};
      const std::string size = proto::format_size(data->size());
      switch (p.kind) {
        case Command::Kind::kPut:
          ps.step = file_step(proto::PacketType::kNamedFile, p.board_name, data, mf);
          ps.label = p.board_name;
          ps.success = "stored " + p.board_name + " (" + size + ")";
          break;
        case Command::Kind::kRun:
          ps.step = file_step(proto::PacketType::kUserProgram, p.board_name, data, mf);
          ps.label = "user program";
          ps.success = "stored the user program _zembrio.exe (" + size + ")";
          break;
        case Command::Kind::kLoader:
          ps.step = file_step(proto::PacketType::kLoaderImage, p.board_name, data, mf);
          ps.label = "boot loader";
          ps.success = "replaced the boot loader _qbxboot.exe (" + size + ")";
          break;
        case Command::Kind::kRawRun:
          ps.step = raw_step(proto::kCmdRawUserProgram, data);
          ps.label = "user program";
          ps.success = "stored the user program _zembrio.exe (" + size + ", raw)";
          break;
        default:
          ps.step = raw_step(proto::kCmdRawBootLoader, data);
          ps.label = "boot loader";
          ps.success = "replaced the boot loader _qbxboot.exe (" + size + ", raw)";
          break;
      }
    }
    out.push_back(std::move(ps));
  }
  return std::nullopt;
}

std::string printable(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out;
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

int list_boards() {
  const auto boards = find_boards();
  if (boards.empty()) {
    std::fprintf(stderr, "qbxload: found no board (USB %04x:%04x)\n", kBoardVendor, kBoardProduct);
    return static_cast<int>(ExitCode::kPort);
  }
  std::fputs(describe_boards(boards).c_str(), stdout);
  return 0;
}

// After Ctrl-C between requests: a last packet ends the board's session, so
// that it starts its user program at once instead of waiting for a request.
void end_open_session(Session& session) {
  std::fprintf(stderr, "qbxload: ending the board's session with a last version query\n");
  clear_interrupts();
  StepResult r = session.run(version_step(proto::PacketType::kLoaderVersion, proto::kLastPacket));
  if (r.ok())
    std::fprintf(stderr, "qbxload: the board ended its session\n");
  else
    std::fprintf(stderr, "qbxload: the board's session could not be ended: %s\n", r.failure->message.c_str());
}

}  // namespace

int run_qbxload(std::span<const std::string> args) {
  Options options;
  if (auto f = parse_args(args, options)) return fail(*f);
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.list) return list_boards();
  std::vector<PlannedStep> steps;
  if (auto f = plan_steps(options, steps)) return fail(*f);

  InterruptWatch watch;
  clear_interrupts();
  std::string path;
  if (auto f = choose_port(options.port, options.wait, path)) return fail(*f);
  SerialPort port;
  if (auto f = SerialPort::open(path, port)) return fail(*f);

  const bool bar = !options.quiet && ::isatty(::fileno(stderr));
  Session session(port, options.timeout);
  bool session_open = false;  // an answered packet asked the board to keep its session
  for (const PlannedStep& ps : steps) {
    ProgressBar progress(stderr, ps.label);
    ProgressHooks hooks = bar && ps.step.carries_file() ? progress.hooks() : ProgressHooks{};
    hooks.notice = [&](const std::string& text) {
      progress.finish();
      std::fprintf(stderr, "qbxload: %s: %s\n", ps.label.c_str(), text.c_str());
    };
    session.set_hooks(std::move(hooks));
    StepResult r = session.run(ps.step);
    session.set_hooks({});
    if (!r.ok()) {
      if (r.failure->code == ExitCode::kInterrupted && r.board_waits_for_header && !session_open) {
        std::fprintf(stderr, "qbxload: interrupted before anything was sent\n");
        return static_cast<int>(ExitCode::kInterrupted);
      }
      r.failure->message = ps.label + ": " + r.failure->message;
      const int status = fail(*r.failure);
      if (r.failure->code == ExitCode::kInterrupted && r.board_waits_for_header) end_open_session(session);
      return status;
    }
    if (ps.step.kind == Step::Kind::kVersion) {
      std::printf("%s: %s\n", ps.label.c_str(), printable(r.version).c_str());
      std::fflush(stdout);
    } else if (!options.quiet) {
      std::fprintf(stderr, "qbxload: %s\n", ps.success.c_str());
    }
    session_open = ps.step.framed() && ps.step.more_follows == proto::kMoreFollows;
    if (interrupt_count() > 0) {
      std::fprintf(stderr, "qbxload: interrupted after %s\n", ps.label.c_str());
      if (session_open) end_open_session(session);
      return static_cast<int>(ExitCode::kInterrupted);
    }
  }
  if (!options.monitor) return 0;
  MonitorSettings monitor;
  monitor.duration = options.monitor_time;
  monitor.quiet = options.quiet;
  // The session has ended: the board hands over to its user program.
  if (!steps.empty()) monitor.hand_over_wait = kHandOverWait;
  return run_monitor(port, path, monitor);
}

}  // namespace qbxload
