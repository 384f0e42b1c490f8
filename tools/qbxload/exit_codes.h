// Exit statuses of qbxload, one per class of failure, so that scripts can
// tell a board that is out of room from a cable that is out of its socket.
#pragma once

#include <cstdint>
#include <string>

namespace qbxload {

enum class ExitCode : int {
  kOk = 0,
  kFailure = 1,       // anything not classed below
  kUsage = 2,         // bad command line
  kLocalFile = 3,     // a file or name refused before anything was sent
  kPort = 4,          // no port, cannot open it, I/O error, board closed the port
  kTimeout = 5,       // an awaited reply did not come in time
  kBadReply = 6,      // the board's reply was malformed or out of order
  kBoardNoSpace = 10,    // error bit 0x0001
  kBoardBadType = 11,    // error bit 0x0002
  kBoardBadName = 12,    // error bit 0x0004: not a valid DOS name
  kBoardFileOpen = 13,   // error bit 0x0010
  kBoardFileWrite = 14,  // error bit 0x0020
  kBoardChecksum = 15,   // error bit 0x0080
  kBoardOther = 16,      // error bits the board does not define
  kInterrupted = 130,    // Ctrl-C, as a shell reports a program ended by SIGINT
};

// The status for a non-zero error word of a status or version packet.
ExitCode exit_code_for_errors(std::uint16_t err_flags);

// A failure of one step, in words, with its class.
struct Failure {
  ExitCode code = ExitCode::kFailure;
  std::string message;
};

}  // namespace qbxload
