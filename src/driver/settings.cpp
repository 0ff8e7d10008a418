// The driver's settings in the profile store, under "Torvik.Telescope" in
// its mount context's section.
#include <cmath>
#include <optional>

#include "automation/com_error.hpp"
#include "automation/variant.hpp"
#include "diag/switches.hpp"
#include "diag/trace.hpp"
#include "driver/mount_context.hpp"
#include "driver/setting_names.hpp"
#include "driver/settings_table.hpp"
#include "driver/telescope.hpp"
#include "link/request.hpp"
#include "torvik/version.hpp"

namespace torvik::driver {
namespace {

// A profile value that cannot be read counts as absent.
std::string ReadSetting(MountContext& context, std::string_view name) {
  try {
    const auto& profile = context.state().g_Profile;
    return profile ? profile->GetValue(kProgId, name, context.settings_subkey()) : std::string();
  } catch (...) {
    return {};
  }
}

// The usual conversion of a text to a 16-bit integer: halves to even; a
// text that does not convert, or lies outside the range, gives nothing, so
// the setting keeps what it had.
std::optional<std::int16_t> ToInt16(const std::string& text) {
  try {
    return automation::Variant(text).ToInt16();
  } catch (const automation::ComError&) {
    return std::nullopt;
  }
}

void LoadInt16(MountContext& context, std::string_view name, std::int16_t& setting) {
  const std::string text = ReadSetting(context, name);
  if (text.empty()) return;
  if (const auto value = ToInt16(text)) setting = *value;
}

// A number of this system's own settings: the stored value when it reads
// as a 32-bit integer within the setting's bounds, else the fallback.
std::int32_t ReadInt32Setting(MountContext& context, std::string_view name, std::int32_t fallback) {
  const std::string text = ReadSetting(context, name);
  if (text.empty()) return fallback;
  try {
    const std::int32_t value = automation::Variant(text).ToInt32();
    if (settings::InRange(settings::Setting(name), value)) return value;
  } catch (const automation::ComError&) {
  }
  return fallback;
}

}  // namespace

void Telescope::LoadSettings() {
  MountContext& context = *m_Context;
  ContextState& process = context.state();
  diag::Switches& switches = context.diag().switches;
  switches.g_DebugOn = ReadSetting(context, settings::kDebug) == settings::kDebugWord;

  process.g_ResetMount = 1;
  LoadInt16(context, settings::kResetMount, process.g_ResetMount);

  switches.g_SoftErrors = 0;
  LoadInt16(context, settings::kSoftErrors, switches.g_SoftErrors);

  if (const std::string address = ReadSetting(context, settings::kIPAddress); !address.empty()) {
    try {
      SetIPAddress(address);
    } catch (...) {
    }
  }

  if (const std::string text = ReadSetting(context, settings::kPollingInterval); !text.empty()) {
    if (const auto value = ToInt16(text)) m_PollingInterval = *value;
    if (!settings::InRange(settings::Setting(settings::kPollingInterval), m_PollingInterval)) {
      m_PollingInterval = 5;
    }
  }

  if (const std::string text = ReadSetting(context, settings::kGuideRate); !text.empty()) {
    if (const auto value = ToInt16(text)) m_GuideRateIndex = *value;
  } else {
    m_GuideRateIndex = 0;
  }

  // Settings for what the driver would otherwise hard-code: the
  // controller's port (tests and the embedded simulator do not listen on
  // 80), the transfer's own time-out, and the trace log's file and key.
  // Each starts from its default, so removing an entry restores it.
  m_Port = static_cast<std::uint16_t>(ReadInt32Setting(context, settings::kPort, kDefaultPort));
  const std::chrono::milliseconds timeout{
      ReadInt32Setting(context, settings::kRequestTimeout,
                       static_cast<std::int32_t>(link::kDefaultRequestTimeout.count()))};
  context.link().SetRequestTimeout(timeout);
  const std::string log_file = ReadSetting(context, settings::kLogFile);
  switches.g_LogFilePath =
      log_file.empty() ? diag::DefaultLogFilePath() : std::filesystem::path(log_file);
  const std::string key = ReadSetting(context, settings::kScramblerKey);
  switches.g_ScramblerKey =
      diag::IsValidScramblerKey(key) ? key : std::string(diag::kDefaultScramblerKey);
  switches.log_file_limit_bytes =
      static_cast<std::uint64_t>(
          ReadInt32Setting(context, settings::kLogFileSize,
                           static_cast<std::int32_t>(diag::kDefaultLogFileLimitBytes / 1024))) *
      1024;
  switches.log_files_kept =
      ReadInt32Setting(context, settings::kLogFilesKept, diag::kDefaultLogFilesKept);
}

void Telescope::SaveSettings() {
  platform::Profile& profile = *State().g_Profile;
  const std::string& section = m_Context->settings_subkey();
  profile.WriteValue(kProgId, settings::kDriverVersion, kVersionText, "");
  profile.WriteValue(kProgId, settings::kResetMount, std::to_string(GetResetMount()), section);
  profile.WriteValue(kProgId, settings::kSoftErrors, std::to_string(GetSoftErrors()), section);
  profile.WriteValue(kProgId, settings::kIPAddress, GetIPAddress(), section);
  profile.WriteValue(kProgId, settings::kPollingInterval, std::to_string(m_PollingInterval),
                     section);
  profile.WriteValue(kProgId, settings::kGuideRate, std::to_string(m_GuideRateIndex), section);
  profile.WriteValue(kProgId, settings::kSlewSettleTime, std::to_string(m_SlewSettleTime), section);
}

std::int16_t Telescope::GetResetMount() const {
  return State().g_ResetMount;
}

void Telescope::SetResetMount(std::int16_t value) {
  State().g_ResetMount = value;
}

std::int16_t Telescope::GetSoftErrors() const {
  return Diag().switches.g_SoftErrors;
}

void Telescope::SetSoftErrors(std::int16_t value) {
  Diag().switches.g_SoftErrors = value;
}

bool Telescope::TraceOn() const {
  return Diag().switches.g_DebugOn;
}

std::optional<std::array<std::uint8_t, 4>> Telescope::ReadIP(const std::string& text) {
  try {
    if (text.empty()) return std::nullopt;
    std::array<std::uint8_t, 4> numbers{};
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = text.find('.', start);
      const std::string part =
          text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // The usual conversion to an unsigned 8-bit number: any number text
      // that rounds into 0 to 255.
      const double value = automation::Variant(part).ToDouble();
      const double rounded = std::nearbyint(value);
      if (!(rounded >= 0 && rounded <= 255)) return std::nullopt;
      if (parts < numbers.size()) numbers[parts] = static_cast<std::uint8_t>(rounded);
      ++parts;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return numbers;
  } catch (...) {
    return std::nullopt;
  }
}

bool Telescope::IsValidIP(const std::string& text) {
  return ReadIP(text).has_value();
}

// The host the requests go to: the four numbers the check read, written
// plainly. The text itself would be read again by the URL parser and the
// resolver in their own ways ("010" as octal 8, a trailing blank as a
// malformed URL), and could reach an address the user never meant.
std::string Telescope::ControllerHost() const {
  const auto numbers = ReadIP(m_IPAddress);
  const auto valid = numbers ? *numbers : *ReadIP(std::string(kDefaultIPAddress));
  return std::to_string(valid[0]) + "." + std::to_string(valid[1]) + "." +
         std::to_string(valid[2]) + "." + std::to_string(valid[3]);
}

void Telescope::SetIPAddress(const std::string& text) {
  if (!IsValidIP(text)) {
    m_IPAddress = std::string(kDefaultIPAddress);
    return;
  }
  if (text == m_IPAddress) return;
  if (m_IPAddress != kDefaultIPAddress) SetConnected(false);
  m_IPAddress = text;
}

}  // namespace torvik::driver
