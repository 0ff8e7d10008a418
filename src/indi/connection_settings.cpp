#include "indi/connection_settings.hpp"

#include <charconv>
#include <string_view>

#include "driver/telescope.hpp"

namespace torvik::indi {
namespace {

// The driver's own names for these values. They are spelled here and nowhere
// else in the INDI driver.
constexpr std::string_view kSettingsKey = "Settings";
constexpr std::string_view kAddressName = "IP Address";
constexpr std::string_view kPortName = "Port";
constexpr std::string_view kPollingIntervalName = "Polling Interval";

}  // namespace

void WriteConnectionSettings(platform::Profile& profile, const ConnectionSettings& settings) {
  profile.WriteValue(driver::kProgId, kAddressName, settings.address, kSettingsKey);
  profile.WriteValue(driver::kProgId, kPortName, std::to_string(settings.port), kSettingsKey);
  profile.WriteValue(driver::kProgId, kPollingIntervalName,
                     std::to_string(settings.polling_interval), kSettingsKey);
}

std::optional<std::uint16_t> ParsePort(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace torvik::indi
