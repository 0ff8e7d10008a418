// The handful of Visual Basic run-time routines the driver leans on, with
// their Visual Basic behaviour, so that code ported from there reads and
// behaves the same: Val never fails, CInt rounds halves to even, dates are
// day counts with the odd negative convention.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "automation/variant.hpp"

namespace torvik::automation {

// The number at the start of `text`, or 0 when there is none. Blanks, tabs
// and line feeds are dropped anywhere before the number ends (Val("1 2") is
// 12, as in Visual Basic); then an optional sign, digits with at most one
// ".", and an exponent with E or D. Parsing stops at the first character
// that cannot continue the number. Only a number too large for a Double
// fails, with Overflow.
double Val(std::string_view text);

// Positions in texts count from 1. InStr gives the position of `what` in
// `text` from `start` on, 0 when it is not there or `start` is past the
// end. Mid gives up to `length` characters from `start`, "" past the end.
// A start below 1 or a negative length is an Invalid procedure call (5).
int InStr(int start, std::string_view text, std::string_view what);
std::string Mid(std::string_view text, int start, int length);

// The conversion functions: the Variant coercions under their usual names.
inline std::int16_t CInt(const Variant& value) {
  return value.ToInt16();
}
inline std::int32_t CLng(const Variant& value) {
  return value.ToInt32();
}
inline double CDbl(const Variant& value) {
  return value.ToDouble();
}
inline bool CBool(const Variant& value) {
  return value.ToBool();
}
inline std::string CStr(const Variant& value) {
  return value.ToString();
}
inline Date CDate(const Variant& value) {
  return value.ToDate();
}

// The range of dates automation accepts: 0100-01-01 to 9999-12-31.
inline constexpr double kMinDateDays = -657434.0;
inline constexpr double kMaxDateDays = 2958465.0;

struct DateParts {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  friend bool operator==(const DateParts&, const DateParts&) = default;
};

// "YYYY-MM-DD HH:MM:SS", for logs and test failures.
std::ostream& operator<<(std::ostream& out, const DateParts& parts);

// DateSerial(year, month, day) + TimeSerial(hour, minute, second). Fields out
// of their range carry into the next larger one, either way: month 13 is
// January of the next year, day 0 the last day of the month before, hour -1
// the last hour of the day before. The sum is taken on the time line, so
// that times before 1899-12-30 come out right too. A result outside the
// automation date range is an Invalid procedure call (5).
Date DateFromParts(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// Year(), Month(), Day(), Hour(), Minute() and Second() at once: the date
// rounded to the nearest second first, as those functions do. A date outside
// the automation range is an Overflow (6).
DateParts SplitDate(Date date);

// `date` moved by `seconds` along the time line (DateAdd("s", ...), but
// fractions allowed).
Date AddSeconds(Date date, double seconds);

// Dates carry no time zone; the driver keeps them in UTC, and these read and
// write system_clock (which counts UTC) to the microsecond.
Date DateFromTimePoint(std::chrono::system_clock::time_point time);
std::chrono::system_clock::time_point TimePointFromDate(Date date);

}  // namespace torvik::automation
