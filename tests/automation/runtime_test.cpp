/*
 * Tests the functions that imitate Visual Basic at run time: its numbered errors, Val for reading
 * numbers from text, and dates stored as a count of days. A date's integer part is the day counted
 * from 1899-12-30, and its fraction is the time of day, also for negative values. The date tests
 * go from parts to the number and back, then cover rounding, limits, adding seconds and the system
 * clock, with emphasis on dates before day 0, where the number does not run evenly with time.
 */
#include "automation/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "catch_com_error.hpp"

namespace torvik::automation {
namespace {

using test_support::CatchComError;

// The low 16 bits of the HRESULT hold the Basic error number: 13 is 000D and 429 is 01AD.
TEST(RuntimeErrorTest, CarriesTheVisualBasicNumberAndText) {
  const struct {
    int number;
    std::int32_t hresult;
    std::string text;
  } rows[] = {
      {5, HResult(0x800A0005u), "Invalid procedure call or argument"},
      {6, HResult(0x800A0006u), "Overflow"},
      {9, HResult(0x800A0009u), "Subscript out of range"},
      {13, HResult(0x800A000Du), "Type mismatch"},
      {429, HResult(0x800A01ADu), "ActiveX component can't create object"},
  };
  for (const auto& row : rows) {
    const ComError error = RuntimeError(row.number);
    EXPECT_EQ(error.hresult(), row.hresult) << row.number;
    EXPECT_LT(error.hresult(), 0) << "failure HRESULTs have the sign bit set";
    EXPECT_EQ(error.description(), row.text);
    EXPECT_STREQ(error.what(), row.text.c_str());
    EXPECT_EQ(error.source(), "Torvik");
  }
  // A text given by the caller replaces the standard one for that number.
  EXPECT_EQ(RuntimeError(13, "Axis must be 0 or 1").description(), "Axis must be 0 or 1");
}

// Val reads as far as the text makes a number and gives 0 if it does not start with one. "D" marks
// an exponent like "E", and an exponent without digits is left out, so "1e+" is 1. In "1615 198th
// Street" the blank is dropped and reading stops at "t", which gives 1615198.
TEST(ValTest, ReadsTheNumberAtTheStart) {
  const struct {
    std::string text;
    double expected;
  } rows[] = {
      {"5+34.5", 5.0},
      {"-5", -5.0},
      {"9abc", 9.0},
      {"", 0.0},
      {"abc", 0.0},
      {"-", 0.0},
      {".", 0.0},
      {"  12.5", 12.5},
      {"\t7\n", 7.0},
      {"+3", 3.0},
      {"-.5", -0.5},
      {"1.2.3", 1.2},
      {"1e3", 1000.0},
      {"2D2", 200.0},
      {"3e-2x", 0.03},
      {"1e", 1.0},
      {"1e+", 1.0},
      {"4E+x", 4.0},
      // Blanks inside the number are dropped, not a stop.
      {"1 2 3", 123.0},
      {"- 5", -5.0},
      {"1615 198th Street", 1615198.0},
      {"24:00:00", 24.0},
  };
  for (const auto& row : rows) EXPECT_DOUBLE_EQ(Val(row.text), row.expected) << row.text;
  // A number too large for a double is an error and does not become infinity.
  EXPECT_EQ(CatchComError([] { Val("1e999"); }).hresult(), kRtOverflow);
}

// In -1.25 the day is -1, which is 1899-12-29, and .25 is 06:00. In -2.75 the day is -2 and the
// time 18:00. The fractions used are exact in binary, so the days can be compared for equality.
TEST(DateTest, KnownSerialNumbers) {
  const struct {
    DateParts parts;
    double days;
  } rows[] = {
      {{1899, 12, 30, 0, 0, 0}, 0.0},
      {{1900, 1, 1, 0, 0, 0}, 2.0},
      {{1970, 1, 1, 0, 0, 0}, 25569.0},
      {{2000, 1, 1, 0, 0, 0}, 36526.0},
      {{2023, 3, 15, 12, 0, 0}, 45000.5},
      // Before day 0 the fraction is the time of day, not a step back.
      {{1899, 12, 29, 6, 0, 0}, -1.25},
      {{1899, 12, 28, 18, 0, 0}, -2.75},
      {{100, 1, 1, 0, 0, 0}, kMinDateDays},
      {{9999, 12, 31, 0, 0, 0}, kMaxDateDays},
  };
  for (const auto& row : rows) {
    const auto& p = row.parts;
    EXPECT_EQ(DateFromParts(p.year, p.month, p.day, p.hour, p.minute, p.second).days, row.days)
        << p;
    EXPECT_EQ(SplitDate(Date{row.days}), p) << row.days;
  }
}

// Month 25 of 2006 is 24 months after January 2006, so January 2008. Day 0 is the last day of the
// month before, which makes March 0 the 29th of February in 2024 but the 28th in 2023. The last
// row goes back from day 0 by six hours and must land at 18:00 on the day before.
TEST(DateTest, FieldsOutOfRangeCarryOver) {
  const struct {
    DateParts given;
    DateParts expected;
  } rows[] = {
      {{2006, 13, 1, 0, 0, 0}, {2007, 1, 1, 0, 0, 0}},
      {{2006, 0, 1, 0, 0, 0}, {2005, 12, 1, 0, 0, 0}},
      {{2006, -1, 15, 0, 0, 0}, {2005, 11, 15, 0, 0, 0}},
      {{2006, 25, 1, 0, 0, 0}, {2008, 1, 1, 0, 0, 0}},
      {{2024, 3, 0, 0, 0, 0}, {2024, 2, 29, 0, 0, 0}},
      {{2023, 3, 0, 0, 0, 0}, {2023, 2, 28, 0, 0, 0}},
      {{2024, 1, 32, 0, 0, 0}, {2024, 2, 1, 0, 0, 0}},
      {{2024, 1, 366, 0, 0, 0}, {2024, 12, 31, 0, 0, 0}},
      {{2024, 1, 1, 25, 0, 0}, {2024, 1, 2, 1, 0, 0}},
      {{2024, 1, 1, 0, 90, 0}, {2024, 1, 1, 1, 30, 0}},
      {{2024, 1, 1, 0, 0, -1}, {2023, 12, 31, 23, 59, 59}},
      {{2024, 1, 1, -1, 0, 0}, {2023, 12, 31, 23, 0, 0}},
      {{1899, 12, 30, -6, 0, 0}, {1899, 12, 29, 18, 0, 0}},
  };
  for (const auto& row : rows) {
    const auto& g = row.given;
    EXPECT_EQ(SplitDate(DateFromParts(g.year, g.month, g.day, g.hour, g.minute, g.second)),
              row.expected)
        << g;
  }
}

// Most times of day have no exact binary fraction, so the seconds come back right only if
// SplitDate rounds. The rows include one second on either side of day 0 and the first and last
// supported days.
TEST(DateTest, PartsRoundTrip) {
  const std::vector<DateParts> rows = {
      {2024, 2, 29, 23, 59, 59},  {1899, 12, 30, 0, 0, 1}, {1899, 12, 29, 23, 59, 59},
      {1850, 6, 1, 12, 30, 15},   {1600, 2, 29, 0, 0, 0},  {100, 1, 1, 0, 0, 0},
      {9999, 12, 31, 23, 59, 59}, {2038, 1, 19, 3, 14, 8},
  };
  for (const DateParts& p : rows) {
    EXPECT_EQ(SplitDate(DateFromParts(p.year, p.month, p.day, p.hour, p.minute, p.second)), p) << p;
  }
}

TEST(DateTest, SplitRoundsToTheNearestSecond) {
  constexpr double kSecond = 1.0 / 86400.0;
  const struct {
    double days;
    DateParts expected;
  } rows[] = {
      {0.5 + 0.4 * kSecond, {1899, 12, 30, 12, 0, 0}},
      {0.5 + 0.6 * kSecond, {1899, 12, 30, 12, 0, 1}},
      {1.0 - 0.4 * kSecond, {1899, 12, 31, 0, 0, 0}},
      // 1899-12-29 23:59:59.6: rounding carries into the next day also
      // where the day count runs the other way.
      {-1.0 - (1.0 - 0.4 * kSecond), {1899, 12, 30, 0, 0, 0}},
      // (-1, 0) has a zero integer part: the same day as the positive value.
      {-0.5, {1899, 12, 30, 12, 0, 0}},
  };
  for (const auto& row : rows) EXPECT_EQ(SplitDate(Date{row.days}), row.expected) << row.days;
}

// The years 99 and 10000 lie just outside the range 100 to 9999. Parts out of range are an invalid
// call, while a raw day number out of range is an overflow. -1e300 fits no integer type, so the
// range has to be checked before the number is converted to one.
TEST(DateTest, OutOfRangeFails) {
  EXPECT_EQ(CatchComError([] { DateFromParts(10000, 1, 1); }).hresult(), kRtInvalidProcedureCall);
  EXPECT_EQ(CatchComError([] { DateFromParts(99, 12, 31); }).hresult(), kRtInvalidProcedureCall);
  EXPECT_EQ(CatchComError([] { SplitDate(Date{kMaxDateDays + 1.0}); }).hresult(), kRtOverflow);
  EXPECT_EQ(CatchComError([] { SplitDate(Date{-1e300}); }).hresult(), kRtOverflow);
}

// 0.25 is 06:00 on day 0, and twelve hours earlier is 18:00 the day before, written -1.75. Plain
// subtraction would give -0.25, which reads as 06:00 on day 0 again.
TEST(DateTest, AddSecondsMovesAlongTheTimeLine) {
  // Crossing day 0 backwards is where adding to the raw number goes wrong.
  EXPECT_EQ(AddSeconds(Date{0.25}, -12 * 3600.0), Date{-1.75});
  EXPECT_EQ(AddSeconds(Date{-1.75}, 12 * 3600.0), Date{0.25});
  EXPECT_EQ(AddSeconds(Date{45000.0}, 6 * 3600.0), Date{45000.25});
}

TEST(DateTest, ConvertsToAndFromSystemClock) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  // Day 25569 is 1970-01-01, where the system clock starts.
  EXPECT_EQ(DateFromTimePoint(epoch), Date{25569.0});
  EXPECT_EQ(TimePointFromDate(Date{25569.5}), epoch + hours(12));

  // The last row lies 25569 days and 6 hours before the clock's epoch, so 6 hours before day 0,
  // where the fraction has to be turned round.
  const struct {
    system_clock::time_point time;
    DateParts parts;
  } rows[] = {
      {epoch + std::chrono::seconds(1'715'000'000), {2024, 5, 6, 12, 53, 20}},
      {epoch - std::chrono::seconds(3'786'825'600), {1850, 1, 1, 0, 0, 0}},
      {epoch - hours(24 * 25569 + 6), {1899, 12, 29, 18, 0, 0}},
  };
  for (const auto& row : rows) {
    const Date date = DateFromTimePoint(row.time);
    EXPECT_EQ(SplitDate(date), row.parts);
    EXPECT_EQ(TimePointFromDate(date), row.time) << row.parts;
    // The day count holds 123 ms only approximately; near 45000 a double moves in steps of about
    // 0.6 microseconds. The time must still come back exactly, and unlike SplitDate this
    // conversion keeps fractions of a second.
    const Date with_millis = DateFromTimePoint(row.time + milliseconds(123));
    EXPECT_EQ(TimePointFromDate(with_millis), row.time + milliseconds(123)) << row.parts;
  }
}

}  // namespace
}  // namespace torvik::automation
