/*
 * Turns sexagesimal text into numbers and numbers into display text. HoursToHM and DegreesToDM
 * share SexagesimalText, which, like FormatNumber, rounds the absolute value once to an integer
 * count of its smallest decimal and takes the digits from that count. A carry thus reaches the
 * whole part, and the minus sign is dropped when the count is zero. A number too large for the
 * count raises runtime error 6.
 */
#include "platform/util.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>

#include "automation/com_error.hpp"
#include "platform/astro.hpp"
#include "torvik/version.hpp"

namespace torvik::platform {
namespace {

bool IsDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Writes `units` (a count of 10^-decimals parts) as a zero-padded whole
// part of at least `width` digits and `decimals` decimals.
std::string FixedText(std::int64_t units, std::int64_t scale, int width, int decimals) {
  std::string whole = std::to_string(units / scale);
  if (whole.size() < static_cast<std::size_t>(width)) {
    whole.insert(0, static_cast<std::size_t>(width) - whole.size(), '0');
  }
  if (decimals <= 0) return whole;
  std::string fraction = std::to_string(units % scale);
  // The remainder is below scale, so with scale equal to 10^decimals it has at most that many
  // digits and the subtraction cannot go below zero: 5 units at scale 100 give "05".
  fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
  return whole + "." + fraction;
}

std::int64_t Pow10(int n) {
  std::int64_t p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// The largest count of units that llround is sure to hold, with room.
constexpr double kMaxUnits = 9.0e18;

// `wrap_at`: the whole value a circle ends at (24 for hours), to which a
// value below it may round and which is written as 0 instead.
std::string SexagesimalText(double value, bool always_sign, std::string_view delim,
                            std::string_view suffix, int decimals,
                            std::optional<std::int64_t> wrap_at = {}) {
  if (!std::isfinite(value)) throw automation::RuntimeError(6);
  decimals = std::clamp(decimals, 0, 6);
  const std::int64_t scale = Pow10(decimals);
  // Round once, in whole units of the last minute decimal, so that 59.96
  // minutes become the next whole degree instead of "60.0".
  const double scaled = std::fabs(value) * 60.0 * static_cast<double>(scale);
  // Beyond this llround has no answer: an overflow like a non-finite value.
  if (!(scaled < kMaxUnits)) throw automation::RuntimeError(6);
  auto units = static_cast<std::int64_t>(std::llround(scaled));
  const std::int64_t per_whole = 60 * scale;
  // Only a value below the circle's end wraps: 23.99999 hours with one decimal is 14399.994 units,
  // rounds to 14400 and becomes 0, while an input of exactly 24 still prints as 24.
  if (wrap_at && value >= 0 && value < static_cast<double>(*wrap_at) &&
      units == *wrap_at * per_whole) {
    units = 0;
  }
  std::string sign;
  if (value < 0 && units != 0) {
    sign = "-";
  } else if (always_sign) {
    sign = "+";
  }
  // For 12.5 with one decimal there are 7500 units, 600 to a whole: 12 and a remainder of 300,
  // written "12" and "30.0".
  return sign + FixedText(units / per_whole, 1, 2, 0) + std::string(delim) +
         FixedText(units % per_whole, scale, 2, decimals) + std::string(suffix);
}

}  // namespace

// Reads up to three numbers, treating anything between them as a separator; those not found count
// as zero, so text without digits gives 0. "-12 30 36" becomes -(12 + 0.5 + 0.01) = -12.51.
double DMSToDegrees(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // Kept apart from the parts so that "-0 30" gives -0.5; a minus sign further on is only a
  // separator.
  double sign = 1.0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    if (text[i] == '-') sign = -1.0;
    ++i;
  }
  std::array<double, 3> parts{0.0, 0.0, 0.0};
  std::size_t count = 0;
  while (i < text.size() && count < parts.size()) {
    while (i < text.size() && !IsDigit(text[i]) && text[i] != '.') ++i;
    const std::size_t start = i;
    bool point = false;
    // A second point ends the number and starts the next one, so "1.2.3" reads as 1.2 and 0.3.
    while (i < text.size() && (IsDigit(text[i]) || (text[i] == '.' && !point))) {
      if (text[i] == '.') point = true;
      ++i;
    }
    if (i == start) break;
    std::string number(text.substr(start, i - start));
    if (number == ".") continue;
    parts[count++] = std::strtod(number.c_str(), nullptr);
  }
  return sign * (parts[0] + parts[1] / 60.0 + parts[2] / 3600.0);
}

std::string HoursToHM(double hours, std::string_view hours_delim, std::string_view min_delim,
                      int min_decimals) {
  // 23h59m59.7s is the start of the next day, "00+00.0", not "24+00.0".
  return SexagesimalText(hours, false, hours_delim, min_delim, min_decimals, 24);
}

std::string DegreesToDM(double degrees, std::string_view deg_delim, std::string_view min_delim,
                        int min_decimals) {
  return SexagesimalText(degrees, true, deg_delim, min_delim, min_decimals);
}

std::string FormatNumber(const automation::Variant& value, std::string_view pattern) {
  using automation::VarType;
  if (value.type() == VarType::Empty) return "";
  double number = 0.0;
  if (value.type() == VarType::String) {
    try {
      number = value.ToDouble();
    } catch (const automation::ComError&) {
      return value.ToString();  // not a number: nothing to format
    }
  } else {
    number = value.ToDouble();
  }

  // A second point stays in the decimal part, where the check below rejects it with error 5, as it
  // does a comma.
  const std::size_t point = pattern.find('.');
  const std::string_view whole_pattern = pattern.substr(0, point);
  const std::string_view decimal_pattern =
      point == std::string_view::npos ? std::string_view{} : pattern.substr(point + 1);
  for (std::string_view part : {whole_pattern, decimal_pattern}) {
    if (part.find_first_not_of("0#") != std::string_view::npos) {
      throw automation::RuntimeError(5);
    }
  }
  const auto min_whole =
      static_cast<int>(std::count(whole_pattern.begin(), whole_pattern.end(), '0'));
  const auto decimals = static_cast<int>(std::min<std::size_t>(decimal_pattern.size(), 6));
  const auto min_decimals =
      static_cast<int>(std::count(decimal_pattern.begin(), decimal_pattern.end(), '0'));

  const std::int64_t scale = Pow10(decimals);
  const double scaled = std::round(std::fabs(number) * static_cast<double>(scale));
  if (!std::isfinite(scaled) || scaled > 9e17) {
    throw automation::RuntimeError(6);
  }
  const auto units = static_cast<std::int64_t>(scaled);
  std::string whole = std::to_string(units / scale);
  // With no 0 before the point, a zero whole part disappears: 0.5 with "#.00" gives ".50".
  if (whole == "0" && min_whole == 0) whole.clear();
  if (whole.size() < static_cast<std::size_t>(min_whole)) {
    whole.insert(0, static_cast<std::size_t>(min_whole) - whole.size(), '0');
  }
  std::string fraction;
  if (decimals > 0) {
    fraction = std::to_string(units % scale);
    fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
    // Trailing zeros go until only the places the pattern marks with 0 remain: 1.5 with "0.0##"
    // starts as "500" and ends as "5".
    while (fraction.size() > static_cast<std::size_t>(min_decimals) && fraction.back() == '0') {
      fraction.pop_back();
    }
  }
  std::string text = whole;
  // The point goes with the fraction, so 2 with "0.##" is "2", and 0 with "#.##" is empty text.
  if (!fraction.empty() || min_decimals > 0) text += "." + fraction;
  if (number < 0 && units != 0) text.insert(0, "-");
  return text;
}

void Util::LoadLibrary(const std::string& path) {
  LoadAstroSupport(path);
}

std::string Util2::PlatformVersion() const {
  return std::string("Torvik platform ") + std::string(kVersionText);
}

}  // namespace torvik::platform
