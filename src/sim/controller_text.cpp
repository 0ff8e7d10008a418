/*
 * Converts between numbers and the fixed text forms joined by "+", with one pair of functions for
 * each quantity. A parser walks a string_view from the front: each helper takes what it accepts
 * off that view, and the parser then demands that nothing is left over, so trailing characters
 * make the whole text fail. Failure is an empty optional, never an exception. The formatters work
 * the other way, rounding an angle once to a whole number of tenths of a minute and splitting that
 * integer with division and remainder. Nothing here keeps state between calls.
 */
#include "sim/controller_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace torvik::sim {
namespace {

// The same scale serves hours and degrees, since both have 60 minutes: 5.575 becomes 3345 tenths,
// which is 5 whole units and 345 tenths, or 34.5 minutes.
constexpr long long kTenthsPerHour = 600;  // tenths of a minute
constexpr long long kTenthsPerDay = 24 * kTenthsPerHour;

// Compares against the ASCII range, so the answer does not depend on the locale and a negative
// char is simply not a digit.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Takes min_digits to max_digits decimal digits from the front of text.
std::optional<int> TakeDigits(std::string_view& text, std::size_t min_digits,
                              std::size_t max_digits) {
  // The count stops at max_digits, and a further digit stays in text for the caller's next check
  // to refuse. With too few digits text is left untouched.
  std::size_t count = 0;
  while (count < text.size() && count < max_digits && IsDigit(text[count])) ++count;
  if (count < min_digits) return std::nullopt;
  int value = 0;
  // Callers ask for four digits at most, so the int cannot overflow; a much larger max_digits
  // would need a wider type.
  for (std::size_t i = 0; i < count; ++i) value = value * 10 + (text[i] - '0');
  text.remove_prefix(count);
  return value;
}

// Takes digits and an optional "." with at least one digit after it. The
// value is read back with from_chars so that 34.5 is exactly what a reader
// of the text would get.
std::optional<double> TakeDecimal(std::string_view& text, std::size_t max_whole_digits) {
  // Keeps the beginning of the number, because the helpers below shorten text while they check its
  // shape.
  const std::string_view start = text;
  if (!TakeDigits(text, 1, max_whole_digits)) return std::nullopt;
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    std::size_t count = 0;
    while (count < text.size() && IsDigit(text[count])) ++count;
    // "34." is refused here, while "34" and "34.5" pass. Text may already be shortened on this
    // path, so a caller has to give up rather than try another form.
    if (count == 0) return std::nullopt;
    text.remove_prefix(count);
  }
  // What was taken off the front is the number itself: for "34.5" the length is 4, whatever
  // follows it.
  const std::size_t length = start.size() - text.size();
  double value = 0.0;
  const auto [end, error] = std::from_chars(start.data(), start.data() + length, value);
  // Also refuses a value that from_chars reports as out of range, and insists that it read exactly
  // the characters checked above.
  if (error != std::errc{} || end != start.data() + length) return std::nullopt;
  return value;
}

bool TakeChar(std::string_view& text, char expected) {
  if (text.empty() || text.front() != expected) return false;
  text.remove_prefix(1);
  return true;
}

// A sign of '\0' means that none is written. The tenths must not be negative, since the sign is
// separate and the remainders would otherwise print their own minus: 3345 gives "05+34.5".
std::string FormatTenths(char sign, long long tenths) {
  char out[32];
  const int written =
      sign == '\0'
          ? std::snprintf(out, sizeof out, "%02lld+%02lld.%lld", tenths / kTenthsPerHour,
                          (tenths % kTenthsPerHour) / 10, tenths % 10)
          : std::snprintf(out, sizeof out, "%c%02lld+%02lld.%lld", sign, tenths / kTenthsPerHour,
                          (tenths % kTenthsPerHour) / 10, tenths % 10);
  return std::string(out, static_cast<std::size_t>(written));
}

// Shared by longitude and latitude, which differ only in their letters, degree digits and limit.
// Leading zeros are optional on input, so "W5+7" and "W005+07" give equal results.
std::optional<SiteAngle> ParseSiteAngle(std::string_view text, char positive, char negative,
                                        std::size_t degree_digits, int max_degrees) {
  if (text.empty() || (text.front() != positive && text.front() != negative)) {
    return std::nullopt;
  }
  SiteAngle angle;
  angle.hemisphere = text.front();
  text.remove_prefix(1);
  const auto degrees = TakeDigits(text, 1, degree_digits);
  if (!degrees || !TakeChar(text, '+')) return std::nullopt;
  const auto minutes = TakeDigits(text, 1, 2);
  if (!minutes || !text.empty()) return std::nullopt;
  if (*degrees > max_degrees || *minutes > 59) return std::nullopt;
  // The limit itself is allowed only with zero minutes: "E180+00" is read, "E180+01" is not.
  if (*degrees == max_degrees && *minutes != 0) return std::nullopt;
  angle.degrees = *degrees;
  angle.minutes = *minutes;
  return angle;
}

}  // namespace

std::string FormatRightAscension(double hours) {
  // The remainder comes after rounding, so a value that rounds up to a full day wraps as well:
  // 23.9995 hours is 14399.7 tenths, rounds to 14400 and becomes 0.
  long long tenths = std::llround(hours * static_cast<double>(kTenthsPerHour)) % kTenthsPerDay;
  // The % operator keeps the sign of its left side, so -0.5 hours gives -300 here, and adding a
  // day makes it 14100, "23+30.0".
  if (tenths < 0) tenths += kTenthsPerDay;
  return FormatTenths('\0', tenths);
}

