// The INDI driver's connection options in the driver's profile: the
// controller's address and port and the polling interval. INDI keeps them in
// its own configuration as properties; they are written here too, so that the
// driver object, which reads only the profile, connects where the INDI user
// said, and `torvik serve` and the setup see the same controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/profile.hpp"

namespace torvik::indi {

struct ConnectionSettings {
  std::string address;
  std::uint16_t port = 0;
  std::int16_t polling_interval = 0;  // tenths of a second
};

// Writes the three values under the driver's ProgID, in the mount's own
// sub-key (driver::settings::SettingsSubKey, or the mount context's
// settings_subkey()), with the names the driver's settings loader reads.
// Throws ComError when the profile cannot be written.
void WriteConnectionSettings(platform::Profile& profile, std::string_view sub_key,
                             const ConnectionSettings& settings);

// A port text as INDI clients send it: decimal digits only, 1 to 65535.
std::optional<std::uint16_t> ParsePort(const std::string& text);

}  // namespace torvik::indi
