/*
 * Formats right ascension and declination as sexagesimal text and computes angles on the sky. The
 * functions are independent and keep no state; both angle functions take right ascension in hours,
 * 15 degrees each, work in radians and return degrees.
 */
#include "cli/coordinates.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace torvik::cli {

std::string FormatHours(double hours) {
  // Rounded before it is split, so that 5.99999999 reads 06:00:00.0 and not 05:59:60.0.
  double tenths = std::round(std::fmod(hours, 24) * 36000);
  if (tenths < 0) tenths += 24 * 36000;
  // The remainder turns a value just under 24, rounded up to 864000 tenths, into 00:00:00.0.
  const auto total = static_cast<long long>(tenths) % (24LL * 36000);
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%lld", total / 36000, total / 600 % 60,
                total / 10 % 60, total % 10);
  return text;
}

std::string FormatDegrees(double degrees) {
  const auto seconds = static_cast<long long>(std::round(std::fabs(degrees) * 3600));
  char text[32];
  // The sign comes from the input, since -0.5 has zero whole degrees and must read -00:30:00.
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
  // Rounding can push a just past 1, where asin would give NaN.
  return 2 * std::asin(std::sqrt(std::min(1.0, a))) / kRadian;
}

double AltitudeOf(double ra_hours, double dec_degrees, double latitude_degrees,
                  double sidereal_hours) {
  constexpr double kRadian = std::numbers::pi / 180;
  // No wrapping is needed, as the cosine repeats every 24 hours.
  const double hour_angle = (sidereal_hours - ra_hours) * 15 * kRadian;
  const double dec = dec_degrees * kRadian;
  const double latitude = latitude_degrees * kRadian;
  const double sine = std::sin(latitude) * std::sin(dec) +
                      std::cos(latitude) * std::cos(dec) * std::cos(hour_angle);
  return std::asin(std::clamp(sine, -1.0, 1.0)) / kRadian;
}

}  // namespace torvik::cli
