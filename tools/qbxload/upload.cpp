/*
 * Takes one board through its planned steps and turns the outcome into printed messages and a JSON
 * record. upload_board runs the steps in order over a Session. When the first request finds no
 * boot loader, it may ask for a restart, wait for the board to reappear, reopen the port and start
 * again from the first step, at most once. Any other failed step ends the run, and a board
 * interrupted with its session open and waiting for a request gets a closing version query.
 * Messages go to stderr and version answers to stdout, both under one process-wide lock.
 */
#include "tools/qbxload/upload.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "tools/qbxload/board_finder.h"
#include "tools/qbxload/interrupt.h"
#include "tools/qbxload/progress.h"
#include "tools/qbxload/protocol.h"
#include "tools/qbxload/serial_port.h"

namespace qbxload {

namespace proto = qbx::protocol;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A namespace-scope const is local to its file by default; the extern declaration in upload.h is
// what lets other files link to this one.
const char kNotBootLoaderHint[] =
    "reset it with the upload-request input held, or build the program with usb_EnableBootRequest "
    "(com_EnableBootRequest) so that qbxload can restart it into the boot loader";

namespace {

// How long a board takes at most to leave the bus once its user program
// has the request, and to come back in its boot loader (BIOS, DOS, the
// boot loader's start and the host's enumeration).
constexpr milliseconds kLeaveWait{5000};
constexpr milliseconds kReturnWait{30000};
// A port that is no USB device of ours (the virtual board's pty) cannot be
// watched leaving. The board takes the request about 20 ms after the port
// closes and leaves the bus at once; opened after that, the port waits for
// the boot loader's device. A board whose clock runs ahead of the wall
// clock while nobody has its port open (the virtual board) must still find
// its boot loader's 8-second window open: wait no longer than needed.
constexpr milliseconds kRestartSettle{250};
// A port that has just appeared may not be open to us yet (udev sets its
// permissions a moment later).
constexpr milliseconds kOpenRetry{2000};

// Created on first use and shared by all boards' threads. It is not recursive, so code that holds
// it must not call say_line.
std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

// Sleeps in slices of at most 20 ms so that Ctrl-C is noticed quickly; false means interrupted.
// The added millisecond makes up for the cast rounding down: with 0.4 ms left the cast gives 0,
// and without it the loop would spin until the end.
bool sleep_unless_interrupted(milliseconds total) {
  const auto end = Clock::now() + total;
  while (Clock::now() < end) {
    if (interrupt_count() > 0) return false;
    std::this_thread::sleep_for(std::min<milliseconds>(
        milliseconds(20), std::chrono::duration_cast<milliseconds>(end - Clock::now()) + milliseconds(1)));
  }
  return interrupt_count() == 0;
}

// Scans the boards afresh on each call, so the answer follows a board that leaves or returns under
// another port name.
std::optional<std::string> port_at(const std::string& bus) {
  for (const BoardPort& b : find_boards())
    if (b.bus_path == bus) return b.port;
  return std::nullopt;
}

// After the request: the port the boot loader comes back on.
std::optional<Failure> wait_for_return(const BoardTarget& target, milliseconds wait, std::string& port) {
  // The user's wait can only lengthen the limit: 0 gives 30 s, 60 s gives 60 s.
  const milliseconds back = std::max(wait, kReturnWait);
  if (target.bus.empty()) {
    if (!sleep_unless_interrupted(kRestartSettle))
      return Failure{ExitCode::kInterrupted, "interrupted while the board restarts; nothing was sent"};
    port = target.port;
    return choose_port(target.port, back, port);
  }
  const auto leave_by = Clock::now() + kLeaveWait;
  // The board must be seen to leave first, or the loop below would find the old user program's
  // port and return at once. Running out of time here is no failure; the search below then takes
  // whatever is on the bus.
  while (port_at(target.bus) && Clock::now() < leave_by) {
    if (!sleep_unless_interrupted(milliseconds(20)))
      return Failure{ExitCode::kInterrupted, "interrupted while the board restarts; nothing was sent"};
  }
  const auto back_by = Clock::now() + back;
  for (;;) {
    // Being listed on the bus is not enough: the port itself must exist too before it is handed
    // back for opening.
    if (auto p = port_at(target.bus); p && port_exists(*p)) {
      port = *p;
      return std::nullopt;
    }
    if (Clock::now() >= back_by)
      return Failure{ExitCode::kPort, "the board did not come back at bus " + target.bus + " within " +
                                          std::to_string(back.count() / 1000) + " s of the request to restart"};
    if (!sleep_unless_interrupted(milliseconds(20)))
      return Failure{ExitCode::kInterrupted, "interrupted while the board restarts; nothing was sent"};
  }
}

std::optional<Failure> open_port(const std::string& path, SerialPort& port, bool just_appeared) {
  // Without just_appeared the deadline is already reached, so there is exactly one attempt.
  const auto give_up = Clock::now() + (just_appeared ? kOpenRetry : milliseconds(0));
  for (;;) {
    auto f = SerialPort::open(path, port);
    if (!f || Clock::now() >= give_up || interrupt_count() > 0) return f;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// After Ctrl-C between requests: a last packet ends the board's session, so
// that it starts its user program at once instead of waiting for a request.
void end_open_session(Session& session, const std::string& prefix, BoardResult& result) {
  say_line(stderr, "qbxload: " + prefix + "ending the board's session with a last version query");
  // Forgets the presses that led here, so that only a new Ctrl-C counts against the closing query.
  clear_interrupts();
  StepResult r = session.run(version_step(proto::PacketType::kLoaderVersion, proto::kLastPacket));
  if (r.ok()) {
    result.session_ended = true;
    say_line(stderr, "qbxload: " + prefix + "the board ended its session");
  } else {
    say_line(stderr, "qbxload: " + prefix + "the board's session could not be ended: " + r.failure->message);
  }
}

}  // namespace

void json_string(std::string& out, std::string_view s);
std::string json_quote(std::string_view s) {
  std::string out;
  json_string(out, s);
  return out;
}

void json_string(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned matters: a negative char would pass the test for control characters and print as
  // ffffffe9 instead of 00e9.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Board texts and file names are bytes, not always UTF-8: each
          // byte outside printable ASCII as the code point of that value.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

namespace {

std::string json_number(double v) {
  // JSON has no way to write infinity or NaN.
  if (!std::isfinite(v)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace

void say_line(std::FILE* to, const std::string& line) {
  std::lock_guard lock(output_mutex());
  std::fputs(line.c_str(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

BoardResult upload_board(const BoardTarget& target, const std::vector<PlannedStep>& steps,
                         const UploadSettings& settings, SerialPort* keep) {
  BoardResult result;
  result.port = target.port;
  result.bus = target.bus;
  const std::string& prefix = settings.prefix;
  auto say = [&](const std::string& text) { say_line(stderr, "qbxload: " + prefix + text); };
  // Records and prints the failure, then returns a copy of the result. A caller that changes
  // result afterwards must return result itself, not this copy.
  auto fail = [&](const Failure& f) {
    result.status = static_cast<int>(f.code);
    result.error = f.message;
    say(f.message);
    return result;
  };

  SerialPort port;
  if (auto f = open_port(target.port, port, false)) return fail(*f);

  // Runs twice at most, since a restart is only asked for when attempt is 0. Each pass gets a new
  // Session, so no bytes or decoder state left from the user program reach the boot loader's
  // replies.
  for (int attempt = 0;; ++attempt) {
    Session session(port, settings.timeout);
    result.steps.clear();
    bool session_open = false;  // an answered packet asked the board to keep its session
    bool restart = false;
    for (std::size_t i = 0; i < steps.size() && !restart; ++i) {
      const PlannedStep& ps = steps[i];
      StepRecord rec;
      rec.command = ps.command;
      rec.name = ps.name;
      rec.type = ps.step.type;
      rec.bytes = ps.step.file_size;
      ProgressBar progress(stderr, prefix + ps.label, settings.terminal);
      ProgressHooks hooks = settings.progress && ps.step.carries_file() ? progress.hooks() : ProgressHooks{};
      hooks.notice = [&](const std::string& text) {
        progress.finish();
        say(ps.label + ": " + text);
      };
      // These hooks refer to progress and ps, which live for one step, while the session outlives
      // them; hence they are cleared right after the run.
      session.set_hooks(std::move(hooks));
      const auto started = Clock::now();
      StepResult r = session.run(ps.step);
      session.set_hooks({});
      rec.seconds = std::chrono::duration<double>(Clock::now() - started).count();
      rec.err_flags = r.err_flags;
      if (!r.ok()) {
        rec.status = static_cast<int>(r.failure->code);
        rec.error = r.failure->message;
        // No earlier packet asked the board to keep a session, so there is none to close and no
        // version query is sent.
        if (r.failure->code == ExitCode::kInterrupted && r.board_waits_for_header && !session_open) {
          result.steps.push_back(rec);
          return fail(Failure{ExitCode::kInterrupted, "interrupted before anything was sent"});
        }
        // Only the first step can show that no boot loader is there. Later ones follow a step the
        // board has answered, so the same sign is then an ordinary failure.
        if (i == 0 && r.no_boot_loader) {
          if (settings.reset && attempt == 0) {
            if (!settings.quiet)
              say("the board does not answer as a boot loader (" + r.failure->message +
                  "); asking its user program to restart into the boot loader");
            if (auto f = port.request_boot_loader()) return fail(*f);
            std::string back;
            if (auto f = wait_for_return(target, settings.wait, back)) return fail(*f);
            if (auto f = open_port(back, port, true)) return fail(*f);
            if (back != result.port && !settings.quiet) say("the board came back on " + back);
            result.port = back;
            result.restarted = true;
            // Ends the step loop through its condition, and the check after it starts the next
            // attempt from step 0. The failed try leaves no record.
            restart = true;
            continue;
          }
          result.steps.push_back(rec);
          const std::string what = attempt > 0
                                       ? "the board still runs its user program after the request to restart"
                                       : "the board runs its user program";
          return fail(Failure{r.failure->code, what + " (" + r.failure->message + "): " + kNotBootLoaderHint +
                                                   (settings.reset ? "" : ", and leave out --no-reset")});
        }
        result.steps.push_back(rec);
        if (r.err_flags) result.session_ended = true;  // every error ends the board's session
        // A copy, so that the label goes into the board's error only; the step's record keeps the
        // plain message.
        Failure f = *r.failure;
        f.message = ps.label + ": " + f.message;
        fail(f);
        if (r.failure->code == ExitCode::kInterrupted && r.board_waits_for_header) {
          end_open_session(session, prefix, result);
        } else if (result.session_ended) {
          say("the board ended its session");
        }
        return result;
      }
      rec.version = r.version;
      result.steps.push_back(rec);
      if (ps.step.kind == Step::Kind::kVersion) {
        // Quiet does not silence this, as the version text is the answer asked for. With JSON it
        // stays off stdout and goes into the record alone.
        if (!settings.json) {
          std::lock_guard lock(output_mutex());
          std::printf("%s%s: %s\n", prefix.c_str(), ps.label.c_str(), printable(r.version).c_str());
          std::fflush(stdout);
        }
      } else if (!settings.quiet) {
        say(ps.success + (ps.step.carries_file() ? ": " + transfer_summary(rec.bytes, rec.seconds) : std::string()));
      }
      // A raw step or a last packet ends the session, so only a framed packet with more to follow
      // leaves it open.
      session_open = ps.step.framed() && ps.step.more_follows == proto::kMoreFollows;
      result.session_ended = !session_open;
      // Ctrl-C during a step may still let it finish well, so it is looked for here. Even after a
      // successful last step the board's status is then kInterrupted.
      if (interrupt_count() > 0) {
        if (session_open) {
          say("interrupted after " + ps.label);
          end_open_session(session, prefix, result);
        }
        result.status = static_cast<int>(ExitCode::kInterrupted);
        result.error = "interrupted after " + ps.label;
        if (!session_open) say(result.error);
        return result;
      }
    }
    if (restart) continue;
    if (!settings.quiet && !steps.empty()) {
      if (result.session_ended.value_or(false))
        say("the board ended its session");
      else
        say("the board keeps its session open (for its 8-second quiet window when it has a user program)");
    }
    // Reached only when all steps worked; every other return leaves *keep untouched. The session
    // still refers to port, so it must not be used after this move.
    if (keep) *keep = std::move(port);
    return result;
  }
}

// Null stands for what is unknown or does not apply: an empty bus, the error of a run with status
// 0, or a session end that was never settled.
std::string board_result_json(const BoardResult& r) {
  std::string out = "{\"port\":";
  json_string(out, r.port);
  out += ",\"bus\":";
  if (r.bus.empty())
    out += "null";
  else
    json_string(out, r.bus);
  out += ",\"status\":" + std::to_string(r.status) + ",\"error\":";
  if (r.status == 0)
    out += "null";
  else
    json_string(out, r.error);
  out += ",\"session_ended\":";
  out += r.session_ended ? (*r.session_ended ? "true" : "false") : "null";
  out += ",\"restarted\":";
  out += r.restarted ? "true" : "false";
  out += ",\"steps\":[";
  for (std::size_t i = 0; i < r.steps.size(); ++i) {
    const StepRecord& s = r.steps[i];
    if (i) out += ',';
    out += "{\"command\":";
    json_string(out, s.command);
    out += ",\"name\":";
    json_string(out, s.name);
    out += ",\"type\":" + std::to_string(s.type);
    out += ",\"bytes\":" + std::to_string(s.bytes);
    out += ",\"seconds\":" + json_number(s.seconds);
    out += ",\"rate_kBps\":";
    // Thousands of bytes per second: 500000 bytes in 2.5 s give 200.000. Null without file data or
    // elapsed time, which also avoids dividing by zero.
    out += s.bytes && s.seconds > 0 ? json_number(static_cast<double>(s.bytes) / 1000.0 / s.seconds) : "null";
    out += ",\"status\":" + std::to_string(s.status);
    out += ",\"err_flags\":" + std::to_string(s.err_flags);
    // The version key appears for version commands only, and the error key below for failed steps
    // only, so readers must allow for their absence.
    if (s.command == "version") {
      out += ",\"version\":";
      if (s.status == 0)
        json_string(out, s.version);
      else
        out += "null";
    }
    if (s.status != 0) {
      out += ",\"error\":";
      json_string(out, s.error);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace qbxload
