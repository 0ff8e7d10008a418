// The trace and error switches of the process. They belong to diag, which
// reads them on every trace line and every error; the driver sets them
// from its settings at each creation (the latest creation decides, as the
// switches are the process's, not an object's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvik::diag {

struct Switches {
  bool g_DebugOn = false;
  std::int16_t g_SoftErrors = 0;
  std::int16_t g_LogFile = 0;  // non-zero only while a trace line is written
  std::filesystem::path g_LogFilePath;
  std::string g_ScramblerKey;
};

Switches& ProcessSwitches();

// The switches and the trace list as a new process has them.
void ResetProcessState();

// A scrambler key is 8 printable ASCII characters: whoever writes the log
// and whoever reads it must agree on the same rule, or the reader accepts
// a key the writer never used and prints garbage.
bool IsValidScramblerKey(std::string_view key);

}  // namespace torvik::diag
