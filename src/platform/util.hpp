// The utility objects the driver creates at every creation: the message
// pump, the millisecond wait, the sexagesimal conversions and the number
// format (Util), and the platform version text (Util2). The conversions are
// also free functions, since nothing about them needs an object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "automation/variant.hpp"
#include "platform/apartment.hpp"

namespace torvik::platform {

// Degrees (or hours) from sexagesimal text: an optional sign, then up to
// three numbers (degrees, minutes, seconds) separated by any run of
// characters that are neither digits nor a decimal point, so "135:30",
// "-33:52", "+45+10.0" and "12 34 56.7" all read. No number reads as 0.
double DMSToDegrees(std::string_view text);

// Hours as hours, delimiter, minutes with `min_decimals` decimals, suffix:
// HoursToHM(5.575, "+", "", 1) is "05+34.5". Minutes that round up to 60
// carry into the hours; hours below 24 that round up to 24 are written as
// 0. A value too large for the minutes to be counted raises the overflow
// error (6), as a value that is not finite does.
std::string HoursToHM(double hours, std::string_view hours_delim, std::string_view min_delim,
                      int min_decimals);
// Signed degrees the same way: DegreesToDM(-33.8667, "+", "", 1) is
// "-33+52.0"; a value that rounds to zero is "+00+00.0".
std::string DegreesToDM(double degrees, std::string_view deg_delim, std::string_view min_delim,
                        int min_decimals);

// A number through a digit pattern of "0" (a digit always shown) and "#" (a
// digit shown only when significant), with an optional "." and decimals:
// FormatNumber(5, "000") is "005", FormatNumber(0, "#") is "". Halves round
// away from zero. A text that is a number is formatted as that number; any
// other text comes back unchanged; Empty gives "".
std::string FormatNumber(const automation::Variant& value, std::string_view pattern);

class Util {
 public:
  explicit Util(Apartment& apartment = Apartment::Current()) : apartment_(apartment) {}

  // The astronomy support the driver calls; fails when it cannot be had.
  void LoadLibrary(const std::string& path);

  // The message pump: processes the events that are pending, then
  // returns; in a call, the other calls get their turn meanwhile.
  void DoEvents() { apartment_.ProcessPendingEvents(); }
  // Sleeps until an event arrives, then processes it and the pending ones.
  // Loops that wait for an event use this, so they cost no CPU.
  void WaitForEvents() { apartment_.WaitForEvents(); }
  // Returns after ms milliseconds; in a call, other calls go on meanwhile.
  void WaitForMilliseconds(std::int32_t ms) { apartment_.WaitMilliseconds(ms); }

  double DMSToDegrees(std::string_view text) const { return platform::DMSToDegrees(text); }
  std::string HoursToHM(double hours, std::string_view hours_delim, std::string_view min_delim,
                        int min_decimals) const {
    return platform::HoursToHM(hours, hours_delim, min_delim, min_decimals);
  }
  std::string DegreesToDM(double degrees, std::string_view deg_delim, std::string_view min_delim,
                          int min_decimals) const {
    return platform::DegreesToDM(degrees, deg_delim, min_delim, min_decimals);
  }
  std::string Format(const automation::Variant& value, std::string_view pattern) const {
    return FormatNumber(value, pattern);
  }

 private:
  Apartment& apartment_;
};

class Util2 {
 public:
  std::string PlatformVersion() const;
};

}  // namespace torvik::platform
