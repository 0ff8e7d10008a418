/*
 * Provides Visual Basic style string, number and date functions. Date work splits a value into a
 * whole day and a forward-running fraction of that day, calculates on a continuous scale, and
 * restores the automation form only at the end. That form is awkward below zero, where the
 * fraction is subtracted from the day, so code that adds or splits dates must go through
 * LinearFromDate and DateFromWholeAndFraction. Bad arguments raise error 5, and dates out of range
 * on conversion raise error 6.
 */
#include "automation/runtime.hpp"

#include <cmath>
#include <cstdio>
#include <ostream>

namespace torvik::automation {
namespace {

// Day 0 of the automation calendar, 1899-12-30, counted from 1970-01-01.
constexpr std::int64_t kEpochShift = 25569;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMicrosPerDay = kSecondsPerDay * 1'000'000;

// Rounds towards minus infinity where plain division rounds towards zero, so the remainder is
// never negative for a positive divisor. One second before midnight of day 0 is FloorDiv(-1,
// 86400) = -1, with second 86399 of that day left over.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (the well-known
// era-based algorithm: 400-year eras of 146097 days, years starting in March
// so that the leap day falls at the end).
constexpr std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for
  // April, 61 for May.
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719468 moves day 0 from the start of era 0 to 1970-01-01. That date counts as year 1969 here:
  // era 4, year 369, day of year 306, day of era 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, with the same March-based years and the same shift.
constexpr Civil CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = FloorDiv(days, 146097);
  const std::int64_t day_of_era = days - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era, 146096, which would otherwise land in year 400 instead of 399.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), static_cast<int>(month),
          static_cast<int>(day)};
}

// A continuous day count, without the negative-date convention, so that
// arithmetic on it is plain addition.
double LinearFromDate(Date date) {
  // Below zero the fraction still runs forward in time: -1.25 is 06:00 on day -1, which is -0.75
  // on the linear scale.
  if (date.days >= 0.0) return date.days;
  const double whole = std::ceil(date.days);
  return whole + (whole - date.days);
}

Date DateFromWholeAndFraction(std::int64_t whole_days, double fraction) {
  const auto whole = static_cast<double>(whole_days);
  return Date{whole_days >= 0 ? whole + fraction : whole - fraction};
}

Date DateFromLinear(double linear) {
  const double whole = std::floor(linear);
  return DateFromWholeAndFraction(static_cast<std::int64_t>(whole), linear - whole);
}

// Each end is widened by a day, exclusive, to leave room for a time of day on the last one. NaN
// fails the comparison and counts as out of range.
bool InDateRange(double days) {
  return days > kMinDateDays - 1.0 && days < kMaxDateDays + 1.0;
}

constexpr bool IsValBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}
constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

int InStr(int start, std::string_view text, std::string_view what) {
  if (start < 1) throw RuntimeError(5);
  // This test comes before the search, so an empty `what` gives `start` inside the text but 0
  // beyond its end.
  if (static_cast<std::size_t>(start) > text.size()) return 0;
  const std::size_t found = text.find(what, static_cast<std::size_t>(start - 1));
  return found == std::string_view::npos ? 0 : static_cast<int>(found) + 1;
}

std::string Mid(std::string_view text, int start, int length) {
  if (start < 1 || length < 0) throw RuntimeError(5);
  if (static_cast<std::size_t>(start) > text.size()) return {};
  // substr cuts the length at the end of the text, so Mid("hello", 4, 10) is "lo".
  return std::string(
      text.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(length)));
}

double Val(std::string_view text) {
  // The number is copied without its blanks into the form the Variant parser
  // reads, which then also does the overflow check.
  std::string number;
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < text.size() && IsValBlank(text[i])) ++i;
  };
  skip_blanks();
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) number += text[i++];
  bool seen_digit = false;
  bool seen_point = false;
  // Blanks are skipped before each character, so "1 2 . 5x" reads as 12.5. A second point ends the
  // number: "1.2.3" gives 1.2.
  for (skip_blanks(); i < text.size(); skip_blanks()) {
    const char c = text[i];
    if (IsDigit(c)) {
      seen_digit = true;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
    number += c;
    ++i;
  }
  // Text with no digits, such as "-" or ".", is zero and never reaches the parser.
  if (!seen_digit) return 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E' || text[i] == 'd' || text[i] == 'D')) {
    std::size_t j = i + 1;
    // A D exponent is rewritten with "e", so "1D3" is parsed as "1e3". It is gathered apart from
    // `number` because it may yet turn out to have no digits.
    std::string exponent = "e";
    while (j < text.size() && IsValBlank(text[j])) ++j;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) exponent += text[j++];
    bool exponent_digits = false;
    for (; j < text.size(); ++j) {
      if (IsDigit(text[j])) {
        exponent += text[j];
        exponent_digits = true;
      } else if (!IsValBlank(text[j])) {
        break;
      }
    }
    // "1E" or "1E+" end the number before the E, which then is just text.
    if (exponent_digits) number += exponent;
  }
  return Variant(number).ToDouble();
}

