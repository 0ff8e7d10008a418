/*
 * Holds one constant table that describes each profile setting and answers questions about it:
 * what it is, where it is stored and whether a text is acceptable. Callers get entries by the
 * whole span, by a forgiving lookup or by an exact one, and pass them on to the functions for
 * sub-key, bounds and checking. LoadSettings uses the same bounds through Setting and InRange, so
 * changing a minimum or maximum here also changes what the driver accepts when it loads. The table
 * never changes, so entries handed out by pointer or reference stay valid while the program runs.
 */
#include "driver/settings_table.hpp"

#include <array>
#include <stdexcept>

#include "automation/com_error.hpp"
#include "automation/text.hpp"
#include "automation/variant.hpp"
#include "diag/switches.hpp"
#include "driver/mount_context.hpp"
#include "driver/setting_names.hpp"
#include "driver/telescope.hpp"

namespace torvik::driver::settings {
namespace {

// The full 16-bit range, for settings with no narrower bound: whatever ToInt16 can return passes
// InRange, so only a failed conversion refuses a text.
constexpr std::int32_t kInt16Min = -32768;
constexpr std::int32_t kInt16Max = 32767;

// The default texts are for display. LoadSettings takes its fallbacks from constants and a literal
// of its own, such as 5 for the polling interval, so a default has to be changed in both places.
// The rule texts likewise repeat the numeric bounds beside them and must agree with them.
const std::array<SettingInfo, 19> kTable{{
    {kIPAddress, "the hand controller's IPv4 address", "169.254.1.1",
     "a dotted address of four numbers from 0 to 255", SettingKind::Address},
    {kPollingInterval, "how long the status and clock answers are reused, in tenths of a second",
     "5", "a whole number from 1 to 60", SettingKind::Int16, 1, 60},
    {kGuideRate, "the guide-rate index, 0 to 7 in the guide-rate table", "0",
     "a whole number from -32768 to 32767", SettingKind::Int16, kInt16Min, kInt16Max},
    {kSoftErrors, "non-zero: errors are shown in a message box instead of raised", "0",
     "a whole number from -32768 to 32767", SettingKind::Int16, kInt16Min, kInt16Max},
    {kResetMount, "non-zero: connecting stops the mount first", "1",
     "a whole number from -32768 to 32767", SettingKind::Int16, kInt16Min, kInt16Max},
    {kSlewSettleTime, "seconds to wait after a slew; written by the setup dialog, not read", "5",
     "a whole number from -32768 to 32767", SettingKind::Int16, kInt16Min, kInt16Max},
    {kPort, "the hand controller's HTTP port", "80", "a whole number from 1 to 65535",
     SettingKind::Int32, 1, 65535},
    {kRequestTimeout, "the time-out of one request to the controller, in milliseconds", "3000",
     "a whole number of at least 100", SettingKind::Int32, 100, std::nullopt},
    {kLogFile, "the trace log file", "$XDG_STATE_HOME/torvik/torvik.debug", "a file name",
     SettingKind::Text},
    {kScramblerKey, "the key the trace log file is scrambled with", "Tv0rik#8",
     "8 printable ASCII characters", SettingKind::ScramblerKey},
    {kLogFileSize,
     "the trace log file's largest size in KiB; a record that would pass it moves the file to "
     "FILE.1 (FILE.1 to FILE.2, and so on) and starts a new one",
     "10240", "a whole number from 1 to 4194304", SettingKind::Int32, 1, 4 * 1024 * 1024},
    {kLogFilesKept, "how many files rotated out of the trace log file are kept", "3",
     "a whole number from 0 to 99", SettingKind::Int32, 0, 99},
    {kDebug, "the trace switch: on only for the exact word brisket", "off", "any text",
     SettingKind::Text},
    {kPlatformWebAddress, "the web site the setup dialog's ASCOM logo opens",
     kDefaultPlatformWebAddress, "any text; empty for the default", SettingKind::Text},
    {kSupportEmail, "the address the setup dialog's support e-mail link writes to",
     kDefaultSupportEmail, "any text; empty for the default", SettingKind::Text},
    {kMountName, "what the mount is called on the server's pages and as an INDI device",
     "Torvik Mount (Torvik Mount N for mount N)", "any text", SettingKind::Text},
    {kUniqueId,
     "the mount's Alpaca UniqueID, made by its first torvik serve; clients know the "
     "mount by it",
     "made when first served", "any text; keep it once clients know it", SettingKind::Text},
    {kAllowedHosts, "names besides its addresses that clients may reach the server under", "none",
     "names separated by blanks or commas", SettingKind::Text, std::nullopt, std::nullopt,
     SettingSection::Server},
    {kDisconnectOthers, "non-zero: one client's Connected=false disconnects the mount for all", "0",
     "a whole number from -32768 to 32767", SettingKind::Int16, kInt16Min, kInt16Max,
     SettingSection::Server},
}};

}  // namespace

std::span<const SettingInfo> SettingTable() {
  return kTable;
}

const SettingInfo* FindSetting(std::string_view name) {
  for (const SettingInfo& setting : kTable) {
    if (automation::EqualsIgnoreCase(setting.name, name)) return &setting;
  }
  return nullptr;
}

// Matches case exactly, unlike FindSetting. ReadInt32Setting catches only ComError, so the
// logic_error for a name without an entry passes through it, and only when the profile holds a
// value, since an empty one returns before the lookup.
const SettingInfo& Setting(std::string_view name) {
  for (const SettingInfo& setting : kTable) {
    if (setting.name == name) return setting;
  }
  throw std::logic_error("no setting " + std::string(name) + " in the table");
}

// The mount number counts only for mount settings: mount 2 gives "Settings 2", while a server
// setting gives "Server" for every mount.
std::string SubKeyOf(const SettingInfo& setting, int mount) {
  return setting.section == SettingSection::Server ? std::string(kServerSubKey)
                                                   : SettingsSubKey(mount);
}

// A bound that is not set leaves that side open: for the request time-out 99 fails, while 100 and
// 2000000 pass.
bool InRange(const SettingInfo& setting, std::int64_t value) {
  return (!setting.minimum || value >= *setting.minimum) &&
         (!setting.maximum || value <= *setting.maximum);
}

std::optional<std::string> CheckSetting(const SettingInfo& setting, std::string_view text) {
  const std::string refused = std::string(setting.name) + " must be " + std::string(setting.rule);
  switch (setting.kind) {
    case SettingKind::Text:
      // The rule of a text setting is advice to the reader and is not enforced here.
      return std::nullopt;
    case SettingKind::Address:
      if (Telescope::IsValidIP(std::string(text))) return std::nullopt;
      return refused;
    case SettingKind::ScramblerKey:
      if (diag::IsValidScramblerKey(text)) return std::nullopt;
      return refused;
    case SettingKind::Int16:
    case SettingKind::Int32:
      try {
        // The driver's own conversions, so that "7.5" or " 12" read here as
        // they read there.
        const automation::Variant value{text};
        // Bounds apply to the rounded number, halves going to even: for the polling interval
        // "60.5" becomes 60 and passes, "0.5" becomes 0 and is refused.
        const std::int64_t number =
            setting.kind == SettingKind::Int16 ? value.ToInt16() : value.ToInt32();
        if (InRange(setting, number)) return std::nullopt;
      } catch (const automation::ComError&) {
      }
      // Reached both by a number out of bounds and by a text whose conversion threw.
      return refused;
  }
  return refused;
}

}  // namespace torvik::driver::settings
