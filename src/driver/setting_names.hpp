// The names of the driver's values in the profile store, in one place for
// everyone who reads or writes them: the driver, the server that points it
// at its embedded simulator, the log decoder and the command line. All of
// them live under the ProgID "Torvik.Telescope", in a mount's section
// (sub-key "Settings" for mount 0, "Settings N" for mount N), but for the
// driver's version, which is written at the top of the key, and the
// server's own, under "Server".
#pragma once

#include <string>
#include <string_view>

namespace torvik::driver::settings {

// Mount 0's section: the one that profiles had before there were more.
inline constexpr std::string_view kSubKey = "Settings";
inline std::string SettingsSubKey(int mount) {
  return mount == 0 ? std::string(kSubKey) : std::string(kSubKey) + " " + std::to_string(mount);
}

// Which mount a section is, in the pages, the logs and INDI's device name.
inline constexpr std::string_view kMountName = "Mount Name";

// Those the setup dialog edits.
inline constexpr std::string_view kIPAddress = "IP Address";
inline constexpr std::string_view kPollingInterval = "Polling Interval";
inline constexpr std::string_view kGuideRate = "GuideRate";
inline constexpr std::string_view kSoftErrors = "SoftErrors";
inline constexpr std::string_view kResetMount = "ResetMount";
inline constexpr std::string_view kSlewSettleTime = "SlewSettleTime";
// The hidden trace switch: on only for the exact word.
inline constexpr std::string_view kDebug = "Debug";
inline constexpr std::string_view kDebugWord = "brisket";
// Settings of this system for what the driver would otherwise hard-code.
inline constexpr std::string_view kPort = "Port";
inline constexpr std::string_view kRequestTimeout = "Request Timeout";
inline constexpr std::string_view kLogFile = "Log File";
inline constexpr std::string_view kScramblerKey = "Scrambler Key";
// The setup dialog's two links.
inline constexpr std::string_view kPlatformWebAddress = "ASCOM Web Address";
inline constexpr std::string_view kSupportEmail = "Support Email";
// The trace log file's limit in KiB, and how many files rotated out of it
// are kept (FILE.1 the latest).
inline constexpr std::string_view kLogFileSize = "Log File Size";
inline constexpr std::string_view kLogFilesKept = "Log Files Kept";

// The Alpaca server's own, under their own sub-key.
inline constexpr std::string_view kServerSubKey = "Server";
// Non-zero: one client's Connected=false disconnects the mount for all.
inline constexpr std::string_view kDisconnectOthers = "Disconnect Others";
// Names the server may be reached under besides its own.
inline constexpr std::string_view kAllowedHosts = "Allowed Hosts";
// A mount's UniqueID, in its own section.
inline constexpr std::string_view kUniqueId = "Alpaca UniqueID";

// At the top of the driver's key, not under kSubKey.
inline constexpr std::string_view kDriverVersion = "DriverVersion";

}  // namespace torvik::driver::settings
