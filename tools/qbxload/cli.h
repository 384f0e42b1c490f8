// qbxload's command line: parsing into commands, turning commands into
// session steps (reading and checking every file first), and running them.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/qbxload/exit_codes.h"
#include "tools/qbxload/session.h"

namespace qbxload {

struct Command {
  enum class Kind { kVersion, kRun, kPut, kLoader, kFlashBios, kFlash, kRawRun, kRawLoader, kList, kMonitor };
  struct File {
    std::string path;        // on this computer
    std::string board_name;  // empty: the command's default
  };
  Kind kind = Kind::kVersion;
  std::vector<File> files;
};

struct Options {
  std::vector<std::string> ports;  // --port, each a board (none: QBXLOAD_PORT, or the one board found)
  std::vector<std::string> buses;  // --bus, each a board by where it is plugged in
  bool all = false;                // --all: every board plugged in
  bool json = false;               // results as JSON on stdout
  bool reset = true;               // --no-reset clears it: never ask a user program to restart
  bool show_version = false;       // --version
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds timeout{10000};
  bool quiet = false;
  bool keep_open = false;  // last packet with more_follows = 2: the board keeps its session
  bool force = false;      // --force: send a boot loader or program that does not look like one
  bool help = false;
  bool list = false;     // qbxload list: the boards plugged in, nothing sent
  bool monitor = false;  // qbxload monitor, or --monitor after the commands
  std::optional<std::chrono::milliseconds> monitor_time;  // none: until Ctrl-C
  std::vector<Command> commands;  // the session's commands (list and monitor not among them)
};

// A step with what to say about it.
struct PlannedStep {
  Step step;
  std::string label;    // names the step in messages: "put notes.txt"
  std::string success;  // said when it worked (empty for version queries)
  std::string command;  // the command word it comes from ("put"; "flash" for flash-bios's last step)
  std::string name;     // the file's name on the board; for a version query "boot loader" or "BIOS"
  std::string forced;   // --force: the check this file failed and is sent regardless of
};

std::optional<Failure> parse_args(std::span<const std::string> args, Options& out);
// Opens and checks every file (read later, as it is sent); nothing is sent yet.
std::optional<Failure> plan_steps(const Options& options, std::vector<PlannedStep>& out);

// Text from the board made safe to print: control bytes and bytes above 0x7E
// as \xNN, a trailing line end dropped.
std::string printable(std::string_view text);

extern const char kUsage[];
extern const char kVersion[];  // qbxload's own version

// The whole tool; returns the exit status.
int run_qbxload(std::span<const std::string> args);

}  // namespace qbxload
