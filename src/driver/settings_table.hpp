// The driver's settings as people meet them: each value of the profile with
// what it means, what the driver uses when it is absent and what it accepts.
// The driver's loading rules and `torvik profile set` both ask this table,
// so a value the command line accepts is one the driver will use, and one it
// refuses is one the driver would have replaced by its default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace torvik::driver::settings {

// How a value's text is read.
enum class SettingKind {
  Text,          // any text
  Address,       // a dotted IPv4 address (IsValidIP)
  Int16,         // the usual conversion to a 16-bit integer
  Int32,         // the usual conversion to a 32-bit integer
  ScramblerKey,  // 8 printable ASCII characters
};

// Where a value lives: in each mount's section, or once for the server.
enum class SettingSection {
  Mount,
  Server,
};

struct SettingInfo {
  std::string_view name;  // the value name in the profile
  std::string_view meaning;
  std::string_view default_text;  // what the driver uses when it is absent
  std::string_view rule;          // what it accepts, for people
  SettingKind kind = SettingKind::Text;
  // Inclusive bounds of a number, where the driver enforces them.
  std::optional<std::int32_t> minimum;
  std::optional<std::int32_t> maximum;
  SettingSection section = SettingSection::Mount;
};

// Every value of a mount's section ("Settings", "Settings N") and of the
// server's, in the order people read them: the setup dialog's first, then
// this system's own, then the server's.
std::span<const SettingInfo> SettingTable();
// By value name, ignoring case; nullptr when there is no such setting.
const SettingInfo* FindSetting(std::string_view name);
// The entry of a name this header declares; throws std::logic_error for
// any other, which only a programming mistake can pass.
const SettingInfo& Setting(std::string_view name);

// Nothing when the driver takes the text as it stands; otherwise the rule
// it breaks, as a sentence.
std::optional<std::string> CheckSetting(const SettingInfo& setting, std::string_view text);
// Whether a number already converted lies within the setting's bounds.
bool InRange(const SettingInfo& setting, std::int64_t value);

// The sub-key a setting is stored under for a mount.
std::string SubKeyOf(const SettingInfo& setting, int mount);

}  // namespace torvik::driver::settings
