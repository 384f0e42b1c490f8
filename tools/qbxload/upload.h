// One board's part of a qbxload run: open its port, get into its boot
// loader (asking a running user program to restart into it, unless told
// not to), run the planned steps, and say what came of each. Several boards
// run this side by side, each with its own port, files and record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/qbxload/cli.h"
#include "tools/qbxload/serial_port.h"

namespace qbxload {

// The board to talk to: a port, and where it is plugged in when it was found
// by its USB identity (the port may come back under another name after a
// reset; the bus path stays).
struct BoardTarget {
  std::string port;
  std::string bus;  // empty: not known (a pty, or a port given by name that is no USB board)
};

// What came of one step.
struct StepRecord {
  std::string command;  // version, run, put, loader, flash, raw-run, raw-loader
  std::string name;     // the file's name on the board, or the version asked for
  std::uint16_t type = 0;
  std::uint64_t bytes = 0;  // the file's data
  double seconds = 0;
  int status = 0;              // exit status of the step
  std::uint16_t err_flags = 0; // the board's error bits
  std::string version;         // a version query's answer
  std::string error;           // in words, when status is not 0
};

// What came of one board.
struct BoardResult {
  std::string port, bus;
  int status = 0;
  std::string error;
  std::optional<bool> session_ended;  // none: not known (a cut connection, a time-out)
  bool restarted = false;             // the user program was asked to restart into the boot loader
  std::vector<StepRecord> steps;
};

struct UploadSettings {
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds wait{0};
  bool quiet = false;
  bool json = false;      // version texts go into the record, not onto stdout
  bool reset = true;      // ask a running user program to restart into the boot loader
  bool progress = false;  // stderr shows progress (a bar on a terminal, plain lines otherwise)
  bool terminal = false;  // stderr is a terminal
  std::string prefix;     // put before every line of this board's ("/dev/ttyACM1: "), for several boards
};

// The words of the hint when the board does not answer as a boot loader.
extern const char kNotBootLoaderHint[];

// Writes lines whole, so that boards running side by side do not mix theirs.
void say_line(std::FILE* to, const std::string& line);

// `keep`, when given, receives the port still open after a run that worked
// (the monitor goes on on it).
BoardResult upload_board(const BoardTarget& target, const std::vector<PlannedStep>& steps,
                         const UploadSettings& settings, SerialPort* keep = nullptr);

// A JSON string for `s` (bytes outside printable ASCII escaped one by one).
std::string json_quote(std::string_view s);

// The record as one line of JSON.
std::string board_result_json(const BoardResult& result);

}  // namespace qbxload
