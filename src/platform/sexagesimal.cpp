#include "platform/sexagesimal.hpp"

#include <charconv>
#include <cmath>

namespace torvik::platform {
namespace {

bool IsFieldEnd(std::string_view text, std::size_t& at) {
  // Separators after a field: ':' or a blank, the unit letters h m s d,
  // the degree sign (UTF-8), the minute and second marks.
  static constexpr std::string_view kDegreeSign = "\xC2\xB0";
  if (text.substr(at, kDegreeSign.size()) == kDegreeSign) {
    at += kDegreeSign.size();
    return true;
  }
  if (at < text.size()) {
    const char c = text[at];
    if (c == ':' || c == ' ' || c == 'h' || c == 'H' || c == 'm' || c == 'M' || c == 's' ||
        c == 'S' || c == 'd' || c == 'D' || c == '\'' || c == '"') {
      ++at;
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<double> ParseSexagesimal(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double fields[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (count == 3) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value,
                                              std::chars_format::fixed);
    // from_chars reads "nan" and "inf" too, which no angle is: refused here,
    // a NaN went to the server and came back as HTTP 400, not as the
    // invalid value it is.
    if (error != std::errc() || !std::isfinite(value) || value < 0) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    fields[count++] = value;
    if (at < text.size() && !IsFieldEnd(text, at)) return std::nullopt;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  if (count == 0) return std::nullopt;
  // Only the last field may have a fraction, and minutes and seconds stay
  // below 60, so "5:60" is refused rather than read as 6 hours.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (fields[i] != std::floor(fields[i])) return std::nullopt;
  }
  if (fields[1] >= 60 || fields[2] >= 60) return std::nullopt;
  const double value = fields[0] + fields[1] / 60 + fields[2] / 3600;
  return negative ? -value : value;
}

}  // namespace torvik::platform