std::string FormatDeclination(double degrees) {
  const long long tenths = std::llround(std::fabs(degrees) * static_cast<double>(kTenthsPerHour));
  // The sign is chosen from the rounded value: -0.0005 degrees is 0.3 tenths, rounds to 0 and gets
  // "+".
  return FormatTenths(degrees < 0.0 && tenths != 0 ? '-' : '+', tenths);
}

std::optional<double> ParseRightAscension(std::string_view text) {
  const auto hours = TakeDigits(text, 1, 2);
  if (!hours || !TakeChar(text, '+')) return std::nullopt;
  const auto minutes = TakeDecimal(text, 2);
  if (!minutes || !text.empty() || *minutes > 60.0) return std::nullopt;
  const double total = *hours + *minutes / 60.0;
  if (total > 24.0) return std::nullopt;
  // Both "24+00.0" and "23+60.0" arrive here as 24 and become 0, so a result is always at least 0
  // and below 24.
  return total == 24.0 ? 0.0 : total;
}

std::optional<double> ParseDeclination(std::string_view text) {
  double sign = 1.0;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    // The sign is held apart and applied at the end, so that the minutes add to the magnitude and
    // "-0+30" still gives -0.5.
    sign = text.front() == '-' ? -1.0 : 1.0;
    text.remove_prefix(1);
  }
  const auto degrees = TakeDigits(text, 1, 2);
  if (!degrees || !TakeChar(text, '+')) return std::nullopt;
  const auto minutes = TakeDecimal(text, 2);
  if (!minutes || !text.empty() || *minutes > 60.0) return std::nullopt;
  const double total = *degrees + *minutes / 60.0;
  if (total > 90.0) return std::nullopt;
  return sign * total;
}

double SiteAngle::Degrees() const {
  // Minutes lead away from zero in both hemispheres: W005+07 is -(5 + 7/60), about -5.117. The
  // letter alone carries the sign, which W000+30 needs because its degrees are 0.
  const double magnitude = degrees + minutes / 60.0;
  return hemisphere == 'W' || hemisphere == 'S' ? -magnitude : magnitude;
}

std::optional<SiteAngle> ParseLongitude(std::string_view text) {
  return ParseSiteAngle(text, 'E', 'W', 3, 180);
}

std::optional<SiteAngle> ParseLatitude(std::string_view text) {
  return ParseSiteAngle(text, 'N', 'S', 2, 90);
}

std::string FormatLongitude(const SiteAngle& longitude) {
  char out[32];
  const int written = std::snprintf(out, sizeof out, "%c%03d+%02d", longitude.hemisphere,
                                    longitude.degrees, longitude.minutes);
  return std::string(out, static_cast<std::size_t>(written));
}

std::string FormatLatitude(const SiteAngle& latitude) {
  char out[32];
  const int written = std::snprintf(out, sizeof out, "%c%02d+%02d", latitude.hemisphere,
                                    latitude.degrees, latitude.minutes);
  return std::string(out, static_cast<std::size_t>(written));
}

std::optional<double> ParseTimezone(std::string_view text) {
  double sign = 1.0;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    sign = text.front() == '-' ? -1.0 : 1.0;
    text.remove_prefix(1);
  }
  const auto hours = TakeDecimal(text, 2);
  if (!hours || !text.empty()) return std::nullopt;
  const double value = sign * *hours;
  // The range is not symmetric, so it is tested with the sign applied: "13" is accepted and "-13"
  // is refused.
  if (value < -12.0 || value > 14.0) return std::nullopt;
  return value == 0.0 ? 0.0 : value;  // no "-0"
}

std::string FormatTimezone(double hours) {
  char out[32];
  // to_chars writes no terminating zero, so the string is built from the range it returns. It also
  // ignores the locale, so the decimal mark is a point.
  const auto [end, error] = std::to_chars(out, out + sizeof out, hours);
  if (error != std::errc{}) return "0";
  return std::string(out, end);
}

std::optional<std::chrono::local_seconds> ParseControllerTime(std::string_view text) {
  // The exact length makes each index and substr below stay within the text.
  if (text.size() != 19) return std::nullopt;
  for (const std::size_t separator : {4u, 7u, 10u, 13u, 16u}) {
    if (text[separator] != '+') return std::nullopt;
  }
  const auto piece = [text](std::size_t at, std::size_t length) -> std::optional<int> {
    std::string_view digits = text.substr(at, length);
    // With equal minimum and maximum, a piece must be digits throughout, so a space or sign used
    // as padding fails.
    const auto value = TakeDigits(digits, length, length);
    return value && digits.empty() ? value : std::nullopt;
  };
  const auto year = piece(0, 4);
  const auto month = piece(5, 2);
  const auto day = piece(8, 2);
  const auto hour = piece(11, 2);
  const auto minute = piece(14, 2);
  const auto second = piece(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() knows month lengths and leap years, so 2007+02+29 is refused. Second 60 is refused too,
  // so there are no leap seconds.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return std::chrono::local_days{date} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second};
}

std::string FormatControllerTime(std::chrono::local_seconds time) {
  // floor rounds towards the past, so the time of day left over is not negative even before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  char out[48];
  const int written = std::snprintf(out, sizeof out, "%04d+%02u+%02u+%02lld+%02lld+%02lld",
                                    int{date.year()}, unsigned{date.month()}, unsigned{date.day()},
                                    static_cast<long long>(clock.hours().count()),
                                    static_cast<long long>(clock.minutes().count()),
                                    static_cast<long long>(clock.seconds().count()));
  return std::string(out, static_cast<std::size_t>(written));
}

}  // namespace torvik::sim
