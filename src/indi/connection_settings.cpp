/*
 * Stores the controller's address, port and polling interval as text in the driver's profile, and
 * checks port texts.
 */
#include "indi/connection_settings.hpp"

#include <charconv>
#include <string_view>

#include "driver/setting_names.hpp"
#include "driver/telescope.hpp"

namespace torvik::indi {

// The writes are separate: if the second throws, the new address stays beside the old port.
void WriteConnectionSettings(platform::Profile& profile, std::string_view sub_key,
                             const ConnectionSettings& settings) {
  profile.WriteValue(driver::kProgId, driver::settings::kIPAddress, settings.address, sub_key);
  profile.WriteValue(driver::kProgId, driver::settings::kPort, std::to_string(settings.port),
                     sub_key);
  profile.WriteValue(driver::kProgId, driver::settings::kPollingInterval,
                     std::to_string(settings.polling_interval), sub_key);
}

std::optional<std::uint16_t> ParsePort(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Parsing stops at the first character that is no digit, so "80a" fails on stop != end, while
  // "70000" parses and fails the range.
  if (text.empty() || error != std::errc() || stop != end || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace torvik::indi
