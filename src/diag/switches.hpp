// The trace and error switches of a mount. They belong to diag, which
// reads them on every trace line and every error; the driver sets them
// from its settings at each creation (the latest creation in a mount's
// context decides, as the switches are the context's, not an object's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::diag {

// The trace log file is rotated before a record would take it past its
// limit: it becomes FILE.1, FILE.1 becomes FILE.2, and so on, and the
// oldest beyond the count kept is removed.
inline constexpr std::uint64_t kDefaultLogFileLimitBytes = 10 * 1024 * 1024;
inline constexpr int kDefaultLogFilesKept = 3;

struct Switches {
  bool g_DebugOn = false;
  std::int16_t g_SoftErrors = 0;
  std::filesystem::path g_LogFilePath;
  std::string g_ScramblerKey;
  std::uint64_t log_file_limit_bytes = kDefaultLogFileLimitBytes;
  int log_files_kept = kDefaultLogFilesKept;
  // The log file that could not be written, once that has been reported;
  // the trace goes on in the list meanwhile.
  std::optional<std::filesystem::path> failed_log_file;
};

// The default context's switches: those of the objects made in-process.
Switches& ProcessSwitches();

// The default context's switches and trace list as a new process has them.
void ResetProcessState();

// A scrambler key is 8 printable ASCII characters: whoever writes the log
// and whoever reads it must agree on the same rule, or the reader accepts
// a key the writer never used and prints garbage.
bool IsValidScramblerKey(std::string_view key);

}  // namespace torvik::diag
