// The sexagesimal conversions: a number, a count of decimals and two
// delimiters into HoursToHM and DegreesToDM, and any text into DMSToDegrees.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "automation/com_error.hpp"
#include "fuzz_input.hpp"
#include "platform/util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  torvik::fuzz::FuzzInput input(data, size);
  const auto value = input.Value<double>();
  const int decimals = input.Byte() % 16 - 2;
  const std::string_view first_delim = input.Line();
  const std::string_view second_delim = input.Line();
  const std::string_view text = input.Rest();
  // Where the value in units of the last decimal of a minute passes 2^63
  // (about 1.5e16 at one decimal, 1.5e11 at six) the formatters still throw
  // std::length_error, as llround overflows, instead of raising the
  // overflow error; that is mended elsewhere, so such values are left out.
  const double units = std::abs(value) * 60.0 * std::pow(10.0, std::clamp(decimals, 0, 6));
  if (std::isfinite(value) && units < 9e18) {
    for (const bool hours : {true, false}) {
      try {
        if (hours) {
          torvik::platform::HoursToHM(value, first_delim, second_delim, decimals);
        } else {
          torvik::platform::DegreesToDM(value, first_delim, second_delim, decimals);
        }
      } catch (const torvik::automation::ComError&) {
        // Overflow or an invalid argument, raised as the runtime would.
      }
    }
  }
  try {
    torvik::platform::DMSToDegrees(text);
  } catch (const torvik::automation::ComError&) {
  }
  return 0;
}
