#include "automation/variant.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <system_error>

#include "automation/runtime.hpp"
#include "automation/text.hpp"

namespace torvik::automation {
namespace {

constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Numbers in strings are read the same on every machine: "." for decimals and
// no thousands separators, whatever the process locale says. The grammar is
// checked here first because from_chars would also take "inf" and "nan".
std::optional<double> ParseNumber(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    // The sign is taken off here because from_chars refuses a leading "+"; a second sign, as in
    // "+-5", then fails for want of a digit.
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::size_t i = 0;
  // Where the first significant digit sits relative to the decimal point,
  // to tell an overflow from an underflow when from_chars refuses both.
  long magnitude = 0;
  bool seen_digit = false;
  bool seen_significant = false;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsDigit(c)) {
      seen_digit = true;
      if (c != '0') seen_significant = true;
      // Counts the digits before the point from the first nonzero one or, as a negative number,
      // the zeros right after the point: "123" gives 3, "0.001" gives -2, "0.5" gives 0.
      if (!seen_point && seen_significant) ++magnitude;
      if (seen_point && !seen_significant) --magnitude;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!seen_digit) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    bool negative_exponent = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
      negative_exponent = text[j] == '-';
      ++j;
    }
    if (j == text.size() || !IsDigit(text[j])) return std::nullopt;
    for (; j < text.size() && IsDigit(text[j]); ++j) {
      // Further digits are read but no longer counted, so exponent stays below 1,000,000 and
      // cannot overflow.
      if (exponent < 100'000) exponent = exponent * 10 + (text[j] - '0');
    }
    if (negative_exponent) exponent = -exponent;
    i = j;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // from_chars reports the same error at both ends of the range. "1e400" gives 1 + 400, above 0,
    // and overflows; "0.001e-400" gives -2 - 400 and becomes 0.
    if (seen_significant && magnitude + exponent > 0) throw RuntimeError(6);
    value = 0.0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Rounds to the nearest integer with halves to even, as the conversions to
// Integer and Long do, independent of the floating-point rounding mode.
double RoundHalfEven(double value) {
  const double floor = std::floor(value);
  const double fraction = value - floor;
  if (fraction < 0.5) return floor;
  if (fraction > 0.5) return floor + 1.0;
  // An exact half gets here: 2.5 stays 2, 3.5 becomes 4, and -2.5, whose floor is the odd -3,
  // becomes -2. NaN and infinities also come this way and pass through unchanged, for ToInteger to
  // reject.
  return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

template <class Int>
Int ToInteger(const Variant& value) {
  // Rounding comes before the range test, so for Integer 32767.4 fits as 32767 while 32767.5
  // rounds to 32768 and overflows.
  const double rounded = RoundHalfEven(value.ToDouble());
  // Written as a negated "inside" test so that NaN lands in the overflow.
  if (!(rounded >= static_cast<double>(std::numeric_limits<Int>::min()) &&
        rounded <= static_cast<double>(std::numeric_limits<Int>::max()))) {
    throw RuntimeError(6);
  }
  return static_cast<Int>(rounded);
}

std::string FormatDouble(double value) {
  if (value == 0.0) return "0";  // also for -0, which Visual Basic never shows
  std::array<char, 32> buffer{};
  // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 reads "0.3".
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::general, 15);
  if (error != std::errc()) throw RuntimeError(6);
  std::string text(buffer.data(), end);
  for (char& c : text) {
    if (c == 'e') c = 'E';
  }
  return text;
}

std::string FormatDate(Date date) {
  const DateParts p = SplitDate(date);
  std::array<char, 40> buffer{};
  const int length = std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02d %02d:%02d:%02d",
                                   p.year, p.month, p.day, p.hour, p.minute, p.second);
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Reads a fixed number of digits; the ISO forms below have no variable-width
// fields except the fraction of a second.
std::optional<int> ReadDigits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Steps over c only when it is there, so a caller can try another character at the same place, or
// ignore the result when c is optional.
bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// month must be 1 to 12, since it indexes the table. Century years are leap only when divisible by
// 400: 2000 is, 1900 is not.
int DaysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// "YYYY-MM-DD", optionally followed by "THH:MM:SS" (or a blank for the T),
// a fraction of a second and a "Z". These are the only forms the driver
// exchanges; locale-dependent forms like "12/31/2024" are refused on purpose.
std::optional<Date> ParseIsoDate(std::string_view text) {
  text = Trim(text);
  std::size_t pos = 0;
  const auto year = ReadDigits(text, pos, 4);
  if (!year || !Expect(text, pos, '-')) return std::nullopt;
  const auto month = ReadDigits(text, pos, 2);
  if (!month || !Expect(text, pos, '-')) return std::nullopt;
  const auto day = ReadDigits(text, pos, 2);
  // DateFromParts would carry a bad field, turning 2023-02-30 into March 2, so the fields are
  // checked here. The month tests must stand before DaysInMonth, which relies on them.
  if (!day || *year < 100 || *month < 1 || *month > 12 || *day < 1 ||
      *day > DaysInMonth(*year, *month)) {
    return std::nullopt;
  }
  if (pos == text.size()) return DateFromParts(*year, *month, *day);

  if (!Expect(text, pos, 'T') && !Expect(text, pos, ' ')) return std::nullopt;
  const auto hour = ReadDigits(text, pos, 2);
  if (!hour || !Expect(text, pos, ':')) return std::nullopt;
  const auto minute = ReadDigits(text, pos, 2);
  if (!minute || !Expect(text, pos, ':')) return std::nullopt;
  const auto second = ReadDigits(text, pos, 2);
  if (!second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // The fraction is read as an integer over a power of ten, which keeps
  // ".25" exact; digits past the microsecond add nothing a Date can hold.
  double fraction = 0.0;
  if (Expect(text, pos, '.')) {
    std::int64_t numerator = 0;
    std::int64_t denominator = 1;
    const std::size_t first = pos;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
      // After six digits the value is fixed, but the loop still steps over the rest: ".1234567"
      // gives 123456 / 1000000, cut off and not rounded.
      if (denominator < 1'000'000) {
        numerator = numerator * 10 + (text[pos] - '0');
        denominator *= 10;
      }
    }
    if (pos == first) return std::nullopt;
    fraction = static_cast<double>(numerator) / static_cast<double>(denominator);
  }
  Expect(text, pos, 'Z');
  if (pos != text.size()) return std::nullopt;
  const Date whole = DateFromParts(*year, *month, *day, *hour, *minute, *second);
  // Adding to days directly would go wrong before 1899-12-30, where a growing day count makes the
  // time of day earlier; AddSeconds follows the time line.
  return fraction == 0.0 ? whole : AddSeconds(whole, fraction);
}

void CheckDateRange(double days) {
  // The limits lie a day outside the constants to admit times on the first and last day:
  // -657434.75 is 18:00 on 0100-01-01. The negated test also rejects NaN.
  if (!(days > kMinDateDays - 1.0 && days < kMaxDateDays + 1.0)) throw RuntimeError(6);
}

}  // namespace

std::string_view VarTypeName(VarType type) {
  switch (type) {
    case VarType::Empty:
      return "Empty";
    case VarType::Null:
      return "Null";
    case VarType::I2:
      return "Integer";
    case VarType::I4:
      return "Long";
    case VarType::R8:
      return "Double";
    case VarType::Date:
      return "Date";
    case VarType::String:
      return "String";
    case VarType::Object:
      return "Object";
    case VarType::Bool:
      return "Boolean";
    case VarType::Variant:
      return "Variant";
  }
  return "Unknown";
}

// A new alternative in value_ needs its entry here at the same index; otherwise type() names one
// type while Get finds another and returns nullptr, which the switches below dereference.
VarType Variant::type() const {
  // The alternatives are listed in the order of this table.
  static constexpr std::array<VarType, 9> kTypes = {
      VarType::Empty, VarType::Null,   VarType::I2,     VarType::I4,  VarType::R8,
      VarType::Date,  VarType::String, VarType::Object, VarType::Bool};
  return kTypes[value_.index()];
}

double Variant::ToDouble() const {
  switch (type()) {
    case VarType::Empty:
      return 0.0;
    case VarType::I2:
      return *Get<std::int16_t>();
    case VarType::I4:
      return *Get<std::int32_t>();
    case VarType::R8:
      return *Get<double>();
    case VarType::Date:
      return Get<Date>()->days;
    case VarType::Bool:
      return Get<VariantBool>()->value;
    case VarType::String:
      // An unreadable text leaves the switch for the type mismatch below, as Null and objects do;
      // one too large has already thrown Overflow.
      if (const auto number = ParseNumber(*Get<std::string>())) return *number;
      break;
    default:
      break;
  }
  throw RuntimeError(13);
}

std::int16_t Variant::ToInt16() const {
  return ToInteger<std::int16_t>(*this);
}

std::int32_t Variant::ToInt32() const {
  if (const auto* i4 = Get<std::int32_t>()) return *i4;
  return ToInteger<std::int32_t>(*this);
}

bool Variant::ToBool() const {
  if (const auto* text = Get<std::string>()) {
    const std::string_view word = Trim(*text);
    // The words are tried before numbers. Other texts must parse as numbers, so "0" is False,
    // "0.5" is True and "yes" is a type mismatch.
    if (EqualsIgnoreCase(word, "True")) return true;
    if (EqualsIgnoreCase(word, "False")) return false;
  }
  if (const auto* flag = Get<VariantBool>()) return flag->value != 0;
  return ToDouble() != 0.0;
}

// Empty becomes "", but Null and objects are a type mismatch. A date comes out in a form that
// ParseIsoDate reads back, to the whole second.
std::string Variant::ToString() const {
  switch (type()) {
    case VarType::Empty:
      return {};
    case VarType::I2:
      return std::to_string(*Get<std::int16_t>());
    case VarType::I4:
      return std::to_string(*Get<std::int32_t>());
    case VarType::R8:
      return FormatDouble(*Get<double>());
    case VarType::Date:
      return FormatDate(*Get<Date>());
    case VarType::String:
      return *Get<std::string>();
    case VarType::Bool:
      return Get<VariantBool>()->value != 0 ? "True" : "False";
    default:
      throw RuntimeError(13);
  }
}

Date Variant::ToDate() const {
  if (const auto* text = Get<std::string>()) {
    if (const auto date = ParseIsoDate(*text)) return *date;
    // Texts are not tried as day counts: "45000" is a mismatch, while the number 45000 is
    // accepted.
    throw RuntimeError(13);
  }
  if (const auto* date = Get<Date>()) return *date;
  // Null and objects fail inside ToDouble; every number is a day count.
  const double days = ToDouble();
  CheckDateRange(days);
  return Date{days};
}

// Empty counts as Nothing, Null does not. The result shares ownership with the Variant.
ObjectPtr Variant::ToObject() const {
  if (const auto* object = Get<ObjectPtr>()) return *object;
  if (IsEmpty()) return nullptr;
  throw RuntimeError(13);
}

std::ostream& operator<<(std::ostream& out, Date date) {
  out << "Date(" << date.days;
  // Out of range only the day count is printed, because FormatDate would throw in the middle of a
  // log line.
  if (date.days > kMinDateDays - 1.0 && date.days < kMaxDateDays + 1.0) {
    out << " = " << FormatDate(date);
  }
  return out << ")";
}

std::ostream& operator<<(std::ostream& out, const Variant& value) {
  out << VarTypeName(value.type());
  switch (value.type()) {
    case VarType::Empty:
    case VarType::Null:
      return out;
    case VarType::Object:
      return out << "(" << value.Get<ObjectPtr>()->get() << ")";
    case VarType::Date:
      return out << "(" << *value.Get<Date>() << ")";
    case VarType::String:
      return out << "(\"" << *value.Get<std::string>() << "\")";
    case VarType::Bool:
      return out << "(" << value.Get<VariantBool>()->value << ")";
    default:
      return out << "(" << value.ToString() << ")";
  }
}

}  // namespace torvik::automation
