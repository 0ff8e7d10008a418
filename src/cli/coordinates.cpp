#include "cli/coordinates.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace torvik::cli {
namespace {

bool IsFieldEnd(std::string_view text, std::size_t& at) {
  // Separators after a field: ':' or a blank, the unit letters h m s d,
  // the degree sign (UTF-8), the minute and second marks.
  static constexpr std::string_view kDegreeSign = "\xC2\xB0";
  if (text.substr(at, kDegreeSign.size()) == kDegreeSign) {
    at += kDegreeSign.size();
    return true;
  }
  if (at < text.size()) {
    const char c = text[at];
    if (c == ':' || c == ' ' || c == 'h' || c == 'H' || c == 'm' || c == 'M' || c == 's' ||
        c == 'S' || c == 'd' || c == 'D' || c == '\'' || c == '"') {
      ++at;
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<double> ParseSexagesimal(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double fields[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (count == 3) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value,
                                              std::chars_format::fixed);
    // from_chars reads "nan" and "inf" too, which no angle is: refused here,
    // a NaN went to the server and came back as HTTP 400, not as the
    // invalid value it is.
    if (error != std::errc() || !std::isfinite(value) || value < 0) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    fields[count++] = value;
    if (at < text.size() && !IsFieldEnd(text, at)) return std::nullopt;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  if (count == 0) return std::nullopt;
  // Only the last field may have a fraction, and minutes and seconds stay
  // below 60, so "5:60" is refused rather than read as 6 hours.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (fields[i] != std::floor(fields[i])) return std::nullopt;
  }
  if (fields[1] >= 60 || fields[2] >= 60) return std::nullopt;
  const double value = fields[0] + fields[1] / 60 + fields[2] / 3600;
  return negative ? -value : value;
}

std::string FormatHours(double hours) {
  double tenths = std::round(std::fmod(hours, 24) * 36000);
  if (tenths < 0) tenths += 24 * 36000;
  const auto total = static_cast<long long>(tenths) % (24LL * 36000);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%lld", total / 36000, total / 600 % 60,
                total / 10 % 60, total % 10);
  return text;
}

std::string FormatDegrees(double degrees) {
  const auto seconds = static_cast<long long>(std::round(std::fabs(degrees) * 3600));
  char text[32];
  std::snprintf(text, sizeof text, "%c%02lld:%02lld:%02lld", degrees < 0 ? '-' : '+',
                seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

double Separation(double ra1_hours, double dec1_degrees, double ra2_hours, double dec2_degrees) {
  constexpr double kRadian = std::numbers::pi / 180;
  const double ra1 = ra1_hours * 15 * kRadian;
  const double ra2 = ra2_hours * 15 * kRadian;
  const double dec1 = dec1_degrees * kRadian;
  const double dec2 = dec2_degrees * kRadian;
  // The haversine form keeps small distances exact, which the bar's last
  // steps need.
  const double a = std::pow(std::sin((dec2 - dec1) / 2), 2) +
                   std::cos(dec1) * std::cos(dec2) * std::pow(std::sin((ra2 - ra1) / 2), 2);
  return 2 * std::asin(std::sqrt(std::min(1.0, a))) / kRadian;
}

double AltitudeOf(double ra_hours, double dec_degrees, double latitude_degrees,
                  double sidereal_hours) {
  constexpr double kRadian = std::numbers::pi / 180;
  const double hour_angle = (sidereal_hours - ra_hours) * 15 * kRadian;
  const double dec = dec_degrees * kRadian;
  const double latitude = latitude_degrees * kRadian;
  const double sine = std::sin(latitude) * std::sin(dec) +
                      std::cos(latitude) * std::cos(dec) * std::cos(hour_angle);
  return std::asin(std::clamp(sine, -1.0, 1.0)) / kRadian;
}

}  // namespace torvik::cli