Date DateFromParts(int year, int month, int day, int hour, int minute, int second) {
  // Months outside 1 to 12 carry into the year: month 14 of 2023 is February 2024, and month 0 is
  // December of the year before.
  const std::int64_t months = static_cast<std::int64_t>(month) - 1;
  const std::int64_t normal_year = year + FloorDiv(months, 12);
  const std::int64_t normal_month = months - FloorDiv(months, 12) * 12 + 1;
  // The day is added to the first of the month rather than checked, so day 0 is the last day of
  // the previous month.
  const std::int64_t days = DaysFromCivil(normal_year, normal_month, 1) + kEpochShift + day - 1;
  const std::int64_t seconds =
      days * kSecondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  // Hours, minutes and seconds carry too: hour -1 is 23:00 the day before. The range is therefore
  // tested on the day finally reached, not on the arguments.
  const std::int64_t whole_days = FloorDiv(seconds, kSecondsPerDay);
  if (whole_days < static_cast<std::int64_t>(kMinDateDays) ||
      whole_days > static_cast<std::int64_t>(kMaxDateDays)) {
    throw RuntimeError(5);
  }
  const std::int64_t second_of_day = seconds - whole_days * kSecondsPerDay;
  return DateFromWholeAndFraction(
      whole_days, static_cast<double>(second_of_day) / static_cast<double>(kSecondsPerDay));
}

DateParts SplitDate(Date date) {
  if (!InDateRange(date.days)) throw RuntimeError(6);
  // Rounds to whole seconds before splitting, so that 23:59:59.6 becomes midnight of the next day
  // and no field can show 60.
  const auto seconds = std::llround(LinearFromDate(date) * static_cast<double>(kSecondsPerDay));
  const std::int64_t whole_days = FloorDiv(seconds, kSecondsPerDay);
  const auto second_of_day = static_cast<int>(seconds - whole_days * kSecondsPerDay);
  const Civil civil = CivilFromDays(whole_days - kEpochShift);
  return {static_cast<int>(civil.year), civil.month,       civil.day, second_of_day / 3600,
          second_of_day / 60 % 60,      second_of_day % 60};
}

std::ostream& operator<<(std::ostream& out, const DateParts& p) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  // Inserted as one string, so a width set on the stream applies to the whole text and not to the
  // year alone.
  return out << text;
}

Date AddSeconds(Date date, double seconds) {
  // Adding on the linear scale keeps steps across day 0 right: -1.25 plus 86400 seconds goes from
  // -0.75 to 0.25.
  return DateFromLinear(LinearFromDate(date) + seconds / static_cast<double>(kSecondsPerDay));
}

Date DateFromTimePoint(std::chrono::system_clock::time_point time) {
  // Rounding down keeps times before 1970 in the correct microsecond and day.
  const std::int64_t micros =
      std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
  const std::int64_t whole_days = FloorDiv(micros, kMicrosPerDay);
  const std::int64_t micro_of_day = micros - whole_days * kMicrosPerDay;
  return DateFromWholeAndFraction(whole_days + kEpochShift, static_cast<double>(micro_of_day) /
                                                                static_cast<double>(kMicrosPerDay));
}

std::chrono::system_clock::time_point TimePointFromDate(Date date) {
  if (!InDateRange(date.days)) throw RuntimeError(6);
  const double linear = LinearFromDate(date);
  const double whole = std::floor(linear);
  // The day is converted in integers and only the fraction is rounded, which keeps the large day
  // count from costing precision. A fraction that rounds up to a full day simply carries over in
  // the sum.
  const auto day_micros = (static_cast<std::int64_t>(whole) - kEpochShift) * kMicrosPerDay;
  const auto micro_of_day = std::llround((linear - whole) * static_cast<double>(kMicrosPerDay));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(day_micros + micro_of_day)));
}

}  // namespace torvik::automation
