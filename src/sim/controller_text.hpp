// The text forms in which the hand controller writes and reads angles, its
// site and its clock. The parsers are strict on purpose: the simulator must
// refuse what the real device would not understand, so that a driver which
// writes a wrong form finds out in its tests and not at the telescope.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::sim {

// Right ascension as two-digit hours, "+", minutes with one decimal: 05+34.5.
// Rounding happens on tenths of a minute, so 23h59.97m shows as 00+00.0 and
// the minutes never read 60.
std::string FormatRightAscension(double hours);
// Declination as a sign, two-digit degrees, "+", minutes with one decimal:
// +45+10.0, -33+52.0. A value that rounds to zero carries "+".
std::string FormatDeclination(double degrees);

// Hours "+" minutes, as the driver writes a target: 5+34.5, 05+34.5, 23+60.0.
// The minutes may reach 60 (a converter that rounds late writes that); the
// total may reach 24, which wraps to 0.
std::optional<double> ParseRightAscension(std::string_view text);
// An optional sign, degrees "+" minutes: +45+10.0, -33+52.0, 45+10.
std::optional<double> ParseDeclination(std::string_view text);

// A site coordinate in the controller's form: hemisphere letter, whole
// degrees, "+", whole minutes (E135+30, N35+40).
struct SiteAngle {
  char hemisphere = 'E';
  int degrees = 0;
  int minutes = 0;

  // East and north positive.
  double Degrees() const;
  friend bool operator==(const SiteAngle&, const SiteAngle&) = default;
};

// "E" or "W", 0 to 180 degrees, 0 to 59 minutes.
std::optional<SiteAngle> ParseLongitude(std::string_view text);
// "N" or "S", 0 to 90 degrees, 0 to 59 minutes.
std::optional<SiteAngle> ParseLatitude(std::string_view text);
// Three-digit degrees: E135+30, W005+07.
std::string FormatLongitude(const SiteAngle& longitude);
// Two-digit degrees: N35+40, S33+52.
std::string FormatLatitude(const SiteAngle& latitude);

// Hours east of UTC as the setup dialog writes them: 9, -5, +3, 5.5; -12 to 14.
std::optional<double> ParseTimezone(std::string_view text);
// The shortest text that reads back as the same value: 9, -5, 5.5.
std::string FormatTimezone(double hours);

// Controller local time as YYYY+MM+DD+hh+mm+ss, fixed width: 2006+07+14+21+05+09.
std::optional<std::chrono::local_seconds> ParseControllerTime(std::string_view text);
std::string FormatControllerTime(std::chrono::local_seconds time);

}  // namespace torvik::sim
