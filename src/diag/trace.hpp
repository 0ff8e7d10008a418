// The trace: one line per request, reply, cache hit, transfer state change,
// watchdog abort and error, written only while the hidden trace switch is
// on. Each line goes to the top of the trace list (the newest first) and,
// scrambled and Base64-encoded, to the end of the log file.
//
// A line is: local date and time, TAB, source, TAB, event, TAB, value.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/variant.hpp"
#include "diag/switches.hpp"

namespace torvik::platform {
class UserInterface;
}

namespace torvik::diag {

// The key must be 8 printable ASCII characters; whoever reads the log
// needs the same one.
inline constexpr std::string_view kDefaultScramblerKey = "Tv0rik#8";

struct Diagnostics;

// Writes to the trace of the mount whose diagnostics these are.
void DebugLog(Diagnostics& diag, std::string_view source, std::string_view event,
              const automation::Variant& value);
// An event the operator must hear of whether the trace is on or not: to
// the notices' sink, and to the trace as the line (source, "notice", text).
void Notice(Diagnostics& diag, std::string_view source, const std::string& text);

// XOR with the key (text position i, counted from 1, uses key character
// (i mod 8) + 1), then Base64.
std::string ScrambleText(std::string_view text, std::string_view key);
std::string ScrambleText(const Diagnostics& diag, std::string_view text);  // with its key
std::string Base64Encode(std::string_view data);
// The way back, for whoever reads the log. Throws std::invalid_argument on
// text that is not Base64.
std::string Base64Decode(std::string_view text);
std::string UnscrambleText(std::string_view encoded, std::string_view key);
// Every record of a log file, decoded, oldest first.
std::vector<std::string> DecodeLogFile(const std::filesystem::path& file, std::string_view key);

// FILE.n, the n-th file rotated out of FILE (1 the latest).
std::filesystem::path RotatedLogFile(const std::filesystem::path& file, int n);
// The files of a log that exist, oldest first: those rotated out of it,
// then the file itself.
std::vector<std::filesystem::path> LogFileSeries(const std::filesystem::path& file);
// Every record of a log across its rotated files, oldest first. Throws as
// DecodeLogFile does when none of them can be read.
std::vector<std::string> DecodeLog(const std::filesystem::path& file, std::string_view key);

// $XDG_STATE_HOME/torvik/torvik.debug, else ~/.local/state/torvik/torvik.debug.
std::filesystem::path DefaultLogFilePath();

// The trace list of the trace window: loaded by the first line of its
// mount's trace, newest line first. It holds at most kTraceListLimit lines; the
// oldest go first.
inline constexpr std::size_t kTraceListLimit = 50'000;
class TraceList {
 public:
  // The in-process objects' list: DefaultDiagnostics().trace.
  static TraceList& Instance();
  bool loaded() const;
  std::vector<std::string> Lines() const;  // newest first
  void Unload();                           // for tests: as a new process has it
  // Told of every line inserted, on the thread that writes it; for a page
  // that shows the trace as it grows.
  void SetObserver(std::function<void(const std::string&)> observer) {
    observer_ = std::move(observer);
  }

 private:
  friend void DebugLog(Diagnostics&, std::string_view, std::string_view,
                       const automation::Variant&);
  void Insert(std::string line);

  bool loaded_ = false;
  std::deque<std::string> lines_;
  std::function<void(const std::string&)> observer_;
};

// What diag keeps for one mount: its switches and its trace list. A
// mount's context owns one; the objects made in-process by ProgID share
// the default one, so that for them the switches stay the process's.
struct Diagnostics {
  Switches switches;
  TraceList trace;
  // Where its boxes go: a server keeps each mount's for that mount's pages.
  // Nothing: the process's user interface.
  platform::UserInterface* user_interface = nullptr;
  platform::UserInterface& Boxes() const;
  // Where the events an operator must hear of with the trace off go (a
  // controller lost and found again, a stop that never got through): a
  // server sends them to the mount's log page and its output. Nothing:
  // the trace, when it is on.
  std::function<void(const std::string&)> notices;
  // As a new process has them: the switches' defaults, the list unloaded.
  void Reset();
};

Diagnostics& DefaultDiagnostics();

}  // namespace torvik::diag
