/*
 * Turns the texts clients send into the driver's Variants, and Variants into JSON text. ParseValue
 * picks a strict parser for the expected type; each parser must use up the whole text or gives
 * nullopt, so half-read input never becomes a value. On the way out, ToJson makes a Boost.JSON
 * value, which AppendJson appends as text, recursing through arrays and objects. Strings and
 * object keys go through AppendJsonString, which relies on Utf8SequenceLength. The functions share
 * no state.
 */
#include "alpaca/values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "automation/com_error.hpp"
#include "automation/runtime.hpp"
#include "automation/text.hpp"

namespace torvik::alpaca {
namespace {

using automation::Variant;

// from_chars refuses a leading "+", which some clients write.
std::string_view WithoutPlus(std::string_view text) {
  // "+-5" and "++5" keep their plus so that from_chars still refuses them; with it removed, "+-5"
  // would be read as -5. A lone "+" fails the same way.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  return text;
}

std::optional<double> ParseDouble(std::string_view text) {
  text = WithoutPlus(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  // from_chars ignores the locale and stops without an error at the first character it cannot use.
  // Hence the check of the end: "1.5x" yields 1.5 but stops at the x, and is refused.
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Out of range ("1e999") is an error here; "inf" and "nan" parse but are
  // no position, rate or time a client could mean.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

template <class Int>
std::optional<Int> ParseInteger(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Int value = 0;
  // The range of Int is enforced here: for a signed 32-bit Int "2147483648" is an error, while
  // "12.0" stops at the point and fails the end check.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads exactly `count` digits at `from`, with no sign or blank allowed. On false, `value` may
// hold part of a number and must be dropped. Callers ask for at most four digits, so the int
// cannot overflow.
bool Digits(std::string_view text, std::size_t from, std::size_t count, int& value) {
  if (from + count > text.size()) return false;
  value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string_view ValueTypeText(ValueType type) {
  switch (type) {
    case ValueType::Double:
      return "a number";
    case ValueType::Int32:
      return "a whole number";
    case ValueType::Bool:
      return "true or false";
    case ValueType::String:
      return "a text";
    case ValueType::Date:
      return "an ISO 8601 UTC date, yyyy-MM-ddTHH:mm:ss.fffffffZ";
  }
  return "a value";
}

std::optional<Variant> ParseValue(ValueType type, std::string_view text) {
  switch (type) {
    case ValueType::Double:
      if (const auto value = ParseDouble(text)) return Variant(*value);
      return std::nullopt;
    case ValueType::Int32:
      if (const auto value = ParseInteger<std::int32_t>(WithoutPlus(text))) return Variant(*value);
      return std::nullopt;
    case ValueType::Bool:
      if (automation::EqualsIgnoreCase(text, "true")) return Variant(true);
      if (automation::EqualsIgnoreCase(text, "false")) return Variant(false);
      return std::nullopt;
    case ValueType::String:
      return Variant(text);
    case ValueType::Date: {
      const auto time = ParseIsoUtc(text);
      if (!time) return std::nullopt;
      return Variant(automation::DateFromTimePoint(*time));
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> ParseUInt32(std::string_view text) {
  // Digits only: a sign, a blank or an empty text is not an ID.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The loop above lets an empty text through; ParseInteger refuses it, along with numbers over
  // 4294967295.
  return ParseInteger<std::uint32_t>(text);
}

std::optional<std::chrono::system_clock::time_point> ParseIsoUtc(std::string_view text) {
  // 0123456789012345678
  // yyyy-MM-ddTHH:mm:ss then [.f...] then Z, +hh:mm or -hh:mm. Clients send
  // all three: .NET the Z form, Python's isoformat the offset.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length comes first because fixed positions are indexed directly. Twenty is the 19
  // characters of date and time plus one for the zone, so `rest` is never empty and rest.back() is
  // valid.
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' ||
      !Digits(text, 5, 2, month) || text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' ||
      !Digits(text, 11, 2, hour) || text[13] != ':' || !Digits(text, 14, 2, minute) ||
      text[16] != ':' || !Digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  int offset_minutes = 0;
  std::string_view rest = text.substr(19);
  if (rest.back() == 'Z') {
    rest.remove_suffix(1);
  } else {
    int offset_hours = 0, offset_part = 0;
    // A zone such as +02:00 takes six characters; with fewer, the subtraction below would wrap
    // around.
    if (rest.size() < 6) return std::nullopt;
    const std::string_view zone = rest.substr(rest.size() - 6);
    if ((zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, offset_hours) || zone[3] != ':' ||
        !Digits(zone, 4, 2, offset_part) || offset_hours > 23 || offset_part > 59) {
      return std::nullopt;
    }
    // Minutes ahead of UTC: "+02:00" gives 120 and "-05:30" gives -330. The offset is subtracted
    // further down, so 12:00:00+02:00 becomes 10:00 UTC.
    offset_minutes = (offset_hours * 60 + offset_part) * (zone[0] == '-' ? -1 : 1);
    rest.remove_suffix(6);
  }
  std::int64_t nanos = 0;
  const std::string_view fraction = rest;
  if (!fraction.empty()) {
    if (fraction.size() < 2 || fraction.front() != '.') return std::nullopt;
    // The first decimal is worth 100,000,000 ns and each further one a tenth of that, so ".25"
    // adds 200,000,000 and 50,000,000. After nine digits the scale is 0: longer fractions are cut,
    // not rounded.
    std::int64_t scale = 100'000'000;
    for (const char c : fraction.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      nanos += (c - '0') * scale;  // digits past the nanosecond add nothing
      scale /= 10;
    }
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year},
                            std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // Digits checked only the shape. ok() turns away days the calendar lacks, such as 2023-02-29,
  // and a leap second written as 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const sys_seconds whole =
      sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset_minutes);
  // The system clock counts nanoseconds, a few centuries either side of
  // 1970; a date beyond is no time it can hold.
  const auto earliest = ceil<seconds>(system_clock::time_point::min()) + seconds(1);
  // Both limits are rounded inward and moved in by one more second, so that adding a fraction of
  // up to 999,999,999 ns cannot overflow. The comparison must be made in seconds, before the cast:
  // the year 9999 does not fit in 64-bit nanoseconds.
  const auto latest = floor<seconds>(system_clock::time_point::max()) - seconds(1);
  if (whole < earliest || whole > latest) return std::nullopt;
  return time_point_cast<system_clock::duration>(whole) +
         duration_cast<system_clock::duration>(nanoseconds(nanos));
}

std::string FormatIsoUtc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Ticks of 100 ns, the seventh decimal. floor, unlike a truncating cast, keeps the time of day
  // non-negative before 1970: one tick before the epoch falls in day -1 and prints as
  // 1969-12-31T23:59:59.9999999Z.
  const auto ticks = floor<duration<std::int64_t, std::ratio<1, 10'000'000>>>(time);
  const auto day = floor<days>(ticks);
  const year_month_day date{day};
  const hh_mm_ss clock{ticks - day};
  std::array<char, 40> buffer{};
  const int length = std::snprintf(
      buffer.data(), buffer.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%07lldZ",
      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
      static_cast<long long>(clock.subseconds().count()));
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

boost::json::value ToJson(const Variant& value) {
  switch (value.type()) {
    case automation::VarType::Empty:
    case automation::VarType::Null:
      return nullptr;
    case automation::VarType::I2:
      return *value.Get<std::int16_t>();
    case automation::VarType::I4:
      return *value.Get<std::int32_t>();
    case automation::VarType::R8:
      // A whole double stays a double in the JSON value, which is how AppendJson knows to write
      // 30.0 here but 30 for an I4.
      return *value.Get<double>();
    case automation::VarType::Bool:
      return value.ToBool();
    case automation::VarType::String:
      return boost::json::string(*value.Get<std::string>());
    case automation::VarType::Date:
      return boost::json::string(FormatIsoUtc(automation::TimePointFromDate(value.ToDate())));
    case automation::VarType::Object:
      if (!value.ToObject()) return nullptr;
      break;
    case automation::VarType::Variant:
      break;
  }
  throw automation::RuntimeError(13);
}

// The lead byte fixes the length and sometimes narrows the range of the second byte; E2 82 AC, for
// example, yields 3. `text` must not be empty, since its first byte is read unchecked. A byte
// below 0x80 also gives 0, so AppendJsonString handles those before it calls.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0, a second byte below 0xA0 would encode something that fits in two bytes; after
    // 0xED, one above 0x9F would make a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // After 0xF0, a second byte below 0x90 would be overlong; after 0xF4, one above 0x8F would go
    // past U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // A client's bytes echoed in a message must still make valid JSON:
      // what is not UTF-8 becomes the replacement character.
      const std::size_t length = Utf8SequenceLength(text.substr(i));
      if (length == 0) {
        // Only one byte is used up and the scan resumes at the next, so a cut-off E2 82 at the end
        // gives two replacement characters.
        out += "\\ufffd";
      } else {
        out.append(text.substr(i, length));
        i += length - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void AppendJson(std::string& out, const boost::json::value& value) {
  // A 64-bit integer needs at most 20 characters and a shortest double 24, so to_chars cannot run
  // out of room and its error is not checked. It writes no terminator; end.ptr gives the length.
  std::array<char, 32> buffer{};
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64: {
      const auto end =
          std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.get_int64());
      out.append(buffer.data(), end.ptr);
      return;
    }
    case boost::json::kind::uint64: {
      const auto end =
          std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.get_uint64());
      out.append(buffer.data(), end.ptr);
      return;
    }
    case boost::json::kind::double_: {
      const double number = value.get_double();
      if (!std::isfinite(number)) {
        out += "null";
        return;
      }
      const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
      const std::string_view digits(buffer.data(),
                                    static_cast<std::size_t>(end.ptr - buffer.data()));
      out += digits;
      // 30, not 30.0, reads back as an integer in typed clients, which then
      // fail on a member that is a double.
      if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
      return;
    }
    case boost::json::kind::string:
      AppendJsonString(out, value.get_string());
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(out, item);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, key);
        out.push_back(':');
        AppendJson(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace torvik::alpaca
