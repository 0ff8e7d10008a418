// Right ascension and declination as people type and read them: decimal
// ("5.575", "22.0133") or sexagesimal ("05:34:30", "5h34m30s", "+22:00:48",
// "22d00m48s", "22°00'48\"").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sexagesimal.hpp"

namespace torvik::cli {

// Hours or degrees as written (platform/sexagesimal.hpp).
using platform::ParseSexagesimal;

// "05:34:30.0"
std::string FormatHours(double hours);
// "+22:00:48"
std::string FormatDegrees(double degrees);

// Angular distance in degrees between two positions (hours, degrees).
double Separation(double ra1_hours, double dec1_degrees, double ra2_hours, double dec2_degrees);

// Altitude in degrees of a position (hours, degrees) seen from `latitude`
// (degrees) at local sidereal time `sidereal_hours`.
double AltitudeOf(double ra_hours, double dec_degrees, double latitude_degrees,
                  double sidereal_hours);

}  // namespace torvik::cli
