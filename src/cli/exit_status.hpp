// How the command line ends: the exit statuses scripts can tell apart, and
// the one way a failure is told on stderr.
#pragma once

#include <cstdint>
#include <string_view>

#include "automation/com_error.hpp"

namespace torvik::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;         // any other error
inline constexpr int kExitUsage = 2;           // the command line itself is wrong
inline constexpr int kExitNotConnected = 3;    // 0x80040404, Alpaca 0x407
inline constexpr int kExitInvalidValue = 4;    // 0x80040401, Alpaca 0x401
inline constexpr int kExitNotImplemented = 5;  // 0x80040400, Alpaca 0x400 and 0x40C
inline constexpr int kExitShortOfTarget = 6;   // a slew or homing run stopped short
inline constexpr int kExitInterrupted = 130;   // Ctrl-C, as shells count it

// For --help: the statuses above as a few lines.
inline constexpr std::string_view kExitStatusHelp =
    "Exit status: 0 done; 1 any other error; 2 wrong command line (unknown member, bad "
    "argument); 3 not connected (0x80040404, Alpaca 0x407); 4 invalid value (0x80040401, "
    "Alpaca 0x401); 5 not implemented (0x80040400, Alpaca 0x400); 6 the mount stopped short: "
    "a slew ended more than 2 arcminutes from its target, or homing short of home (aborted, "
    "stopped or refused); 130 stopped by Ctrl-C.";

// The status for an error number, the driver's HRESULT or an Alpaca one
// from a server.
int ExitStatusFor(std::int32_t number);

// "torvik: error 0x80040404 (-2147220476) from SOURCE: DESCRIPTION" on
// stderr; returns ExitStatusFor its number.
int ReportError(const automation::ComError& error);

// A failure that is ours, not the mount's: "torvik: TEXT" on stderr.
int ReportFailure(std::string_view text, int status);

// Thrown by commands to end with a status once they have said why.
struct CommandExit {
  int status;
};

}  // namespace torvik::cli
