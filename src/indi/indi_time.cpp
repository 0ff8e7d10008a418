/*
 * Converts between the driver's values and the texts used for time and place. Times go out through
 * FormatUtc and come back through ParseUtc, which reads field by field with one shared position
 * and gives nothing at the first mismatch. Longitudes are reduced to either range, and
 * SetPlaceCommand writes angles in whole minutes of arc.
 */
#include "indi/indi_time.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "automation/com_error.hpp"
#include "automation/runtime.hpp"

namespace torvik::indi {
namespace {

// Reads exactly `digits` decimal digits at `at`, moving past them.
std::optional<int> ReadDigits(std::string_view text, std::size_t& at, std::size_t digits) {
  // Checked before any pointer is formed, so a short text is never read past its end; on failure
  // the position stays put.
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  const char* first = text.data() + at;
  const auto [stop, error] = std::from_chars(first, first + digits, value);
  if (error != std::errc() || stop != first + digits) return std::nullopt;
  at += digits;
  return value;
}

bool ReadChar(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

}  // namespace

std::string FormatUtc(automation::Date date) {
  const automation::DateParts parts = automation::SplitDate(date);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.year, parts.month,
                parts.day, parts.hour, parts.minute, parts.second);
  return text;
}

std::optional<automation::Date> ParseUtc(std::string_view text) {
  std::size_t at = 0;
  const auto year = ReadDigits(text, at, 4);
  if (!year || !ReadChar(text, at, '-')) return std::nullopt;
  const auto month = ReadDigits(text, at, 2);
  if (!month || !ReadChar(text, at, '-')) return std::nullopt;
  const auto day = ReadDigits(text, at, 2);
  if (!day || !ReadChar(text, at, 'T')) return std::nullopt;
  const auto hour = ReadDigits(text, at, 2);
  if (!hour || !ReadChar(text, at, ':')) return std::nullopt;
  const auto minute = ReadDigits(text, at, 2);
  if (!minute || !ReadChar(text, at, ':')) return std::nullopt;
  const auto second = ReadDigits(text, at, 2);
  if (!second) return std::nullopt;
  bool round_up = false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t digits_start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits_start) return std::nullopt;
    // The first decimal decides rounding to the nearest second: .49 goes down, .5 goes up.
    round_up = text[digits_start] >= '5';
  }
  if (at < text.size() && text[at] == 'Z') ++at;
  if (at != text.size()) return std::nullopt;
  // DateFromParts carries fields out of range into the next one; a client's
  // 2024-02-30 is a mistake to refuse, not a day in March.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  try {
    const automation::Date date =
        automation::DateFromParts(*year, *month, *day, *hour, *minute, *second);
    // 30 February comes back as 1 March, and day 1 is not 30. This must precede the rounding,
    // which may rightly change the day, as 23:59:59.7 does.
    if (automation::SplitDate(date).day != *day) return std::nullopt;
    return round_up ? automation::AddSeconds(date, 1.0) : date;
  } catch (const automation::ComError&) {
    return std::nullopt;
  }
}

std::string FormatOffset(double hours) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", hours);
  return text;
}

// East positive: 190 becomes -170, while 180 and -180 both give 180.
double LongitudeTo180(double east_degrees) {
  const double reduced = LongitudeTo360(east_degrees);
  return reduced > 180.0 ? reduced - 360.0 : reduced;
}

// Rounds as AngleText does, so a value passed through here equals what the command text says.
double ToWholeMinutes(double degrees) {
  return std::round(degrees * 60.0) / 60.0;
}

namespace {

// Hemisphere letter, degrees padded to `width` digits, "+", minutes in two.
std::string AngleText(double degrees, char positive, char negative, int width) {
  // Rounding before the split lets minutes carry: 9.9999 degrees is 600 minutes, written 10+00 and
  // not 9+60.
  const long long minutes = std::llround(std::fabs(degrees) * 60.0);
  char text[32];
  std::snprintf(text, sizeof text, "%c%0*lld+%02lld", degrees < 0 ? negative : positive, width,
                minutes / 60, minutes % 60);
  return text;
}

}  // namespace

// Longitude is east positive and is not reduced here: -75.5 gives W075+30, but 284.5 would give
// E284+30.
std::string SetPlaceCommand(double latitude, double longitude, std::string_view timezone) {
  return "setplace?longitude=" + AngleText(longitude, 'E', 'W', 3) +
         "&latitude=" + AngleText(latitude, 'N', 'S', 2) + "&timezone=" + std::string(timezone);
}

double LongitudeTo360(double east_degrees) {
  // fmod keeps the sign of its input, so -75.5 stays negative and needs the added turn to become
  // 284.5.
  const double reduced = std::fmod(east_degrees, 360.0);
  return reduced < 0 ? reduced + 360.0 : reduced;
}

}  // namespace torvik::indi
