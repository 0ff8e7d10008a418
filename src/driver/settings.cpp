// The driver's settings in the profile store, under "Torvik.Telescope".
#include <algorithm>
#include <cmath>
#include <optional>

#include "automation/com_error.hpp"
#include "automation/variant.hpp"
#include "diag/trace.hpp"
#include "driver/global_variables.hpp"
#include "driver/telescope.hpp"
#include "torvik/version.hpp"

namespace torvik::driver {
namespace {

constexpr std::string_view kSettings = "Settings";

// A profile value that cannot be read counts as absent.
std::string ReadSetting(std::string_view name) {
  try {
    return g_Profile ? g_Profile->GetValue(kProgId, name, kSettings) : std::string();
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

void LoadInt16(std::string_view name, std::int16_t& setting) {
  const std::string text = ReadSetting(name);
  if (text.empty()) return;
  if (const auto value = ToInt16(text)) setting = *value;
}

}  // namespace

void Telescope::LoadSettings() {
  g_DebugOn = false;
  if (ReadSetting("Debug") == "brisket") g_DebugOn = true;

  g_ResetMount = 1;
  LoadInt16("ResetMount", g_ResetMount);

  g_SoftErrors = 0;
  LoadInt16("SoftErrors", g_SoftErrors);

  if (const std::string address = ReadSetting("IP Address"); !address.empty()) {
    try {
      SetIPAddress(address);
    } catch (...) {
    }
  }

  if (const std::string text = ReadSetting("Polling Interval"); !text.empty()) {
    if (const auto value = ToInt16(text)) m_PollingInterval = *value;
    if (m_PollingInterval < 1 || m_PollingInterval > 60) m_PollingInterval = 5;
  }

  if (const std::string text = ReadSetting("GuideRate"); !text.empty()) {
    if (const auto value = ToInt16(text)) m_GuideRateIndex = *value;
  } else {
    m_GuideRateIndex = 0;
  }

  // Settings of this system that the original fixed in the program: the
  // controller's port (tests and the embedded simulator do not listen on
  // 80), the transfer's own time-out, and the trace log's file and key.
  m_Port = kDefaultPort;
  if (const std::string text = ReadSetting("Port"); !text.empty()) {
    try {
      const std::int32_t port = automation::Variant(text).ToInt32();
      if (port >= 1 && port <= 65535) m_Port = static_cast<std::uint16_t>(port);
    } catch (const automation::ComError&) {
    }
  }
  if (const std::string text = ReadSetting("Request Timeout"); !text.empty()) {
    try {
      const std::int32_t ms = automation::Variant(text).ToInt32();
      if (ms >= 100) g_RequestTimeoutMs = ms;
    } catch (const automation::ComError&) {
    }
  }
  const std::string log_file = ReadSetting("Log File");
  g_LogFilePath = log_file.empty() ? diag::DefaultLogFilePath() : std::filesystem::path(log_file);
  const std::string key = ReadSetting("Scrambler Key");
  const bool printable = key.size() == 8 && std::all_of(key.begin(), key.end(), [](char c) {
                           return c >= 0x20 && c <= 0x7E;
                         });
  g_ScramblerKey = printable ? key : std::string(diag::kDefaultScramblerKey);
}

void Telescope::SaveSettings() {
  g_Profile->WriteValue(kProgId, "DriverVersion", kVersionText, "");
  g_Profile->WriteValue(kProgId, "ResetMount", std::to_string(g_ResetMount), kSettings);
  g_Profile->WriteValue(kProgId, "SoftErrors", std::to_string(g_SoftErrors), kSettings);
  g_Profile->WriteValue(kProgId, "IP Address", GetIPAddress(), kSettings);
  g_Profile->WriteValue(kProgId, "Polling Interval", std::to_string(m_PollingInterval), kSettings);
  g_Profile->WriteValue(kProgId, "GuideRate", std::to_string(m_GuideRateIndex), kSettings);
  g_Profile->WriteValue(kProgId, "SlewSettleTime", std::to_string(m_SlewSettleTime), kSettings);
}

bool Telescope::IsValidIP(const std::string& text) {
  try {
    if (text.empty()) return false;
    int parts = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = text.find('.', start);
      const std::string part =
          text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // The usual conversion to an unsigned 8-bit number: any number text
      // that rounds into 0 to 255.
      const double value = automation::Variant(part).ToDouble();
      const double rounded = std::nearbyint(value);
      if (!(rounded >= 0 && rounded <= 255)) return false;
      ++parts;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts == 4;
  } catch (...) {
    return false;
  }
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
